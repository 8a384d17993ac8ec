// The port's VLAN tuple: the type, untagged-id and member-list handlers with
// the port override, the range check and interface checks of the write, and
// the gateway/DWPD rule of the VLAN stage.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "eth_harness.h"

namespace kvdsim {
// Readable failure messages for the platform's tuple.
void PrintTo(const Vlan &v, std::ostream *os)
{
    *os << "{bridge " << v.bridge << ", type " << v.type << ", untag " << v.untag_id << ", \"" << v.members
        << "\"}";
}
} // namespace kvdsim

namespace {

using ethtest::ApplyResult;
using ethtest::calls;
using ethtest::calls_of;
using ethtest::log_lines;
using ethtest::writes;
using kvdsim::Fault;
using kvdsim::Vlan;
using Lines = std::vector<std::string>;

// The profile id that profile_on_ports ties its ports to.
constexpr int kProfileId = 7;
// The only write in a steady apply: the closing LLDP step sets enable 0 on every run.
const Lines kOnlyLldpOff = {"kvd_lldpd_setEnable(0) = 0"};

// Lines of the named operations only.
Lines lines_of(const ApplyResult &r, std::initializer_list<std::string_view> ops)
{
    // Keeps the lines whose text after the two-character level prefix is one of ops followed by a
    // colon. The size check keeps both compare and the colon index inside the line.
    Lines out;
    for (const std::string &l : log_lines(r))
        for (std::string_view op : ops)
            if (l.size() > op.size() + 2 && l.compare(2, op.size(), op) == 0 && l[op.size() + 2] == ':')
                out.push_back(l);
    return out;
}

// The trace line of a successful tuple write, with arguments in the order bridge, type, untagged
// id, members.
std::string vlan_write(std::string_view ifname, const Vlan &v)
{
    return "kvd_if_setVlanConfig(\"" + std::string(ifname) + "\", " + std::to_string(v.bridge) + ", " +
           std::to_string(v.type) + ", " + std::to_string(v.untag_id) + ", \"" + v.members + "\") = 0";
}

// Ports with the DNS cache already on, so the DNS-cache step only reads.
class VlanTest : public ethtest::EthTest {
protected:
    // Two ports by default; tests that need one call use_ports(1) again.
    void SetUp() override { use_ports(2); }

    void use_ports(int n)
    {
        // Resizes the port list to n and turns each port's DNS cache on, so the DNS-cache step
        // finds it on.
        sim.state().ports.resize(static_cast<std::size_t>(n));
        for (kvdsim::Port &p : sim.state().ports)
            p.dnscache = 1;
    }

    // Profile kProfileId with the VLAN keys given, on ports 0..nports-1.
    EthProfile &profile_on_ports(int nports)
    {
        // Profile index 0 gets kProfileId; ports 0 to nports-1 are tied to it. The profile is
        // returned so keys can be set on it.
        EthProfile &p = cfg.profile(0, kProfileId);
        for (int i = 0; i < nports; ++i)
            cfg.port(i, kProfileId);
        return p;
    }

    void set_vlan_keys(EthProfile &p, int type, int untag_id, const char *members)
    {
        p.has_type = 1;
        p.type = type;
        p.has_untag_id = 1;
        p.untag_id = untag_id;
        // A null members pointer leaves the key absent rather than empty.
        p.vlan_members = members ? cfg.str(members) : nullptr;
    }

