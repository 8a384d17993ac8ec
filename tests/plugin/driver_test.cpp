// The port apply driver: refusal of an unusable transaction, the profile
// lookup and its table rules, the order of a port's steps, the port state,
// stop-at-first-failure and the closing LLDP step.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "eth_harness.h"

namespace {

using ethtest::ApplyResult;
using ethtest::ConfigBuilder;
using ethtest::EthTest;
using ethtest::calls;
using ethtest::calls_of;
using ethtest::log_lines;
using Lines = std::vector<std::string>;

// The info line each call logs before any check; the refusal test shows it precedes even the "No
// xact info" error.
const std::string kInfo = "I eth_cmd_proc:# Data type : [0]. [eth]";

// Debug line for a port passed over because no profile was found.
std::string no_profile_line(int port)
{
    return "D apcfg_eth_set_eth_cfg:# Can't find eth profile for Port: [" + std::to_string(port) +
           "], so don't need to apply config. [eth]";
}

// Error for a port index at or past the port table's length; a two-entry table gives count_line(2,
// 2) for port 2.
std::string count_line(int count, int port)
{
    return "E apcfg_eth_get_zone_eth_gpb_index_by_port:# port count: [" + std::to_string(count) +
           "] need to bigger than port index: [" + std::to_string(port) + "]. [eth]";
}

// Error for a table entry that has no profile id or one that matches no profile; the two cases log
// the same text.
std::string no_id_line(int port)
{
    return "E apcfg_eth_get_zone_eth_gpb_index_by_port:# Failed to get ethernet profile index by profile id. "
           "port index: [" +
           std::to_string(port) + "]. [eth]";
}

bool contains(const Lines &lines, const std::string &line)
{
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

// What a call made with a hand-built command gave back.
struct RawResult {
    int status = 0;
    Lines log;
    Lines calls;
};

// Calls the plug-in directly with a hand-built command. It binds the simulator to this thread,
// captures log lines from Debug up and clears the trace first, so only this call's platform calls
// are returned.
RawResult call_raw(kvdsim::Simulator &sim, EthCmd *cmd)
{
    kvdsim::ThreadBinding bind(sim);
    agent::CaptureSink sink(agent::Level::Debug);
    agent::ScopedSink scoped(sink);
    sim.clear_trace();

    RawResult r;
    r.status = ethtest::plugin().call(cmd);
    for (const agent::LogLine &l : sink.lines())
        r.log.push_back(ethtest::mask(l));
    for (const kvdsim::Call &c : sim.trace())
        r.calls.push_back(kvdsim::format_call(c));
    return r;
}

class DriverTest : public EthTest {};

// ---- transactions the driver refuses ----------------------------------------

struct Refusal {
    const char *name;
    // Turns one field of a well-formed command, transaction or root into something the driver must
    // reject.
    std::function<void(EthCmd &, XactInfo &, ConfigRoot &)> spoil;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class DriverRefusalTest : public DriverTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DriverRefusalTest, IsRefusedBeforeAnyPlatformCall)
{
    // Port 0 asks for state 2 while the simulator's port is at 1; an accepted call would write it,
    // so a state still at 1 shows nothing was applied.
    cfg.port(0, 3).has_state = 1;
    cfg.port(0).state = 2;
    cfg.profile(0, 3);
    XactInfo xact{};
    xact.kvd_handle = sim.handle();
    xact.cfg_root = &cfg.root();
    xact.tunnel_info = &tunnels;
    EthCmd cmd{0, &xact};
    GetParam().spoil(cmd, xact, cfg.root());

    const RawResult r = call_raw(sim, &cmd);

    EXPECT_EQ(r.status, -1);
    // All four spoilings give the same error text and -1.
    EXPECT_EQ(r.log, (Lines{kInfo, "E apcfg_eth_set_eth_cfg:# No xact info.. [xact]"}));
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(xact.changed, 0u);
    EXPECT_EQ(sim.state().ports[0].state, 1);
}

// The last case keeps the table flagged present, since port 0 was configured, but removes its
// storage. This is unlike the empty table in PortTableShapeTest, which has no entries and is not
// refused.
INSTANTIATE_TEST_SUITE_P(
    Records, DriverRefusalTest,
    ::testing::Values(
        Refusal{"null_handle", [](EthCmd &, XactInfo &x, ConfigRoot &) { x.kvd_handle = nullptr; }},
        Refusal{"null_xact", [](EthCmd &c, XactInfo &, ConfigRoot &) { c.xact = nullptr; }},
        Refusal{"null_cfg_root", [](EthCmd &, XactInfo &x, ConfigRoot &) { x.cfg_root = nullptr; }},
        Refusal{"port_table_without_storage",
                [](EthCmd &, XactInfo &, ConfigRoot &root) { root.eth_ports = nullptr; }}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// ---- ports without a profile ----------------------------------------------------

TEST_F(DriverTest, NoPlatformPortsStillRunsTheClosingLldpStep)
{
    // factory(0) gives a platform with no ports, so no port is looked up even though port 0 is
    // configured.
    sim.state() = kvdsim::ApState::factory(0);
    sim.state().lldp.enabled = 1;
    cfg.port(0, 3);
    cfg.profile(0, 3);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(r), (Lines{"kvd_eth_pgetNumPorts() = 0", "kvd_lldpd_setEnable(0) = 0"}));
    EXPECT_EQ(log_lines(r), Lines{kInfo});
    EXPECT_EQ(r.changed, 0u);
    // LLDP goes from on to off, but the closing step does not count toward changed.
    EXPECT_EQ(sim.state().lldp.enabled, 0);
}

// Each case gives, per platform port, the lookup's own line (empty: none);
// every port is passed over with the driver's debug line.
struct PortTableShape {
    const char *name;
    std::function<void(ConfigBuilder &)> build;
    Lines lookup_lines;
};

void PrintTo(const PortTableShape &c, std::ostream *os) { *os << c.name; }

class PortTableShapeTest : public DriverTest, public ::testing::WithParamInterface<PortTableShape> {};

TEST_P(PortTableShapeTest, PortsWithoutAProfileArePassedOver)
{
    cfg.profile(0, 3);
    GetParam().build(cfg);

    const ApplyResult r = apply();

    // Builds the expected log: the info line, then for each platform port 0 to 3 its lookup line,
    // if any, and the no-profile line.
    Lines want{kInfo};
    for (int i = 0; i < 4; ++i) {
        const std::string &own = GetParam().lookup_lines[static_cast<std::size_t>(i)];
        if (!own.empty())
            want.push_back(own);
        want.push_back(no_profile_line(i));
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log_lines(r), want);
    // No port reaches the snapshot; only the port count and the closing LLDP write are called.
    EXPECT_EQ(calls(r), (Lines{"kvd_eth_pgetNumPorts() = 4", "kvd_lldpd_setEnable(0) = 0"}));
    EXPECT_EQ(r.changed, 0u);
}

// c.port(1) creates entries 0 and 1, neither with a profile id, so ports 0 and 1 log no_id_line
// and ports 2 and 3 run past the two-entry table. An id that matches no profile logs the same line
// as a missing id.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PortTableShapeTest,
    ::testing::Values(
        PortTableShape{"no_port_table", [](ConfigBuilder &c) { c.no_port_table(); }, {"", "", "", ""}},
        // A present but empty table needs no storage behind it.
        PortTableShape{"empty_port_table",
                       [](ConfigBuilder &c) {
                           c.no_port_table();
                           c.root().has_eth_ports = 1;
                       },
                       {count_line(0, 0), count_line(0, 1), count_line(0, 2), count_line(0, 3)}},
        PortTableShape{"entries_without_profile_id",
                       [](ConfigBuilder &c) { c.port(1); },
                       {no_id_line(0), no_id_line(1), count_line(2, 2), count_line(2, 3)}},
        PortTableShape{"profile_id_unknown",
                       [](ConfigBuilder &c) {
                           for (int i = 0; i < 4; ++i)
                               c.port(i, 4);
                       },
                       {no_id_line(0), no_id_line(1), no_id_line(2), no_id_line(3)}}),
    [](const ::testing::TestParamInfo<PortTableShape> &i) { return std::string(i.param.name); });

TEST_F(DriverTest, ShortPortTableAppliesOnlyItsPorts)
{
    cfg.profile(0, 3);
    cfg.port(0, 3);
    cfg.port(1, 3);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls_of(r, "kvd_eth_pgetPortState"),
              (Lines{"kvd_eth_pgetPortState(0) = 0", "kvd_eth_pgetPortState(1) = 0"}));
    // The two too-short-table errors are the only warnings, and the call still returns 0 and runs
    // the closing step.
    EXPECT_EQ(log_lines(r, agent::Level::Warn), (Lines{count_line(2, 2), count_line(2, 3)}));
    const Lines lines = log_lines(r);
    EXPECT_FALSE(contains(lines, no_profile_line(0)));
    EXPECT_FALSE(contains(lines, no_profile_line(1)));
    EXPECT_TRUE(contains(lines, no_profile_line(2)));
    EXPECT_TRUE(contains(lines, no_profile_line(3)));
    EXPECT_EQ(calls(r).back(), "kvd_lldpd_setEnable(0) = 0");
}

// ---- profile table rules ----------------------------------------------------------

// Port 0 asks for profile id 5. A match shows in the VLAN tuple written
// with that profile's untagged id (the port is at id 1).
struct LookupCase {
    const char *name;
    std::function<void(ConfigBuilder &)> build;
    int untag_written; // 0: no profile found
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

// Two profiles share id 5: the first has the given flags and untag 10, the second default flags
// and untag 20. The untag id written shows which one the lookup took.
void two_candidates(ConfigBuilder &c, uint32_t first_flags)
{
    EthProfile &a = c.profile(0, 5);
    a.entry_flags = first_flags;
    a.has_untag_id = 1;
    a.untag_id = 10;
    EthProfile &b = c.profile(1, 5);
    b.has_untag_id = 1;
    b.untag_id = 20;
}

void profile_with_untag(ConfigBuilder &c, int index, int id, int untag)
{
    EthProfile &p = c.profile(index, id);
    p.has_untag_id = 1;
    p.untag_id = untag;
}

class ProfileLookupTest : public DriverTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ProfileLookupTest, FollowsTheTableRules)
{
    // Port 0 asks for id 5 and the simulator's port starts at untag id 1, so a found profile's
    // untag id always causes a VLAN write.
    cfg.port(0, 5);
    GetParam().build(cfg);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    const Lines lines = log_lines(r);
    const int untag = GetParam().untag_written;
    if (untag != 0) {
        EXPECT_EQ(calls_of(r, "kvd_if_setVlanConfig"),
                  Lines{"kvd_if_setVlanConfig(\"eth0\", 0, 0, " + std::to_string(untag) + ", \"\") = 0"});
        EXPECT_EQ(sim.state().ports[0].vlan.untag_id, untag);
        EXPECT_FALSE(contains(lines, no_id_line(0)));
        EXPECT_FALSE(contains(lines, no_profile_line(0)));
    } else {
        EXPECT_TRUE(calls_of(r, "kvd_if_setVlanConfig").empty());
        EXPECT_TRUE(calls_of(r, "kvd_eth_pgetPortState").empty());
        EXPECT_TRUE(contains(lines, no_id_line(0)));
        EXPECT_TRUE(contains(lines, no_profile_line(0)));
        EXPECT_EQ(sim.state().ports[0].vlan.untag_id, 1);
    }
}

// Flags 1, 2 and 8 keep the first entry; 4, 5 and 6, each with the 4 bit set, are skipped in
// favour of the second. An end marker stops the walk before later entries, even one that matches.
// The walk covers all ETH_PROFILE_MAX slots and stops there, and a negative id matches like any
// other.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileLookupTest,
    ::testing::Values(LookupCase{"flags_1_in_use", [](ConfigBuilder &c) { two_candidates(c, 1); }, 10},
                      LookupCase{"flags_2_in_use", [](ConfigBuilder &c) { two_candidates(c, 2); }, 10},
                      LookupCase{"flags_8_in_use", [](ConfigBuilder &c) { two_candidates(c, 8); }, 10},
                      LookupCase{"flags_4_skipped", [](ConfigBuilder &c) { two_candidates(c, 4); }, 20},
                      LookupCase{"flags_5_skipped", [](ConfigBuilder &c) { two_candidates(c, 5); }, 20},
                      LookupCase{"flags_6_skipped", [](ConfigBuilder &c) { two_candidates(c, 6); }, 20},
                      LookupCase{"in_use_without_id_skipped",
                                 [](ConfigBuilder &c) {
                                     two_candidates(c, 1);
                                     c.root().eth_profiles[0].has_id = 0;
                                 },
                                 20},
                      LookupCase{"end_marker_first",
                                 [](ConfigBuilder &c) {
                                     profile_with_untag(c, 1, 5, 10);
                                     c.end_profiles_at(0);
                                 },
                                 0},
                      LookupCase{"end_marker_before_match",
                                 [](ConfigBuilder &c) {
                                     profile_with_untag(c, 7, 5, 10);
                                     c.end_profiles_at(3);
                                 },
                                 0},
                      LookupCase{"no_such_id", [](ConfigBuilder &c) { profile_with_untag(c, 0, 6, 10); }, 0},
                      LookupCase{"last_of_256_entries",
                                 [](ConfigBuilder &c) {
                                     for (int i = 0; i < ETH_PROFILE_MAX - 1; ++i)
                                         c.profile(i, 100 + i);
                                     profile_with_untag(c, ETH_PROFILE_MAX - 1, 5, 30);
                                 },
                                 30},
                      // The walk must end with the table, not read past it.
                      LookupCase{"256_entries_without_match",
                                 [](ConfigBuilder &c) {
                                     for (int i = 0; i < ETH_PROFILE_MAX; ++i)
                                         c.profile(i, 100 + i);
                                 },
                                 0},
                      LookupCase{"negative_id",
                                 [](ConfigBuilder &c) {
                                     c.port(0, -5);
                                     profile_with_untag(c, 0, -5, 40);
                                 },
                                 40}),
    [](const ::testing::TestParamInfo<LookupCase> &i) { return std::string(i.param.name); });

