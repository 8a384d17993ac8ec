// Convergence: applying a configuration a second time changes nothing. From
// the factory-default access point, chains of seeded random configurations
// are applied, each one twice; the second run may make only the writes that
// are made unconditionally (LLDP, or its management flag, turned off for a
// configuration without them) and must leave `changed` at 0. The platform
// states in which a second run still writes are named below, shown one by
// one, and recognised in the chains rather than hidden.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config_gen.h"
#include "eth_harness.h"
#include "fault_expectations.h"
#include "scenarios.h"

namespace {

using ethtest::ApplyResult;
using ethtest::Scenario;
using Lines = std::vector<std::string>;

constexpr const char *kNonTunnelAttached = "non-tunnel attached bridge";
constexpr const char *kUnsetAttached = "unset attached bridge";
constexpr const char *kTunnelOnlyInTuple = "tunnel bridge held only in the VLAN tuple";
constexpr const char *kType1ViaTuple = "type-1 port found on its target through the tuple's bridge";
constexpr const char *kFailedRun = "run failed before its closing LLDP step";
constexpr const char *kInvalidVlanId = "invalid VLAN id";
constexpr const char *kUnknownAaa = "AAA profile id that names no AAA profile";

// The writes a run makes whatever the platform holds: LLDP turned off for a
// configuration without an LLDP switch, the management flag turned off for
// one that enables LLDP without it.
bool unconditional(const kvdsim::Call &c, const ConfigRoot &cfg)
{
    const bool has_switch = cfg.has_lldp && cfg.lldp.has_enable;
    const bool zero = !c.args.empty() && c.args[0].kind == kvdsim::Arg::Kind::Int && c.args[0].i == 0;
    if (c.fn == "kvd_lldpd_setEnable")
        return zero && !has_switch;
    if (c.fn == "kvd_lldpd_setMgmt")
        return zero && has_switch && cfg.lldp.enable && !cfg.lldp.has_mgmt;
    return false;
}

Lines conditional_writes(const ApplyResult &r, const ConfigRoot &cfg)
{
    Lines out;
    for (const kvdsim::Call &c : r.calls)
        if (kvdsim::is_write(c.fn) && !unconditional(c, cfg))
            out.push_back(kvdsim::format_call(c));
    return out;
}

bool has_text(const ApplyResult &r, const std::string &part)
{
    for (const agent::LogLine &l : r.log)
        if (l.text.find(part) != std::string::npos)
            return true;
    return false;
}

std::string dump(const ApplyResult &r)
{
    std::string out = "status " + std::to_string(r.status) + ", changed " + std::to_string(r.changed) + "\n";
    for (const std::string &l : ethtest::log_lines(r, agent::Level::Warn))
        out += "  " + l + "\n";
    for (const std::string &c : ethtest::calls(r))
        if (kvdsim::is_write(c.substr(0, c.find('('))))
            out += "  " + c + "\n";
    return out;
}

// The bridge the platform reports for a port's interface, as the
// access-network-type handler reads it: -1 when the read writes nothing.
int reported_bridge(const kvdsim::ApState &st, std::size_t port)
{
    kvdsim::Simulator probe(st);
    int bridge = -1;
    const int rc = kvd_if_pgetAttachedBridge(probe.handle(), st.ports[port].name.c_str(), &bridge);
    return rc == 0 || rc == KVD_NOT_SET ? bridge : -999;
}

// A second-run write that a named platform state explains.
struct Excuse {
    std::string name;
    std::string ifname; // "" for any interface
    std::vector<std::string> fns;