    // A second apply of the same configuration finds nothing to write.
    void expect_steady()
    {
        const ApplyResult again = apply();
        EXPECT_EQ(again.status, 0);
        // Only the closing LLDP write remains, so the tuple must already compare equal to what the
        // platform holds.
        EXPECT_EQ(writes(again), kOnlyLldpOff);
        EXPECT_EQ(again.changed, 0u);
    }
};

TEST_F(VlanTest, ProfileTupleIsWrittenInOrderThenLeftAlone)
{
    use_ports(1);
    set_vlan_keys(profile_on_ports(1), 2, 10, "1,10-20");

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    // The driver's port count and name lookup, the snapshot's reads, then the set stage: port
    // count, name, DNS cache, mesh, DWPD mode, a name lookup with an Ethernet-name check, the
    // tuple write, and the closing LLDP step.
    EXPECT_EQ(calls(r), (Lines{
                            "kvd_eth_pgetNumPorts() = 1",
                            "kvd_eth_getPort2Eth(0) = 0",
                            "kvd_eth_pgetPortState(0) = 0",
                            "kvd_eth_getPort2Eth(0) = 0",
                            "kvd_if_pgetVlanConfig(\"eth0\", 256) = 0",
                            "kvd_if_pgetVirtualAttachedBridge(\"eth0\") = 0",
                            "kvd_eth1x_isMacBypassEnabled(\"eth0\") = 0",
                            "kvd_eth1x_pgetRole(\"eth0\") = 0",
                            "kvd_eth1x_isVLANAwareEnabled(\"eth0\") = 0",
                            "kvd_eth1x_pgetProfileID(\"eth0\") = 0",
                            "kvd_eth1x_pgetGuestVID(\"eth0\") = 0",
                            "kvd_eth_pgetNumPorts() = 1",
                            "kvd_eth_getPort2Eth(0) = 0",
                            "kvd_dnscache_isEnabled(\"eth0\") = 1",
                            "kvd_meshd_isEnabled() = 0",
                            "kvd_lan_getWanDetectMode() = 0",
                            "kvd_eth_getPort2Eth(0) = 0",
                            "kvd_if_isNameEth(\"eth0\") = 1",
                            "kvd_if_setVlanConfig(\"eth0\", 0, 2, 10, \"1,10-20\") = 0",
                            "kvd_lldpd_setEnable(0) = 0",
                        }));
    EXPECT_EQ(
        log_lines(r),
        (Lines{
            "I eth_cmd_proc:# Data type : [0]. [eth]",
            "D apcfg_eth_get_eth_cfg:# Port[0]-State:1, UntagId:1, Type:0, Members:, MACBypass:0, Role:0, "
            "DVLAN:0,guest-vid:0,profile_id:0. [eth]",
            "D set_dnscache_key:# mesh not enabled. [eth]",
            "D apcfg_eth_set_eth_cfg:# vlan is changed:[1], gateway AP:[0], DWPD mode:[0]. [eth]",
            "D apcfg_eth_set_vlan_eth:# ifname:[eth0] bridge:[0], type:[2], Vid:[10], vlans:[1,10-20]. [eth]",
        }));
    // The bridge stays 0, since none of the keys set here gives one.
    EXPECT_EQ(sim.state().ports[0].vlan, (Vlan{0, 2, 10, "1,10-20"}));

    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(writes(again), kOnlyLldpOff);
    EXPECT_EQ(again.changed, 0u);
    // The stage still logs its decision line, now with "vlan is changed:[0]", while
    // apcfg_eth_set_vlan_eth logs nothing.
    EXPECT_EQ(lines_of(again, {"apcfg_eth_set_eth_cfg", "apcfg_eth_set_vlan_eth"}),
              (Lines{"D apcfg_eth_set_eth_cfg:# vlan is changed:[0], gateway AP:[0], DWPD mode:[0]. [eth]"}));
}

// ---- the port override --------------------------------------------------------

struct OverrideCase {
    const char *name;
    // Profile keys; nullopt / null: the key is absent, its handler not run.
    std::optional<int> profile_type;
    std::optional<int> profile_untag;
    const char *profile_members;
    // Port entry.
    bool has_override;
    bool override_on;
    std::optional<int> port_untag;
    const char *port_members;
    // The platform tuple before the apply.
    Vlan before;
    std::optional<Vlan> written; // nullopt: no write
};

void PrintTo(const OverrideCase &c, std::ostream *os) { *os << c.name; }

class VlanOverrideTest : public VlanTest, public ::testing::WithParamInterface<OverrideCase> {};

// The cases show these rules. The type always comes from the profile, and is 0 without its key.
// The override byte alone, flagged or not, switches the untagged id and members to the port's
// values, with 0 and empty when the port lacks them. Even then a value is taken only if the
// profile has that key, else 0 or empty.
TEST_P(VlanOverrideTest, DesiredTupleFollowsTheOverrideRules)
{
    const OverrideCase &c = GetParam();
    use_ports(1);
    sim.state().ports[0].vlan = c.before;

    EthProfile &p = profile_on_ports(1);
    p.has_type = c.profile_type.has_value();
    p.type = c.profile_type.value_or(99);
    p.has_untag_id = c.profile_untag.has_value();
    p.untag_id = c.profile_untag.value_or(99);
    p.vlan_members = c.profile_members ? cfg.str(c.profile_members) : nullptr;

    EthPort &port = cfg.port(0);
    port.has_vlan_override = c.has_override;
    port.vlan_override = c.override_on;
    port.has_untag_id = c.port_untag.has_value();
    port.untag_id = c.port_untag.value_or(20); // present but not flagged when absent
    port.vlan_members = c.port_members ? cfg.str(c.port_members) : nullptr;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // Exactly one write with the case's tuple, or none at all.
    const Lines want = c.written ? Lines{vlan_write("eth0", *c.written)} : Lines{};
    EXPECT_EQ(calls_of(r, "kvd_if_setVlanConfig"), want);
    EXPECT_EQ(r.changed, c.written ? 1u : 0u);
    // The platform holds the written tuple, or the before tuple unchanged.
    EXPECT_EQ(sim.state().ports[0].vlan, c.written.value_or(c.before));
    // A second apply writes nothing, so the desired tuple compares equal to what was written.
    expect_steady();
}

// Test cases as a table, one or two lines to a case; the formatter would put
// each field on a line of its own.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, VlanOverrideTest,
    ::testing::Values(
        OverrideCase{"no_override_takes_profile", 2, 10, "1-5", true, false, 20, "7", {0, 2, 1, ""},
                     Vlan{0, 2, 10, "1-5"}},
        OverrideCase{"override_takes_port_id_and_members_profile_type", 2, 10, "1-5", true, true, 20, "7",
                     {0, 3, 1, ""}, Vlan{0, 2, 20, "7"}},
        OverrideCase{"override_byte_counts_without_presence_flag", 2, 10, "1-5", false, true, 20, "7",
                     {0, 2, 1, ""}, Vlan{0, 2, 20, "7"}},
        OverrideCase{"override_without_own_id_or_list_gives_0_and_empty", 2, 10, "1-5", true, true,
                     std::nullopt, nullptr, {0, 2, 1, "3"}, Vlan{0, 2, 0, ""}},
        OverrideCase{"override_with_empty_list_gives_empty", 2, 10, "1-5", true, true, 20, "",
                     {0, 2, 20, "3"}, Vlan{0, 2, 20, ""}},
        OverrideCase{"override_without_own_values_matching_platform", 2, 10, "1-5", true, true, std::nullopt,
                     nullptr, {0, 2, 0, ""}, std::nullopt},
        OverrideCase{"port_id_unused_when_profile_lacks_untag_key", 2, std::nullopt, "1-5", true, true,
                     20, "7", {0, 3, 20, "7"}, Vlan{0, 2, 0, "7"}},
        OverrideCase{"port_list_unused_when_profile_lacks_members_key", 2, 10, nullptr, true, true, 20, "7",
                     {0, 2, 1, "7"}, Vlan{0, 2, 20, ""}},
        OverrideCase{"type_0_when_profile_lacks_type_key", std::nullopt, 10, "1-5", false, false,
                     std::nullopt, nullptr, {0, 3, 1, "1-5"}, Vlan{0, 0, 10, "1-5"}},
        OverrideCase{"nothing_differs_no_write", 2, 10, "1-5", false, false, std::nullopt, nullptr,
                     {0, 2, 10, "1-5"}, std::nullopt}),
    [](const ::testing::TestParamInfo<OverrideCase> &p) { return std::string(p.param.name); });
