// Every platform call of an apply failing once, in turn. For situations that
// together reach every step, the fault-free run is recorded; then for each
// call k of it the same apply runs again on a fresh access point with call
// k failing, and the run must end, or go on, as the failure table says.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eth_harness.h"
#include "fault_expectations.h"
#include "scenarios.h"

namespace {

using ethtest::ApplyResult;
using ethtest::CallPlace;
using ethtest::FaultRule;
using ethtest::Scenario;

// The calls of the global LLDP step after the port loop; a completed run
// always ends with one of them.
bool is_closing_lldp_call(const std::string &fn)
{
    static const std::vector<std::string> closing = {
        "kvd_lldpd_setEnable",    "kvd_lldpd_isEnabled",   "kvd_lldpd_pgetInterval", "kvd_lldpd_setInterval",
        "kvd_lldpd_pgetHoldtime", "kvd_lldpd_setHoldtime", "kvd_lldpd_pgetMgmt",     "kvd_lldpd_setMgmt"};
    return std::find(closing.begin(), closing.end(), fn) != closing.end();
}

std::size_t count_at_least(const ApplyResult &r, agent::Level level)
{
    return static_cast<std::size_t>(
        std::count_if(r.log.begin(), r.log.end(), [&](const agent::LogLine &l) { return l.level >= level; }));
}

bool has_line(const ApplyResult &r, agent::Level min, const std::vector<std::string> &parts)
{
    return std::any_of(r.log.begin(), r.log.end(), [&](const agent::LogLine &l) {
        return l.level >= min && std::all_of(parts.begin(), parts.end(), [&](const std::string &p) {
                   return l.text.find(p) != std::string::npos;
               });
    });
}

std::string dump(const ApplyResult &r)
{
    std::string out = "log:\n";
    for (const std::string &l : ethtest::log_lines(r))
        out += "  " + l + "\n";
    out += "calls:\n";
    for (const std::string &c : ethtest::calls(r))
        out += "  " + c + "\n";
    return out;
}

class FaultSweepTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        for (Scenario &s : ethtest::reach_all_scenarios())
            if (s.name == GetParam())
                scenario_ = std::make_unique<Scenario>(std::move(s));
        ASSERT_NE(scenario_, nullptr);
        kvdsim::Simulator sim(scenario_->start);
        clean_ = scenario_->apply(sim);
    }

    const Scenario &scenario() const { return *scenario_; }
    const ConfigRoot &cfg() const { return scenario_->cfg->root(); }

    // The run with the nth call of fn failing with value; it must have made
    // the same calls as the fault-free run up to call k, and k must be the
    // failed one.
    ApplyResult run_failing(std::size_t k, int nth, int value) const
    {
        const kvdsim::Call &target = clean_.calls[k];
        kvdsim::Simulator sim(scenario_->start);
        sim.add_fault({target.fn, nth, value});
        ApplyResult r = scenario_->apply(sim);
        EXPECT_GT(r.calls.size(), k) << dump(r);
        if (r.calls.size() > k) {
            EXPECT_TRUE(std::equal(clean_.calls.begin(),
                                   clean_.calls.begin() + static_cast<std::ptrdiff_t>(k), r.calls.begin()))
                << "the calls before the failed one differ\n"
                << dump(r);
            EXPECT_EQ(r.calls[k].fn, target.fn);
            EXPECT_EQ(r.calls[k].ret, value);
        }
        return r;
    }

    void expect_went_on(const ApplyResult &r, std::size_t k) const
    {
        EXPECT_EQ(r.status, clean_.status) << dump(r);
        EXPECT_GT(r.calls.size(), k + 1) << "the run stopped at the tolerated failure\n" << dump(r);
        if (!r.calls.empty()) {
            EXPECT_TRUE(is_closing_lldp_call(r.calls.back().fn))
                << "the run did not reach its closing LLDP step\n"
                << dump(r);
        }
        EXPECT_EQ(r.changed, ethtest::any_marks_changed(r.calls, r.calls.size(), cfg()) ? 1u : 0u) << dump(r);
    }

    void check_failure(std::size_t k, int nth, const CallPlace &where) const
    {
        const kvdsim::Call &target = clean_.calls[k];
        const FaultRule *rule = ethtest::rule_for(target.fn, where.place);
        ASSERT_NE(rule, nullptr) << "no failure rule for " << target.fn;
        const ApplyResult r = run_failing(k, nth, -1);

        if (rule->ends) {
            EXPECT_EQ(r.status, rule->status) << dump(r);
            EXPECT_EQ(r.calls.size(), k + 1) << "platform calls after a failure that ends the run\n"
                                             << dump(r);
            EXPECT_EQ(r.changed, ethtest::any_marks_changed(clean_.calls, k, cfg()) ? 1u : 0u)
                << "changed must say whether a write succeeded before the failure\n"
                << dump(r);
        } else {
            expect_went_on(r, k);
            check_what_follows(r, k, where);
        }

        if (rule->subject != ethtest::Subject::None) {
            const std::string subject = ethtest::subject_text(*rule, target, where, scenario().start, cfg());
            EXPECT_TRUE(has_line(r, agent::Level::Warn, {kvd_strerror(-1), subject}))
                << "no error or warning line names " << subject << "\n"
                << dump(r);
        }
        if (!rule->followup.empty()) {
            EXPECT_TRUE(has_line(r, agent::Level::Error, {std::string(rule->followup)}))
                << "missing the driver's line \"" << rule->followup << "\"\n"
                << dump(r);
        }
        if (rule->via_set_lldp && cfg().has_lldp) {
            EXPECT_TRUE(has_line(r, agent::Level::Error, {"Fail to call apcfg_set_lldp. "})) << dump(r);
        }
    }

    // What a tolerated failure leads to next: a value read hands -1 on as
    // the value, a failed DNS-cache call leaves the port loop of that step.
    void check_what_follows(const ApplyResult &r, std::size_t k, const CallPlace &where) const
    {
        const std::string &fn = clean_.calls[k].fn;
        const bool at_mesh = where.place == ethtest::Place::DnsCache && last_dns_mesh_before(k);
        std::string next;       // the function of the next call
        std::string not_next;   // a function the next call must not be
        bool rest_same = false; // the run goes on exactly as without the failure
        if (fn == "kvd_eth1x_isMacBypassEnabled") {
            // The snapshot's value is not used; the 802.1X step's -1 differs
            // from the configured 0 or 1.
            if (where.place == ethtest::Place::Snapshot)
                rest_same = true;
            else
                next = "kvd_eth1x_setMacBypass";
        } else if (fn == "kvd_lldpd_isEnabled") {
            const bool closing =
                std::none_of(clean_.calls.begin() + static_cast<std::ptrdiff_t>(k) + 1, clean_.calls.end(),
                             [](const kvdsim::Call &c) { return c.fn == "kvd_lldpd_isEnabled"; });
            next = closing ? "kvd_lldpd_setEnable" : "kvd_lldpd_psetIfname";
        } else if (fn == "kvd_dnscache_isEnabled") {
            not_next = "kvd_dnscache_psetEnable"; // nonzero: already on
        } else if (fn == "kvd_meshd_isEnabled" ||
                   (fn == "kvd_eth_pgetNumPorts" && where.place == ethtest::Place::DnsCache)) {
            next = fn == "kvd_meshd_isEnabled" ? "kvd_wlan_real_iface" : "kvd_meshd_isEnabled";
        } else if (fn == "kvd_eth_pgetNumPorts") {
            // No port: straight to the closing LLDP step.
            next = cfg().has_lldp && cfg().lldp.has_enable ? "kvd_lldpd_isEnabled" : "kvd_lldpd_setEnable";
        } else if (fn == "kvd_if_isNameEth") {
            next = "kvd_if_setVlanConfig"; // nonzero: an Ethernet name
        } else if (fn == "kvd_wlan_real_iface") {
            next = "kvd_dnscache_isEnabled"; // nonzero: a name was written
        } else if (fn == "kvd_eth_getPort2Eth" || fn == "kvd_dnscache_psetEnable") {
            // A failure in the port loop leaves it for the mesh interface; one
            // on the mesh interface ends the step, and the port goes on.
            if (at_mesh && k + 1 < clean_.calls.size())
                next = clean_.calls[k + 1].fn;
            else if (!at_mesh)
                next = "kvd_meshd_isEnabled";
        }
        if (rest_same) {
            EXPECT_TRUE(std::equal(clean_.calls.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                   clean_.calls.end(), r.calls.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                   r.calls.end()))
                << "the run did not go on as without the failure\n"
                << dump(r);
        }
        if (r.calls.size() <= k + 1)
            return;
        if (!next.empty()) {
            EXPECT_EQ(r.calls[k + 1].fn, next) << dump(r);
        }
        if (!not_next.empty()) {
            EXPECT_NE(r.calls[k + 1].fn, not_next) << dump(r);
        }
    }

    // Whether call k of the DNS-cache step is on the mesh interface.
    bool last_dns_mesh_before(std::size_t k) const
    {
        for (std::size_t i = k; i-- > 0;) {
            if (clean_.calls[i].fn == "kvd_meshd_isEnabled")
                return true;
            if (clean_.calls[i].fn == "kvd_eth_pgetNumPorts")
                return false;
        }
        return false;
    }

    // A tested read answering KVD_NOT_SET succeeded without a value: the
    // run goes on with the value preset before the read.
    void check_not_set(std::size_t k, int nth) const
    {
        const kvdsim::Call &target = clean_.calls[k];
        const ApplyResult r = run_failing(k, nth, KVD_NOT_SET);
        expect_went_on(r, k);
        EXPECT_EQ(count_at_least(r, agent::Level::Error), count_at_least(clean_, agent::Level::Error))
            << "an answer of the platform was taken for a failure\n"
            << dump(r);

        const LldpSettings &l = cfg().lldp;
        const std::map<std::string, std::string> next_write = {
            {"kvd_lldpd_pgetInterval", "kvd_lldpd_setInterval(" + std::to_string(l.interval) + ") = 0"},
            {"kvd_lldpd_pgetHoldtime", "kvd_lldpd_setHoldtime(" + std::to_string(l.holdtime) + ") = 0"},
            {"kvd_lldpd_pgetMgmt", "kvd_lldpd_setMgmt(" + std::to_string(l.mgmt) + ") = 0"},
        };
        const std::map<std::string, std::string> debug_text = {
            {"kvd_lan_getWanDetectMode", "DWPD mode:[-1]. "},
            {"kvd_if_pgetAttachedBridge", "Original bridge:[-1]. "},
            {"kvd_eth1x_pgetNASID", "old nas id:[]. "},
        };
        if (const auto w = next_write.find(target.fn); w != next_write.end()) {
            ASSERT_GT(r.calls.size(), k + 1);
            EXPECT_EQ(kvdsim::format_call(r.calls[k + 1]), w->second) << dump(r);
        }
        if (const auto d = debug_text.find(target.fn); d != debug_text.end()) {
            EXPECT_TRUE(has_line(r, agent::Level::Debug, {d->second}))
                << "expected a line with \"" << d->second << "\"\n"
                << dump(r);
        }
    }

    std::unique_ptr<Scenario> scenario_;
    ApplyResult clean_;
};