    bool covers(const kvdsim::Call &c) const
    {
        if (std::find(fns.begin(), fns.end(), c.fn) == fns.end())
            return false;
        if (ifname.empty())
            return true;
        for (const kvdsim::Arg &a : c.args)
            if (a.kind == kvdsim::Arg::Kind::Str)
                return a.s == ifname;
        return false;
    }
};

// The named states that make the second run of s write again, found in the
// platform state before the first run and before the second.
std::vector<Excuse> known_exceptions(const Scenario &s, const kvdsim::ApState &before_first,
                                     const kvdsim::ApState &before_second, const ApplyResult &first)
{
    std::vector<Excuse> out;
    const ConfigRoot &cfg = s.cfg->root();
    const bool skipped = s.gateway != 0 && before_second.wan_detect_mode == 1;
    const std::vector<std::string> vlan = {"kvd_if_setVlanConfig"};
    const std::vector<std::string> bridge_and_vlan = {"kvd_if_setAttachedBridge", "kvd_if_setVlanConfig"};

    for (std::size_t i = 0; i < before_second.ports.size(); ++i) {
        const EthProfile *p = ethtest::profile_for_port(cfg, static_cast<int>(i));
        if (p == nullptr || !p->has_access_network_type)
            continue;
        const int type = p->access_network_type;
        const int slot = ethtest::tunnel_slot(p->tunnel_id, *s.tunnels);
        const int target = slot < 0 ? 8 : 16 + slot;
        const std::string &name = before_second.ports[i].name;
        const kvdsim::Port &now = before_second.ports[i];

        if ((type == 0 || type == 2) && !skipped) {
            const int wanted = type == 0 ? 0 : 1;
            if (now.attached_bridge && *now.attached_bridge != 0 &&
                !ethtest::is_tunnel_bridge(*now.attached_bridge) && *now.attached_bridge != wanted)
                out.push_back({kNonTunnelAttached, name, vlan});
            if (!now.attached_bridge)
                out.push_back({kUnsetAttached, name, vlan});
        }
        // Clearing the attachment leaves the tuple's tunnel bridge in place;
        // only a written tuple (types 0 and 2, on a port not skipped, in a run
        // that got there) replaces it.
        const bool tuple_rewritten = (type == 0 || type == 2) && !skipped && first.status == 0;
        if (type != 1 && !tuple_rewritten && now.attached_bridge == 0 &&
            ethtest::is_tunnel_bridge(now.vlan.bridge))
            out.push_back({kTunnelOnlyInTuple, name, bridge_and_vlan});
        // Found "already there" through the tuple, the first run may write
        // the tuple with bridge 0; the second then moves the port.
        const kvdsim::Port &was = before_first.ports[i];
        if (type == 1 && was.attached_bridge == 0 && was.vlan.bridge == target &&
            reported_bridge(before_first, i) == target)
            out.push_back({kType1ViaTuple, name, bridge_and_vlan});
    }
    if (first.status != 0)
        out.push_back({kFailedRun, "", {"kvd_lldpd_psetIfname"}});
    return out;
}

struct Tally {
    std::map<std::string, int> seen;
    int configs = 0;
    int first_changed = 0; // first runs that changed the platform
    int converged_at_once = 0;

    void print(const std::string &title) const
    {
        std::cout << "[ " << title << " ] " << configs << " configurations, " << first_changed
                  << " first runs changed something, " << converged_at_once
                  << " converged with no named exception";
        for (const auto &[name, n] : seen)
            std::cout << "; " << name << ": " << n;
        std::cout << "\n";
    }
};

std::uint64_t base_seed()
{
    if (const char *env = std::getenv("ETH_CONVERGENCE_SEED"))
        return std::strtoull(env, nullptr, 0);
    return 20240611;
}

// Applies s twice on sim and checks the second run against the first.
void check_twice(kvdsim::Simulator &sim, const Scenario &s, Tally &tally)
{
    const ConfigRoot &cfg = s.cfg->root();
    const kvdsim::ApState before_first = sim.state();
    const ApplyResult first = s.apply(sim);
    const kvdsim::ApState before_second = sim.state();
    const ApplyResult second = s.apply(sim);
    ++tally.configs;
    tally.first_changed += first.changed != 0 ? 1 : 0;

    const std::string context =
        ethtest::describe(s) + "first run: " + dump(first) + "second run: " + dump(second);
    const std::vector<Excuse> excuses = known_exceptions(s, before_first, before_second, first);

    if (first.status != 0) {
        // Only refused values make a run fail here.
        const bool invalid_vlan = has_text(first, "Invalid vlan id:");
        const bool unknown_aaa = has_text(first, "Can't find aaa gpb index by profile id:");
        EXPECT_TRUE(invalid_vlan || unknown_aaa) << "a run failed for no named reason\n" << context;
        ++tally.seen[invalid_vlan ? kInvalidVlanId : kUnknownAaa];
        EXPECT_EQ(second.status, first.status) << context;
    } else {
        EXPECT_EQ(second.status, 0) << context;
    }

    bool excused_write = false;
    for (const kvdsim::Call &c : second.calls) {
        if (!kvdsim::is_write(c.fn) || unconditional(c, cfg))
            continue;
        const auto e =
            std::find_if(excuses.begin(), excuses.end(), [&](const Excuse &x) { return x.covers(c); });
        if (e == excuses.end()) {
            ADD_FAILURE() << "the second run wrote " << kvdsim::format_call(c) << "\n" << context;
            continue;
        }
        excused_write = true;
        ++tally.seen[e->name];
    }
    if (!excused_write) {
        EXPECT_EQ(second.changed, 0u) << context;
        EXPECT_TRUE(sim.state() == before_second) << "the second run changed the platform\n" << context;
        if (first.status == 0)
            ++tally.converged_at_once;
    } else {
        EXPECT_EQ(second.changed,
                  ethtest::any_marks_changed(second.calls, second.calls.size(), cfg) ? 1u : 0u)
            << context;
    }
}

void run_chains(std::uint64_t seed0, int chains, int steps, ethtest::GenOptions options, Tally &tally)
{
    for (int chain = 0; chain < chains; ++chain) {
        const std::uint64_t seed = seed0 + static_cast<std::uint64_t>(chain);
        ethtest::ConfigGenerator gen(seed, options);
        kvdsim::Simulator sim(kvdsim::ApState::factory(options.ports));
        // Platform settings the plug-in never writes, fixed for the chain.
        const int mode = gen.range(0, 3);
        sim.state().wan_detect_mode = mode == 3 ? std::nullopt : std::optional<int>(mode % 2);
        sim.state().mesh.enabled = gen.chance(0.5);
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) +
                         " (rerun with ETH_CONVERGENCE_SEED=" + std::to_string(seed) + ")");
            const Scenario s = gen.next("seed " + std::to_string(seed) + " step " + std::to_string(step));
            check_twice(sim, s, tally);
            if (::testing::Test::HasFailure())
                return; // one reported chain is enough to debug
        }
    }
}