// clang-format on

// ---- the range check ------------------------------------------------------------

struct RangeCase {
    int untag_id;
    bool accepted;
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.untag_id; }

class VlanRangeTest : public VlanTest, public ::testing::WithParamInterface<RangeCase> {};

// Ids are checked as unsigned, so -1 and -4096 fail the check just as 4095 does.
TEST_P(VlanRangeTest, UntaggedIdAbove4094AsUnsignedIsRefused)
{
    const RangeCase c = GetParam();
    // Two ports, so the test can show that the refusal on port 0 stops port 1 as well.
    set_vlan_keys(profile_on_ports(2), 2, c.untag_id, "1-5");

    const ApplyResult r = apply();

    if (c.accepted) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(calls_of(r, "kvd_if_setVlanConfig"),
                  (Lines{vlan_write("eth0", {0, 2, c.untag_id, "1-5"}),
                         vlan_write("eth1", {0, 2, c.untag_id, "1-5"})}));
        EXPECT_EQ(log_lines(r, agent::Level::Warn), Lines{});
        EXPECT_EQ(r.changed, 1u);
        expect_steady();
        return;
    }
    // The apply ends with -1, and the set stage repeats -1 in its error line.
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(log_lines(r, agent::Level::Warn), (Lines{"E apcfg_eth_set_vlan_eth:# Invalid vlan id:" +
                                                           std::to_string(c.untag_id) + " for eth0. [input]",
                                                       "E apcfg_eth_set_eth_cfg:# Error: [-1]. [eth]"}));
    // Refused before any platform call of the write; port 1 and LLDP never run.
    ASSERT_FALSE(r.calls.empty());
    // The last call is port 0's DWPD-mode read; no name lookup or write follows the refusal.
    EXPECT_EQ(calls(r).back(), "kvd_lan_getWanDetectMode() = 0");
    // Port 1's snapshot never ran, since only port 0's state read appears.
    EXPECT_EQ(calls_of(r, "kvd_eth_pgetPortState"), Lines{"kvd_eth_pgetPortState(0) = 0"});
    EXPECT_EQ(writes(r), Lines{});
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(sim.state().ports[0].vlan, Vlan{});
}

