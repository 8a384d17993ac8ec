// The tool's own kvd_* functions against the simulator's record of the
// same runs, and a run of the tool's against a simulator. This executable, like ethcfg, defines and exports
// every kvd_* function (kvd_dispatch.cpp), so the plug-in binds to them: with a DispatchRun active they
// record, fault and forward; without one they only forward, and the simulator records and faults by itself.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_file.h"
#include "config_gen.h"
#include "config_record.h"
#include "eth_harness.h"
#include "kvd_api.h"
#include "kvd_dispatch.h"
#include "plugin_run.h"
#include "scenarios.h"
#include "sim_backend.h"

namespace {

using ethtest::ApplyResult;
using ethtest::Scenario;

struct Observed {
    ApplyResult result;
    std::vector<kvdsim::Call> trace; // as the run under test recorded it
    kvdsim::ApState after;
};

std::string listing(const std::vector<kvdsim::Call> &trace)
{
    std::string out;
    for (const auto &c : trace)
        out += "  " + kvdsim::format_call(c) + "\n";
    return out;
}

// The simulator on its own: it applies the faults and records.
Observed by_simulator(const Scenario &s, const std::vector<kvdsim::Fault> &faults, bool null_handle)
{
    kvdsim::Simulator sim(s.start);
    for (const auto &f : faults)
        sim.add_fault(f);
    Observed o;
    o.result = ethtest::Apply{sim, *s.cfg, s.tunnels.get(), s.gateway, 0, null_handle}.run();
    o.trace = o.result.calls;
    o.after = sim.state();
    return o;
}

// The tool's functions record and fault; the simulator only serves.
Observed by_dispatch(const Scenario &s, const std::vector<kvdsim::Fault> &faults, bool null_handle)
{
    kvdsim::Simulator sim(s.start);
    sim.set_recording(false);
    Observed o;
    {
        const ethcfg::DispatchRun run(ethcfg::simulator_api(), sim.handle(), faults);
        o.result = ethtest::Apply{sim, *s.cfg, s.tunnels.get(), s.gateway, 0, null_handle}.run();
        o.trace = run.trace();
        EXPECT_EQ(run.call_count(), o.trace.size());
        // A faulted call never reached the simulator.
        EXPECT_EQ(sim.call_count() + run.faults_fired(), o.trace.size());
    }
    EXPECT_TRUE(sim.trace().empty()); // it recorded nothing itself
    o.after = sim.state();
    return o;
}

void expect_same(const Observed &sim, const Observed &tool)
{
    ASSERT_FALSE(tool.trace.empty()) << "the plug-in did not call the tool's kvd_* functions";
    EXPECT_EQ(tool.trace, sim.trace) << "simulator:\n"
                                     << listing(sim.trace) << "tool:\n"
                                     << listing(tool.trace);
    EXPECT_EQ(tool.result.status, sim.result.status);
    EXPECT_EQ(tool.result.changed, sim.result.changed);
    EXPECT_EQ(tool.result.log, sim.result.log);
    EXPECT_EQ(tool.after, sim.after);
}

// Generated configurations, failing values included, and the situations
// that reach every step; each applied once more from where it ended.
std::vector<Scenario> situations()
{
    std::vector<Scenario> out = ethtest::reach_all_scenarios();
    ethtest::ConfigGenerator gen(0x5eed'd15a, {4, true, true});
    for (int i = 0; i < 40; ++i)
        out.push_back(gen.next("generated " + std::to_string(i)));
    ethtest::ConfigGenerator wide(0xd15a'0024, {24, false, true});
    for (int i = 0; i < 4; ++i)
        out.push_back(wide.next("generated, 24 ports " + std::to_string(i)));
    return out;
}

TEST(DispatchTest, RecordsWhatTheSimulatorRecords)
{
    for (Scenario &s : situations()) {
        SCOPED_TRACE(s.name);
        const Observed first = by_simulator(s, {}, false);
        expect_same(first, by_dispatch(s, {}, false));
        // Steady state: the same configuration on what the first run left.
        s.start = first.after;
        expect_same(by_simulator(s, {}, false), by_dispatch(s, {}, false));
    }
}

TEST(DispatchTest, GivenNoHandleRecordsOnlyTheCallsWithoutOne)
{
    for (const Scenario &s : ethtest::reach_all_scenarios()) {
        SCOPED_TRACE(s.name);
        const Observed sim = by_simulator(s, {}, true);
        const Observed tool = by_dispatch(s, {}, true);
        EXPECT_EQ(tool.trace, sim.trace) << listing(tool.trace);
        EXPECT_EQ(tool.result.status, sim.result.status);
        EXPECT_EQ(tool.result.log, sim.result.log);
    }
}

// Faults taken over by the tool's functions act as the simulator's own:
// the same calls, results, log and state afterwards.
TEST(DispatchTest, FaultsActAsTheSimulatorsOwn)
{
    ethtest::ConfigGenerator pick(0xfa17);
    int runs = 0;
    for (const Scenario &s : situations()) {
        const Observed clean = by_simulator(s, {}, false);
        // A few faults per situation: a called function at a call number
        // it reaches, sometimes one past the last, sometimes any function,
        // sometimes two faults at once.
        for (int k = 0; k < 4; ++k) {
            const auto &target =
                clean
                    .trace[static_cast<std::size_t>(pick.range(0, static_cast<int>(clean.trace.size()) - 1))];
            const int calls_of_fn =
                static_cast<int>(std::count_if(clean.trace.begin(), clean.trace.end(),
                                               [&](const kvdsim::Call &c) { return c.fn == target.fn; }));
            std::vector<kvdsim::Fault> faults;
            const int value = pick.chance(0.5) ? -1 : pick.range(-40, 40);
            switch (k) {
            case 0: faults.push_back({target.fn, pick.range(1, calls_of_fn), value}); break;
            case 1: faults.push_back({target.fn, calls_of_fn + 1, value}); break;
            case 2:
                faults.push_back({"*", pick.range(1, static_cast<int>(clean.trace.size())), value});
                break;
            default:
                faults.push_back({target.fn, 1, value});
                faults.push_back({"*", pick.range(1, 30), KVD_NOT_SET});
                break;
            }
            std::string what;
            for (const auto &f : faults)
                what += " " + f.fn + "#" + std::to_string(f.nth) + "=" + std::to_string(f.value);
            SCOPED_TRACE(s.name + ", faults" + what);
            expect_same(by_simulator(s, faults, false), by_dispatch(s, faults, false));
            ++runs;
        }
    }
    EXPECT_GT(runs, 100);
}

// Outside a run the functions forward and record nothing; a call given a
// handle other than the run's goes to the backend unrecorded.
TEST(DispatchTest, OnlyTheRunsOwnCallsAreRecorded)
{
    kvdsim::Simulator sim(kvdsim::ApState::factory(2));
    kvdsim::Simulator other(kvdsim::ApState::factory(3));
    const kvdsim::ThreadBinding bound(sim);
    EXPECT_EQ(kvd_eth_pgetNumPorts(sim.handle()), 2); // no run: forwarded
    sim.clear_trace();
    other.clear_trace();
    const ethcfg::DispatchRun run(ethcfg::simulator_api(), sim.handle(), {{"kvd_eth_setPortState", 1, -9}});
    EXPECT_EQ(kvd_eth_pgetNumPorts(other.handle()), 3);
    EXPECT_EQ(kvd_eth_setPortState(other.handle(), 0, 0), 0); // not counted against the fault
    EXPECT_EQ(kvd_eth_setPortState(sim.handle(), 1, 0), -9);  // faulted: nothing changes
    EXPECT_EQ(sim.state().ports[1].state, 1);
    char name[KVD_IFNAME_LEN] = {};
    EXPECT_EQ(kvd_eth_getPort2Eth(1, name), 0);
    EXPECT_STREQ(name, "eth1");
    EXPECT_EQ(is_kvd_error(KVD_NOT_SET, 1), 0);
    EXPECT_STREQ(kvd_strerror(-2), "error -2");
    const std::vector<std::string> expected = {"kvd_eth_setPortState(1, 0) = -9",
                                               "kvd_eth_getPort2Eth(1) = 0"};
    std::vector<std::string> got;
    for (const auto &c : run.trace())
        got.push_back(kvdsim::format_call(c));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(other.state().ports[0].state, 0);
    EXPECT_EQ(other.trace().size(), 2U); // the simulator saw them, unfaulted
}

} // namespace

namespace {

// A simulator's run keeps the model beside what the reads tell. A port in
// its tuple's bridge with no bridge of its own (0) reads as that bridge;
// the model, which --write-platform writes, keeps the 0, so that a file
// fed back behaves as the access point did.
TEST(RunPluginTest, ASimulatorRunKeepsItsModelForTheWrittenPlatform)
{
    kvdsim::ApState start = kvdsim::ApState::factory(2);
    start.ports[0].vlan.bridge = 1;
    start.ports[0].attached_bridge = 0;
    start.ports[1].lldp = 1;
    ethcfg::ConfigFile empty; // no port table, no profiles: the ports stay as they are
    const auto record = ethcfg::ConfigRecord::build(empty);
    ethcfg::SimulatorBackend backend(start);

    const ethcfg::RunOutcome out = ethcfg::run_plugin(ethtest::plugin(), *record, backend, {});
    ASSERT_TRUE(out.model_after.has_value());
    EXPECT_EQ(out.model_after->ports, start.ports);
    EXPECT_EQ(out.before.ports[0].attached_bridge, 1);
    EXPECT_EQ(out.after.ports[0].attached_bridge, 1);
    EXPECT_EQ(out.after.ports[1].lldp, 1); // the simulator knows the switch
    kvdsim::ApState read = *out.model_after;
    read.ports[0].attached_bridge = 1;
    EXPECT_EQ(out.after, read); // the only difference
    EXPECT_FALSE(out.trace.empty());
}

} // namespace