TEST(ConvergenceTest, RandomConfigurationsConvergeFromFactoryDefaults)
{
    Tally tally;
    run_chains(base_seed(), 60, 6, {}, tally);
    tally.print("valid values");
    // A generator whose configurations change nothing would prove nothing.
    EXPECT_GT(tally.first_changed, tally.configs / 2);
    EXPECT_EQ(tally.seen.count(kInvalidVlanId) + tally.seen.count(kUnknownAaa), 0u);
    EXPECT_EQ(tally.seen.count(kNonTunnelAttached) + tally.seen.count(kUnsetAttached), 0u)
        << "the plug-in never attaches an interface to a non-tunnel bridge or leaves it unset";
}

TEST(ConvergenceTest, FailingValuesOnlyRepeatTheirFailure)
{
    Tally tally;
    ethtest::GenOptions options;
    options.failing_values = true;
    run_chains(base_seed() + 100000, 40, 6, options, tally);
    tally.print("with failing values");
    EXPECT_GT(tally.seen[kInvalidVlanId] + tally.seen[kUnknownAaa], 0) << "no failing value was generated";
}

// ---- the named exceptions, one by one ---------------------------------------

struct NamedException {
    const char *name;
    std::function<void(kvdsim::ApState &, ethtest::ConfigBuilder &, TunnelInfo &, uint32_t &gateway)> setup;
    int status;
    Lines second_writes;  // every write of the second run
    bool third_run_quiet; // the third run converges
};

void PrintTo(const NamedException &e, std::ostream *os) { *os << e.name; }

class KnownExceptionTest : public ::testing::TestWithParam<NamedException> {};

TEST_P(KnownExceptionTest, SecondRunWritesAgain)
{
    const NamedException &c = GetParam();
    kvdsim::ApState start = kvdsim::ApState::factory(2);
    Scenario s{c.name, {}};
    c.setup(start, *s.cfg, *s.tunnels, s.gateway);
    kvdsim::Simulator sim(start);

    const ApplyResult first = s.apply(sim);
    const ApplyResult second = s.apply(sim);
    const ApplyResult third = s.apply(sim);

    EXPECT_EQ(first.status, c.status) << dump(first);
    EXPECT_EQ(second.status, c.status) << dump(second);
    EXPECT_EQ(ethtest::writes(second), c.second_writes) << dump(second);
    const ConfigRoot &cfg = s.cfg->root();
    EXPECT_EQ(second.changed, conditional_writes(second, cfg).empty() ? 0u : 1u);
    if (c.third_run_quiet)
        EXPECT_EQ(conditional_writes(third, cfg), Lines{}) << dump(third);
    else
        EXPECT_EQ(ethtest::writes(third), c.second_writes) << dump(third);
}