INSTANTIATE_TEST_SUITE_P(Ids, VlanRangeTest,
                         ::testing::Values(RangeCase{0, true}, RangeCase{4094, true}, RangeCase{4095, false},
                                           RangeCase{-1, false}, RangeCase{-4096, false}),
                         [](const ::testing::TestParamInfo<RangeCase> &p) {
                             // gtest names cannot hold '-', so negative ids are named minus_1 and
                             // so on.
                             const int id = p.param.untag_id;
                             return (id < 0 ? "minus_" + std::to_string(-id) : std::to_string(id));
                         });

// ---- the member list --------------------------------------------------------------

std::string long_members(std::size_t n)
{
    // Appends "1,", "2,", ... until there are at least n characters, then cuts to exactly n; the
    // end may fall mid-number or on a comma.
    std::string s;
    for (int v = 1; s.size() < n; ++v)
        s += std::to_string(v) + ",";
    return s.substr(0, n);
}

TEST_F(VlanTest, MemberListIsCutAt255CharactersAndThenComparesEqual)
{
    const std::string full = long_members(300);
    // The first 255 characters, all that the plug-in keeps of the 300.
    const std::string cut = full.substr(0, 255);
    use_ports(1);
    set_vlan_keys(profile_on_ports(1), 2, 10, full.c_str());

    // The platform already holds exactly the first 255 characters.
    sim.state().ports[0].vlan = Vlan{0, 2, 10, cut};
    const ApplyResult same = apply();
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(writes(same), kOnlyLldpOff);
    EXPECT_EQ(same.changed, 0u);

    // Otherwise the cut list is what gets written.
    sim.state().ports[0].vlan = Vlan{0, 2, 10, "1"};
    const ApplyResult r = apply();
    EXPECT_EQ(r.status, 0);
    // The cut list is written, not the full 300 characters.
    EXPECT_EQ(calls_of(r, "kvd_if_setVlanConfig"), Lines{vlan_write("eth0", {0, 2, 10, cut})});
    EXPECT_EQ(sim.state().ports[0].vlan.members, cut);
    EXPECT_EQ(r.changed, 1u);
    expect_steady();
}

// ---- failures of the write --------------------------------------------------------

struct WriteFailCase {
    const char *name;
    Fault fault;
    // The expected W and E lines, in order.
    Lines errors;
    // The apply's final call, which is the one that failed.
    std::string last_call;
};

void PrintTo(const WriteFailCase &c, std::ostream *os) { *os << c.name; }

class VlanWriteFailTest : public VlanTest, public ::testing::WithParamInterface<WriteFailCase> {};

TEST_P(VlanWriteFailTest, EndsTheApplyWithMinusOne)
{
    const WriteFailCase &c = GetParam();
    set_vlan_keys(profile_on_ports(2), 2, 10, "1-5");
    sim.add_fault(c.fault);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(log_lines(r, agent::Level::Warn), c.errors);
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(calls(r).back(), c.last_call); // no port 1, no LLDP step
    // Port 0's write failed or never ran, so nothing counts as changed.
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(sim.state().ports[0].vlan, Vlan{});
}