// ---- the steps of a port -------------------------------------------------------------

TEST_F(DriverTest, InterfaceNameFailureEndsTheCall)
{
    cfg.port(0, 3);
    cfg.profile(0, 3);
    // The first name lookup fails with -6. The call returns -2 at once, with no snapshot, no later
    // port and no closing LLDP step.
    sim.add_fault({"kvd_eth_getPort2Eth", 1, -6});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(calls(r), (Lines{"kvd_eth_pgetNumPorts() = 4", "kvd_eth_getPort2Eth(0) = -6"}));
    EXPECT_EQ(log_lines(r), (Lines{kInfo, "E apcfg_eth_set_eth_cfg:# ret:[-6]/[error -6] i:[0]"}));
}

// A port state setting: has_state and state go into port 2's table entry, writes lists the
// expected state writes, and state_after is the simulator's final state, which starts at 1.
struct PortStateCase {
    const char *name;
    bool has_state;
    int state;
    Lines writes;
    int state_after;
};

void PrintTo(const PortStateCase &c, std::ostream *os) { *os << c.name; }

class PortStateTest : public DriverTest, public ::testing::WithParamInterface<PortStateCase> {};

TEST_P(PortStateTest, IsWrittenOnlyWhenItDiffers)
{
    const PortStateCase &c = GetParam();
    cfg.profile(0, 3);
    EthPort &p = cfg.port(2, 3);
    p.has_state = c.has_state ? 1 : 0;
    p.state = c.state;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls_of(r, "kvd_eth_setPortState"), c.writes);
    EXPECT_EQ(r.changed, c.writes.empty() ? 0u : 1u);
    EXPECT_EQ(sim.state().ports[2].state, c.state_after);
}