EthProfile &bridge_profile(ethtest::ConfigBuilder &c, int type, const char *tunnel)
{
    EthProfile &p = c.profile(0, 1);
    p.has_access_network_type = 1;
    p.access_network_type = type;
    p.tunnel_id = tunnel ? c.str(tunnel) : nullptr;
    c.port(0, 1);
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Named, KnownExceptionTest,
    ::testing::Values(
        // The handler reads bridge 5, which is not 0, so the tuple is written
        // with bridge 0 on every run while the attachment stays 5.
        NamedException{kNonTunnelAttached,
                       [](kvdsim::ApState &st, ethtest::ConfigBuilder &c, TunnelInfo &, uint32_t &) {
                           st.ports[0].attached_bridge = 5;
                           bridge_profile(c, 0, nullptr);
                       },
                       0,
                       {"kvd_if_setVlanConfig(\"eth0\", 0, 0, 0, \"\") = 0", "kvd_lldpd_setEnable(0) = 0"},
                       false},
        // An unset attachment reads as -1: never bridge 1.
        NamedException{kUnsetAttached,
                       [](kvdsim::ApState &st, ethtest::ConfigBuilder &c, TunnelInfo &, uint32_t &) {
                           st.ports[0].attached_bridge = std::nullopt;
                           bridge_profile(c, 2, nullptr);
                       },
                       0,
                       {"kvd_if_setVlanConfig(\"eth0\", 1, 0, 0, \"\") = 0", "kvd_lldpd_setEnable(0) = 0"},
                       false},
        // Bridge 17 comes from the tuple; clearing the attachment to 0 leaves
        // it there, and a type with no bridge of its own never rewrites it.
        NamedException{kTunnelOnlyInTuple,
                       [](kvdsim::ApState &st, ethtest::ConfigBuilder &c, TunnelInfo &, uint32_t &) {
                           st.ports[0].vlan.bridge = 17;
                           bridge_profile(c, 3, nullptr);
                       },
                       0,
                       {"kvd_if_setAttachedBridge(\"eth0\", 0) = 0", "kvd_lldpd_setEnable(0) = 0"},
                       false},
        // The same on a gateway AP in DWPD mode AUTO: the tuple is never
        // written there.
        NamedException{"tunnel bridge held only in the VLAN tuple, gateway AP in DWPD mode AUTO",
                       [](kvdsim::ApState &st, ethtest::ConfigBuilder &c, TunnelInfo &, uint32_t &gateway) {
                           st.ports[0].vlan.bridge = 16;
                           st.wan_detect_mode = 1;
                           gateway = 1;
                           bridge_profile(c, 0, nullptr);
                       },
                       0,
                       {"kvd_if_setAttachedBridge(\"eth0\", 0) = 0", "kvd_lldpd_setEnable(0) = 0"},
                       false},
        // The tuple's bridge 16 counts as "already there", so the first run
        // writes the tuple with bridge 0; the second then moves the port.
        NamedException{kType1ViaTuple,
                       [](kvdsim::ApState &st, ethtest::ConfigBuilder &c, TunnelInfo &slots, uint32_t &) {
                           st.ports[0].vlan.bridge = 16;
                           ethtest::set_tunnel_slot(slots, 0, "tun-a");
                           EthProfile &p = bridge_profile(c, 1, "tun-a");
                           p.has_untag_id = 1;
                           p.untag_id = 7;
                       },
                       0,
                       {"kvd_if_setAttachedBridge(\"eth0\", 16) = 0",
                        "kvd_if_setVlanConfig(\"eth0\", 16, 0, 7, \"\") = 0", "kvd_lldpd_setEnable(0) = 0"},
                       true},
        // Port 1 is refused (VLAN id 4095) before the global LLDP step turns
        // LLDP on, so every run turns it on for port 0 again.
        NamedException{kFailedRun,
                       [](kvdsim::ApState &, ethtest::ConfigBuilder &c, TunnelInfo &, uint32_t &) {
                           c.profile(0, 1);
                           c.port(0, 1);
                           EthProfile &bad = c.profile(1, 2);
                           bad.has_untag_id = 1;
                           bad.untag_id = 4095;
                           c.port(1, 2);
                           c.lldp().has_enable = 1;
                           c.lldp().enable = 1;
                       },
                       -1,
                       {"kvd_lldpd_psetIfname(1, \"eth0\", 0) = 0"},
                       false},
        NamedException{kUnknownAaa,
                       [](kvdsim::ApState &, ethtest::ConfigBuilder &c, TunnelInfo &, uint32_t &) {
                           EthProfile &p = c.profile(0, 1);
                           p.has_auth_role = 1;
                           p.auth_role = 2;
                           p.has_authenticator = 1;
                           p.authenticator.auth_profile_id = c.str("aaa-none");
                           c.port(0, 1);
                       },
                       -1,
                       {},
                       false}),
    [](const ::testing::TestParamInfo<NamedException> &i) {
        std::string n;
        for (const char *p = i.param.name; *p; ++p)
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

} // namespace