// A failed lookup or tuple write logs -2 in the stage line, and a non-Ethernet name logs -1; the
// apply returns -1 in all three cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, VlanWriteFailTest,
    ::testing::Values(
        // The fifth name lookup: driver, snapshot, DNS cache for ports 0 and 1, then the write's own.
        WriteFailCase{"name_lookup_fails",
                      {"kvd_eth_getPort2Eth", 5, -1},
                      {"E apcfg_eth_set_vlan_eth:# ret:[-1]/[error -1] port:[0]",
                       "E apcfg_eth_set_eth_cfg:# Error: [-2]. [eth]"},
                      "kvd_eth_getPort2Eth(0) = -1"},
        WriteFailCase{"not_an_ethernet_name",
                      {"kvd_if_isNameEth", 1, 0},
                      {"E apcfg_eth_set_vlan_eth:# Invalid ifname:[eth0], port:[0]. [input]",
                       "E apcfg_eth_set_eth_cfg:# Error: [-1]. [eth]"},
                      "kvd_if_isNameEth(\"eth0\") = 0"},
        WriteFailCase{"tuple_write_fails",
                      {"kvd_if_setVlanConfig", 1, -3},
                      {"E apcfg_eth_set_vlan_eth:# ret:[-3]/[error -3] ifname:[eth0]",
                       "E apcfg_eth_set_eth_cfg:# Error: [-2]. [eth]"},
                      "kvd_if_setVlanConfig(\"eth0\", 0, 2, 10, \"1-5\") = -3"}),
    [](const ::testing::TestParamInfo<WriteFailCase> &p) { return std::string(p.param.name); });

// ---- the DWPD mode and the gateway rule -----------------------------------------

TEST_F(VlanTest, FailedDwpdReadOnSecondPortReturns29AndKeepsFirstPort)
{
    set_vlan_keys(profile_on_ports(2), 2, 10, "1-5");
    // Port 0's DWPD read succeeds; port 1's, the second such read, fails with -2.
    sim.add_fault({"kvd_lan_getWanDetectMode", 2, -2});

    const ApplyResult r = apply();

    // 29 here, unlike the -1 of the tuple and write failures.
    EXPECT_EQ(r.status, 29);
    EXPECT_EQ(log_lines(r, agent::Level::Warn),
              Lines{"E apcfg_eth_set_eth_cfg:# ret:[-2]/[error -2] Get dwpd mode error."});
    EXPECT_EQ(calls_of(r, "kvd_if_setVlanConfig"), Lines{vlan_write("eth0", {0, 2, 10, "1-5"})});
    EXPECT_EQ(calls(r).back(), "kvd_lan_getWanDetectMode() = -2");
    // Port 0's tuple write stands, so changed is 1 even though the apply failed.
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(sim.state().ports[0].vlan, (Vlan{0, 2, 10, "1-5"}));
    EXPECT_EQ(sim.state().ports[1].vlan, Vlan{});
}