// An absent state is ignored whatever its value; a present one is written only when it differs
// from the read, and -7 is passed through unchanged.
INSTANTIATE_TEST_SUITE_P(
    States, PortStateTest,
    ::testing::Values(PortStateCase{"absent", false, 2, {}, 1}, PortStateCase{"equal", true, 1, {}, 1},
                      PortStateCase{"different", true, 0, {"kvd_eth_setPortState(2, 0) = 0"}, 0},
                      PortStateCase{"opaque_value", true, -7, {"kvd_eth_setPortState(2, -7) = 0"}, -7}),
    [](const ::testing::TestParamInfo<PortStateCase> &i) { return std::string(i.param.name); });

TEST_F(DriverTest, PortStateFailureStopsTheWholeCall)
{
    cfg.profile(0, 3);
    for (int i = 0; i < 4; ++i) {
        EthPort &p = cfg.port(i, 3);
        p.has_state = 1;
        p.state = 2;
    }
    // Every port wants state 2, which differs from the starting 1, so each would write; the second
    // write, port 1's, fails with -9.
    sim.add_fault({"kvd_eth_setPortState", 2, -9});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(calls_of(r, "kvd_eth_setPortState"),
              (Lines{"kvd_eth_setPortState(0, 2) = 0", "kvd_eth_setPortState(1, 2) = -9"}));
    // Nothing after the failed write: no later port, no closing LLDP step.
    EXPECT_EQ(calls(r).back(), "kvd_eth_setPortState(1, 2) = -9");
    EXPECT_EQ(calls_of(r, "kvd_eth_pgetPortState"),
              (Lines{"kvd_eth_pgetPortState(0) = 0", "kvd_eth_pgetPortState(1) = 0"}));
    EXPECT_EQ(log_lines(r, agent::Level::Warn),
              Lines{"E apcfg_eth_set_eth_cfg:# ret:[-9]/[error -9] eth index:[1], state:[2]"});
    EXPECT_EQ(log_lines(r).back(), "E apcfg_eth_set_eth_cfg:# ret:[-9]/[error -9] eth index:[1], state:[2]");
    // Port 0's change stays.
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(sim.state().ports[0].state, 2);
    EXPECT_EQ(sim.state().ports[1].state, 1);
    EXPECT_EQ(sim.state().ports[2].state, 1);
    EXPECT_EQ(sim.state().ports[3].state, 1);
}