TEST_P(FaultSweepTest, FaultFreeRunSucceedsWithoutErrors)
{
    EXPECT_EQ(clean_.status, 0) << dump(clean_);
    EXPECT_EQ(clean_.changed, 1u);
    EXPECT_EQ(clean_.changed, ethtest::any_marks_changed(clean_.calls, clean_.calls.size(), cfg()) ? 1u : 0u);
    EXPECT_FALSE(has_line(clean_, agent::Level::Error, {"ret:["})) << dump(clean_);
}

TEST_P(FaultSweepTest, EveryCallFailingOnce)
{
    ASSERT_EQ(clean_.status, 0) << dump(clean_);
    const std::vector<CallPlace> places = ethtest::places_of(clean_.calls);
    std::map<std::string, int> seen;
    const ::testing::TestResult &result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failing_calls = 0;
    for (std::size_t k = 0; k < clean_.calls.size(); ++k) {
        const int parts_before = result.total_part_count();
        const kvdsim::Call &target = clean_.calls[k];
        const int nth = ++seen[target.fn];
        SCOPED_TRACE("call " + std::to_string(k) + " " + kvdsim::format_call(target) +
                     " failing (occurrence " + std::to_string(nth) + ")");
        check_failure(k, nth, places[k]);
        if (ethtest::tests_not_set(target.fn)) {
            SCOPED_TRACE("answering KVD_NOT_SET");
            check_not_set(k, nth);
        }
        if (result.total_part_count() != parts_before && ++failing_calls == 5) {
            ADD_FAILURE() << "stopped after 5 failing calls of " << clean_.calls.size();
            break;
        }
    }
}

// Between them the situations make every platform call the plug-in uses,
// and every write succeeds in at least one of them.
TEST(FaultSweepCoverage, SituationsReachEveryPlatformFunction)
{
    std::map<std::string, int> made;
    for (const Scenario &s : ethtest::reach_all_scenarios()) {
        kvdsim::Simulator sim(s.start);
        for (const kvdsim::Call &c : s.apply(sim).calls)
            ++made[c.fn];
    }
    for (const std::string &fn : kvdsim::function_names())
        EXPECT_GT(made[fn], 0) << fn << " is never called";
}

std::vector<std::string> scenario_names()
{
    std::vector<std::string> out;
    for (const Scenario &s : ethtest::reach_all_scenarios())
        out.push_back(s.name);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Situations, FaultSweepTest, ::testing::ValuesIn(scenario_names()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

} // namespace