TEST_F(VlanTest, GatewayInDwpdAutoSkipsEverythingAfterTheHandlers)
{
    // A gateway AP with DWPD mode 1, which the stage logs as AUTO and skips for each port.
    gateway = 1;
    sim.state().wan_detect_mode = 1;
    // Port 1's DNS cache starts off, so its enabling write shows that the DNS-cache step still
    // runs.
    sim.state().ports[1].dnscache = 0;

    EthProfile &p = profile_on_ports(2);
    set_vlan_keys(p, 2, 10, "1-5");
    p.has_access_network_type = 1;
    p.access_network_type = 1; // tunnel: the handler moves the port at once
    p.has_auth_role = 1;
    p.auth_role = 1;
    p.has_nas_id_delimiter = 1;
    p.nas_id_delimiter = 1;
    cfg.port(0).has_state = 1;
    cfg.port(0).state = 0;
    cfg.port(1).has_state = 1;
    cfg.port(1).state = 0;
    // LLDP enable is configured on, so the closing step writes enable 1 and then the mgmt setting.
    cfg.lldp().has_enable = 1;
    cfg.lldp().enable = 1;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // The DNS cache and the bridge move still happen; no tuple, 802.1X,
    // state, per-port LLDP or delimiter write; the closing LLDP step runs.
    EXPECT_EQ(writes(r), (Lines{
                             "kvd_dnscache_psetEnable(\"eth1\", 1) = 0",
                             "kvd_if_setAttachedBridge(\"eth0\", 8) = 0",
                             "kvd_if_setAttachedBridge(\"eth1\", 8) = 0",
                             "kvd_lldpd_setEnable(1) = 0",
                             "kvd_lldpd_setMgmt(0) = 0",
                         }));
    // The closing LLDP step reads the current enable state once; the per-port LLDP steps are
    // skipped.
    EXPECT_EQ(calls_of(r, "kvd_lldpd_isEnabled"), Lines{"kvd_lldpd_isEnabled() = 0"});
    EXPECT_EQ(
        log_lines(r, agent::Level::Warn),
        (Lines{
            "W apcfg_eth_set_eth_cfg:# Gateway AP and DWPD mode is AUTO, ignore eth port setting. [eth]",
            "W apcfg_eth_set_eth_cfg:# Gateway AP and DWPD mode is AUTO, ignore eth port setting. [eth]"}));
    EXPECT_EQ(
        lines_of(r, {"apcfg_eth_set_eth_cfg"}),
        (Lines{
            "D apcfg_eth_set_eth_cfg:# vlan is changed:[1], gateway AP:[1], DWPD mode:[1]. [eth]",
            "W apcfg_eth_set_eth_cfg:# Gateway AP and DWPD mode is AUTO, ignore eth port setting. [eth]",
            "D apcfg_eth_set_eth_cfg:# vlan is changed:[1], gateway AP:[1], DWPD mode:[1]. [eth]",
            "W apcfg_eth_set_eth_cfg:# Gateway AP and DWPD mode is AUTO, ignore eth port setting. [eth]"}));
    EXPECT_EQ(r.changed, 1u);
    // State stays 1 although 0 was configured, because the state step was skipped.
    EXPECT_EQ(sim.state().ports[0].state, 1);
    // The tuple is left untouched, although the profile asks for one.
    EXPECT_EQ(sim.state().ports[0].vlan, Vlan{});
}

struct DwpdCase {
    const char *name;
    // Passed as the fixture's gateway flag and logged as "gateway AP".
    uint32_t gateway;
    std::optional<int> mode; // nullopt: the read succeeds without a mode
    // The DWPD mode the stage logs, which is -1 when the read reports no mode.
    int logged_mode;
};

void PrintTo(const DwpdCase &c, std::ostream *os) { *os << c.name; }

class VlanDwpdTest : public VlanTest, public ::testing::WithParamInterface<DwpdCase> {};

TEST_P(VlanDwpdTest, PortIsAppliedNormally)
{
    const DwpdCase &c = GetParam();
    gateway = c.gateway;
    sim.state().wan_detect_mode = c.mode;
    use_ports(1);
    set_vlan_keys(profile_on_ports(1), 2, 10, "1-5");
    cfg.port(0).has_state = 1;
    cfg.port(0).state = 0;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // The tuple write, the state write and the closing LLDP write all happen.
    EXPECT_EQ(writes(r), (Lines{vlan_write("eth0", {0, 2, 10, "1-5"}), "kvd_eth_setPortState(0, 0) = 0",
                                "kvd_lldpd_setEnable(0) = 0"}));
    EXPECT_EQ(lines_of(r, {"apcfg_eth_set_eth_cfg"}),
              Lines{"D apcfg_eth_set_eth_cfg:# vlan is changed:[1], gateway AP:[" +
                    std::to_string(c.gateway) + "], DWPD mode:[" + std::to_string(c.logged_mode) +
                    "]. [eth]"});
    EXPECT_EQ(r.changed, 1u);
}

// Only a gateway in mode 1 skips the port. A non-gateway in mode 1, a gateway in mode 0 or 2, and
// a read with no mode are all applied normally.
INSTANTIATE_TEST_SUITE_P(Cases, VlanDwpdTest,
                         ::testing::Values(DwpdCase{"auto_but_not_gateway", 0, 1, 1},
                                           DwpdCase{"gateway_not_auto", 1, 0, 0},
                                           DwpdCase{"gateway_mode_2", 1, 2, 2},
                                           DwpdCase{"gateway_mode_not_reported", 1, std::nullopt, -1}),
                         [](const ::testing::TestParamInfo<DwpdCase> &p) {
                             return std::string(p.param.name);
                         });

} // namespace