// A port's own steps after the handlers run in a fixed order: VLAN, 802.1X,
// state, per-port LLDP, NAS-ID delimiter; then the next port.
TEST_F(DriverTest, StepsOfAPortRunInOrder)
{
    EthProfile &p = cfg.profile(0, 3);
    p.has_untag_id = 1;
    p.untag_id = 10;
    p.has_auth_role = 1;
    p.auth_role = 1;
    p.has_nas_id_delimiter = 1;
    p.nas_id_delimiter = 1;
    for (int i = 0; i < 2; ++i) {
        EthPort &port = cfg.port(i, 3);
        port.has_state = 1;
        port.state = 0;
    }
    LldpSettings &l = cfg.lldp();
    l.has_enable = 1;
    l.enable = 1;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    Lines ordered;
    for (const std::string &w : ethtest::writes(r))
        if (w.rfind("kvd_dnscache_", 0) != 0)
            ordered.push_back(w);
    EXPECT_EQ(ordered, (Lines{
                           "kvd_if_setVlanConfig(\"eth0\", 0, 0, 10, \"\") = 0",
                           "kvd_eth1x_psetVLANAware(\"eth0\", 0, 0) = 0",
                           "kvd_eth1x_setRole(\"eth0\", 1) = 0",
                           "kvd_eth_setPortState(0, 0) = 0",
                           "kvd_lldpd_psetIfname(1, \"eth0\", 0) = 0",
                           "kvd_eth1x_setNASIDDelimiter(\"eth0\", 1) = 0",
                           "kvd_if_setVlanConfig(\"eth1\", 0, 0, 10, \"\") = 0",
                           "kvd_eth1x_psetVLANAware(\"eth1\", 0, 0) = 0",
                           "kvd_eth1x_setRole(\"eth1\", 1) = 0",
                           "kvd_eth_setPortState(1, 0) = 0",
                           "kvd_lldpd_psetIfname(1, \"eth1\", 0) = 0",
                           "kvd_eth1x_setNASIDDelimiter(\"eth1\", 1) = 0",
                           "kvd_lldpd_setEnable(1) = 0",
                           "kvd_lldpd_setMgmt(0) = 0",
                       }));
    // The NAS-ID delimiter is written even though role and state are also written; changed counts
    // 1 for the call, not one per write.
    EXPECT_EQ(r.changed, 1u);
}

// The optional steps run only when the configuration asks for them.
TEST_F(DriverTest, OptionalPortStepsNeedTheirFields)
{
    EthProfile &p = cfg.profile(0, 3);
    p.auth_role = 1;        // no has_auth_role
    p.nas_id_delimiter = 1; // no has_nas_id_delimiter
    cfg.port(0, 3);
    // A present LLDP section without has_enable runs no per-port LLDP step, with no ifname write
    // and no enabled read.
    cfg.lldp().enable = 1; // section without has_enable

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(calls_of(r, "kvd_eth1x_setRole").empty());
    EXPECT_TRUE(calls_of(r, "kvd_eth1x_psetVLANAware").empty());
    EXPECT_TRUE(calls_of(r, "kvd_eth1x_setNASIDDelimiter").empty());
    EXPECT_TRUE(calls_of(r, "kvd_eth1x_pgetNASIDDelimiter").empty());
    EXPECT_TRUE(calls_of(r, "kvd_lldpd_psetIfname").empty());
    EXPECT_TRUE(calls_of(r, "kvd_lldpd_isEnabled").empty());
}

// A gateway AP in DWPD mode AUTO leaves the port after its handlers.
TEST_F(DriverTest, GatewayInDwpdAutoSkipsTheRestOfThePort)
{
    // wan_detect_mode 1 together with the fixture's gateway flag puts the AP in the case named by
    // the test.
    sim.state().wan_detect_mode = 1;
    gateway = 1;
    EthProfile &p = cfg.profile(0, 3);
    p.has_untag_id = 1;
    p.untag_id = 10;
    p.has_auth_role = 1;
    p.auth_role = 1;
    EthPort &port = cfg.port(0, 3);
    port.has_state = 1;
    port.state = 0;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // The snapshot's state read still happens; the VLAN, role and state writes after it do not,
    // and the call goes on to the closing LLDP step.
    EXPECT_EQ(calls_of(r, "kvd_eth_pgetPortState"), Lines{"kvd_eth_pgetPortState(0) = 0"});
    EXPECT_TRUE(calls_of(r, "kvd_eth_setPortState").empty());
    EXPECT_TRUE(calls_of(r, "kvd_if_setVlanConfig").empty());
    EXPECT_TRUE(calls_of(r, "kvd_eth1x_setRole").empty());
    EXPECT_EQ(calls(r).back(), "kvd_lldpd_setEnable(0) = 0");
    EXPECT_EQ(sim.state().ports[0].state, 1);
}

// ---- the closing LLDP step -------------------------------------------------------------

TEST_F(DriverTest, WithoutLldpSettingsLldpIsTurnedOffOnEveryCall)
{
    sim.state().lldp.enabled = 1;
    cfg.profile(0, 3);
    cfg.port(0, 3);

    // Two runs show that with no LLDP section the off write is made every time without a read
    // first, even when LLDP is already off, and never counts toward changed.
    for (int run = 0; run < 2; ++run) {
        const ApplyResult r = apply();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(calls_of(r, "kvd_lldpd_setEnable"), Lines{"kvd_lldpd_setEnable(0) = 0"});
        EXPECT_EQ(calls(r).back(), "kvd_lldpd_setEnable(0) = 0");
        EXPECT_TRUE(calls_of(r, "kvd_lldpd_isEnabled").empty());
        EXPECT_EQ(r.changed, 0u);
        EXPECT_EQ(sim.state().lldp.enabled, 0);
    }
}

TEST_F(DriverTest, ClosingLldpOffFailureIsMinusTwoAndKeepsChanged)
{
    cfg.profile(0, 3);
    EthPort &port = cfg.port(0, 3);
    port.has_state = 1;
    port.state = 0;
    // The only LLDP write is the closing off write, and it fails with -4. The call returns -2
    // while the earlier state write stays in place and counted.
    sim.add_fault({"kvd_lldpd_setEnable", 1, -4});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(calls(r).back(), "kvd_lldpd_setEnable(0) = -4");
    EXPECT_EQ(log_lines(r).back(), "E apcfg_eth_set_eth_cfg:# ret:[-4]/[error -4] disable");
    EXPECT_EQ(r.changed, 1u); // the port state written before stays
    EXPECT_EQ(sim.state().ports[0].state, 0);
}

TEST_F(DriverTest, LldpSettingsFailureIsPassedOn)
{
    cfg.profile(0, 3);
    cfg.port(0, 3);
    // Unlike the no-section case, a present section goes through apcfg_set_lldp. Its failure logs
    // its own line and then the driver's line, and the call returns -2.
    cfg.lldp(); // present without has_enable: LLDP is turned off
    sim.add_fault({"kvd_lldpd_setEnable", 1, -4});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -2);
    const Lines tail{"E apcfg_set_lldp:# ret:[-4]/[error -4] disable",
                     "E apcfg_eth_set_eth_cfg:# Fail to call apcfg_set_lldp. [eth]"};
    const Lines lines = log_lines(r);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()), tail);
    EXPECT_EQ(calls(r).back(), "kvd_lldpd_setEnable(0) = -4");
}

} // namespace
