// A port's 802.1X role and options through the plug-in's entry: the
// role-only path, the option path in its order with the role written last,
// VLAN awareness and the guest VLAN, and failures of each write.
#include <ostream>
#include <string>
#include <vector>

#include "eth_harness.h"

namespace {

using ethtest::ApplyResult;

// The 802.1X calls made after the port's snapshot (whose last read is the
// guest VLAN id), so the snapshot's own reads are left out.
std::vector<std::string> dot1x_calls(const ApplyResult &r)
{
    // The loop keeps overwriting start, so it ends just past the last guest VID read; with no such
    // read the whole trace is scanned.
    std::size_t start = 0;
    for (std::size_t i = 0; i < r.calls.size(); ++i)
        if (r.calls[i].fn == "kvd_eth1x_pgetGuestVID")
            start = i + 1;
    std::vector<std::string> out;
    for (std::size_t i = start; i < r.calls.size(); ++i)
        if (r.calls[i].fn.starts_with("kvd_eth1x_"))
            out.push_back(kvdsim::format_call(r.calls[i]));
    return out;
}

// Unlike dot1x_calls, scans the whole trace and keeps only the 802.1X calls the simulator classes
// as writes.
std::vector<std::string> dot1x_writes(const ApplyResult &r)
{
    std::vector<std::string> out;
    for (const kvdsim::Call &c : r.calls)
        if (c.fn.starts_with("kvd_eth1x_") && kvdsim::is_write(c.fn))
            out.push_back(kvdsim::format_call(c));
    return out;
}

class Dot1xRoleTest : public ethtest::EthTest {
protected:
    void SetUp() override
    {
        // prof stays pointed at this profile so each test can fill in the fields it needs; port 0
        // uses it through id 7.
        prof = &cfg.profile(0, 7);
        cfg.port(0, 7);
    }

    // Port 0's simulated 802.1X state: set before an apply to seed the snapshot, read after it to
    // see what was written.
    kvdsim::Dot1x &eth0() { return sim.state().ports[0].dot1x; }

    void set_role(int role)
    {
        // Without has_auth_role the driver runs no 802.1X step at all, as the NoRole test shows.
        prof->has_auth_role = 1;
        prof->auth_role = role;
    }

    // Every option the option path knows, so the role-only path can show
    // that it leaves them alone.
    void all_options()
    {
        prof->has_authenticator = 1;
        prof->authenticator.has_mac_bypass = 1;
        prof->authenticator.mac_bypass = 1;
        prof->authenticator.has_auth_proxy = 1;
        prof->authenticator.auth_proxy = 1;
        prof->authenticator.auth_profile_id = cfg.str("radius-a");
        prof->has_dvlan = 1;
        prof->dvlan = 1;
        prof->has_guest_vid = 1;
        prof->guest_vid = 55;
    }

    // Points into cfg's profile table; set in SetUp.
    EthProfile *prof = nullptr;
};

TEST_F(Dot1xRoleTest, RoleOnlyPathSwitchesVlanAwarenessOffThenSetsRole)
{
    eth0().role = 3;
    eth0().vlan_aware = 1;
    // Role 1 takes the role-only path: awareness is forced off with psetVLANAware, then the role
    // is written, while every option from all_options is ignored.
    set_role(1);
    all_options();

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(dot1x_calls(r), (std::vector<std::string>{
                                  R"(kvd_eth1x_psetVLANAware("eth0", 0, 0) = 0)",
                                  R"(kvd_eth1x_setRole("eth0", 1) = 0)",
                              }));
    EXPECT_EQ(eth0().role, 1);
    EXPECT_EQ(eth0().vlan_aware, 0);
    // Options and servers are not the role-only path's business.
    EXPECT_EQ(eth0().mac_bypass, 0);
    EXPECT_EQ(eth0().profile_id, 0);
    EXPECT_EQ(eth0().guest_vid, 0);
    EXPECT_EQ(eth0().auth_servers[0], kvdsim::Server{});
}

TEST_F(Dot1xRoleTest, RoleOnlyPathSwitchesAwarenessOffEvenWhenAlreadyOff)
{
    eth0().role = 2;
    // The awareness write is not compared with the current state on this path; it is made even
    // though vlan_aware is already 0.
    set_role(0);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dot1x_calls(r), (std::vector<std::string>{
                                  R"(kvd_eth1x_psetVLANAware("eth0", 0, 0) = 0)",
                                  R"(kvd_eth1x_setRole("eth0", 0) = 0)",
                              }));
}

TEST_F(Dot1xRoleTest, NegativeRoleTakesTheRoleOnlyPath)
{
    // In these tests roles -1, 0 and 1 take the role-only path, and 2, 3, 4, 7 and 9 take the
    // option path.
    set_role(-1);
    all_options();

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dot1x_calls(r), (std::vector<std::string>{
                                  R"(kvd_eth1x_psetVLANAware("eth0", 0, 0) = 0)",
                                  R"(kvd_eth1x_setRole("eth0", -1) = 0)",
                              }));
}

TEST_F(Dot1xRoleTest, RoleOnlyPathWithTheSameRoleMakesNoCall)
{
    eth0().role = 1;
    eth0().vlan_aware = 1;
    set_role(1);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 0u);
    // An equal role ends the step before anything is written, including the awareness write, so
    // vlan_aware keeps its 1 and changed stays 0.
    EXPECT_TRUE(dot1x_calls(r).empty());
    EXPECT_EQ(eth0().vlan_aware, 1);
}

TEST_F(Dot1xRoleTest, NoRoleLeavesEveryDot1xSettingAndServerAlone)
{
    all_options();
    eth0().auth_servers[2] = {"10.1.1.1", 1812, "x"};

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(dot1x_calls(r).empty());
    // The server in slot 2 survives because no 802.1X call is made without a role.
    EXPECT_EQ(eth0().auth_servers[2].addr, "10.1.1.1");
}

TEST_F(Dot1xRoleTest, OptionPathWritesOptionsThenServersThenRoleLast)
{
    eth0().role = 2;
    set_role(3);
    all_options();

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    const std::string secret = ETH_PROXY_SECRET;
    EXPECT_EQ(dot1x_calls(r), (std::vector<std::string>{
                                  R"(kvd_eth1x_isMacBypassEnabled("eth0") = 0)",
                                  R"(kvd_eth1x_setMacBypass("eth0", 1) = 0)",
                                  R"(kvd_eth1x_psetProfileID("eth0", 7, 0) = 0)",
                                  R"(kvd_eth1x_setVLANAware("eth0", 1) = 0)",
                                  R"(kvd_eth1x_setGuestVID("eth0", 55) = 0)",
                                  R"(kvd_eth1x_pgetAAA("eth0") = 0)",
                                  R"(kvd_eth1x_setAAA("eth0", ["127.0.0.1", "", ""], [1812, 0, 0], [")" +
                                      secret + R"(", "", ""], ["", "", ""], [0, 0, 0], ["", "", ""]) = 0)",
                                  R"(kvd_eth1x_setRole("eth0", 3) = 0)",
                              }));
    EXPECT_EQ(eth0().role, 3);
    EXPECT_EQ(eth0().mac_bypass, 1);
    EXPECT_EQ(eth0().profile_id, 7);
    EXPECT_EQ(eth0().vlan_aware, 1);
    EXPECT_EQ(eth0().guest_vid, 55);

    // Applied again, everything compares equal.
    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.changed, 0u);
    EXPECT_TRUE(dot1x_writes(again).empty());
    EXPECT_EQ(dot1x_calls(again), (std::vector<std::string>{
                                      R"(kvd_eth1x_isMacBypassEnabled("eth0") = 1)",
                                      R"(kvd_eth1x_pgetAAA("eth0") = 0)",
                                  }));
}

TEST_F(Dot1xRoleTest, ProfileIdIsTheEthernetProfilesOwnId)
{
    // A second profile, at index 3 with id 42; port 0 is pointed at it. The written id is 42, not
    // the index 3.
    cfg.profile(3, 42);
    cfg.port(0, 42);
    cfg.root().eth_profiles[3].has_auth_role = 1;
    cfg.root().eth_profiles[3].auth_role = 3;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth1x_psetProfileID"),
              (std::vector<std::string>{R"(kvd_eth1x_psetProfileID("eth0", 42, 0) = 0)"}));
    EXPECT_EQ(eth0().profile_id, 42);
}

TEST_F(Dot1xRoleTest, MacBypassIsComparedWithAFreshRead)
{
    set_role(3);
    prof->has_authenticator = 1;
    prof->authenticator.has_mac_bypass = 1;
    prof->authenticator.mac_bypass = 1;
    // The snapshot (first read) says off; the read at the comparison says on.
    sim.add_fault({"kvd_eth1x_isMacBypassEnabled", 2, 1});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth1x_isMacBypassEnabled").size(), 2u);
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_setMacBypass").empty());
}

TEST_F(Dot1xRoleTest, MacBypassNeedsTheAuthenticator)
{
    set_role(3);
    prof->authenticator.has_mac_bypass = 1;
    prof->authenticator.mac_bypass = 1;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // Without has_authenticator the MAC bypass fields are never looked at, so nothing beyond the
    // snapshot's read is called.
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth1x_isMacBypassEnabled").size(), 1u); // the snapshot's
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_setMacBypass").empty());
    EXPECT_EQ(eth0().mac_bypass, 0);
}

// Expected awareness writes and final state for a role and DVLAN setting; the profile in every
// case carries guest VID 30.
struct AwareCase {
    const char *name;
    int role;
    bool has_dvlan;
    bool dvlan;
    int current_aware;
    std::vector<std::string> aware_writes;
    int aware_after;
    bool guest_written; // the profile always carries guest VID 30
};

void PrintTo(const AwareCase &c, std::ostream *os) { *os << c.name; }

class VlanAwarenessTest : public Dot1xRoleTest, public ::testing::WithParamInterface<AwareCase> {};

TEST_P(VlanAwarenessTest, AwarenessAndGuestVlan)
{
    const AwareCase &c = GetParam();
    set_role(c.role);
    prof->has_dvlan = c.has_dvlan;
    prof->dvlan = c.dvlan;
    prof->has_guest_vid = 1;
    prof->guest_vid = 30;
    eth0().vlan_aware = c.current_aware;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth1x_setVLANAware"), c.aware_writes);
    // The option path writes awareness with setVLANAware; psetVLANAware appears only on the
    // role-only path.
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_psetVLANAware").empty());
    EXPECT_EQ(eth0().vlan_aware, c.aware_after);
    if (c.guest_written) {
        EXPECT_EQ(ethtest::calls_of(r, "kvd_eth1x_setGuestVID"),
                  (std::vector<std::string>{R"(kvd_eth1x_setGuestVID("eth0", 30) = 0)"}));
        EXPECT_EQ(eth0().guest_vid, 30);
    } else {
        EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_setGuestVID").empty());
        EXPECT_EQ(eth0().guest_vid, 0);
    }
}

const std::string kAwareOff = R"(kvd_eth1x_setVLANAware("eth0", 0) = 0)";
const std::string kAwareOn = R"(kvd_eth1x_setVLANAware("eth0", 1) = 0)";

// On role 2 a missing DVLAN counts as off, so awareness is switched off. On roles 3, 4 and 7 a
// missing DVLAN leaves it alone, and only a present DVLAN set to 0 turns it off. In every case the
// guest VID is written only when DVLAN is present and on, even when awareness needs no write.
INSTANTIATE_TEST_SUITE_P(
    Roles, VlanAwarenessTest,
    ::testing::Values(AwareCase{"Role2NoDvlanAwareOn", 2, false, false, 1, {kAwareOff}, 0, false},
                      AwareCase{"Role2NoDvlanAwareOff", 2, false, false, 0, {}, 0, false},
                      AwareCase{"Role2DvlanOn", 2, true, true, 0, {kAwareOn}, 1, true},
                      AwareCase{"Role3NoDvlanAwareOn", 3, false, false, 1, {}, 1, false},
                      AwareCase{"Role3DvlanOffAwareOn", 3, true, false, 1, {kAwareOff}, 0, false},
                      AwareCase{"Role3DvlanOnAlreadyOn", 3, true, true, 1, {}, 1, true},
                      AwareCase{"Role4NoDvlanAwareOn", 4, false, false, 1, {}, 1, false},
                      AwareCase{"Role4DvlanOn", 4, true, true, 0, {kAwareOn}, 1, true},
                      AwareCase{"Role7NoDvlanAwareOn", 7, false, false, 1, {}, 1, false},
                      AwareCase{"Role7DvlanOn", 7, true, true, 0, {kAwareOn}, 1, true}),
    [](const ::testing::TestParamInfo<AwareCase> &i) { return std::string(i.param.name); });

TEST_F(Dot1xRoleTest, RoleAboveFourTakesTheOptionPathWithRoleLast)
{
    eth0().role = 3;
    set_role(9);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // With no options, the option path still writes the profile id and reads AAA, but writes no
    // AAA; the role comes last.
    EXPECT_EQ(dot1x_calls(r), (std::vector<std::string>{
                                  R"(kvd_eth1x_psetProfileID("eth0", 7, 0) = 0)",
                                  R"(kvd_eth1x_pgetAAA("eth0") = 0)",
                                  R"(kvd_eth1x_setRole("eth0", 9) = 0)",
                              }));
}

// One failing write: role_before is the port's current role, role the configured one, fn the
// function whose first call returns -5, and line the one warning expected.
struct FailCase {
    const char *name;
    int role_before;
    int role;
    const char *fn;
    std::string line;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class Dot1xWriteFailureTest : public Dot1xRoleTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(Dot1xWriteFailureTest, EndsTheRunWithMinusTwoAndLeavesTheRole)
{
    const FailCase &c = GetParam();
    all_options();
    // The profile name is cleared too, because a name that is not found would end the run with -1
    // in the server step instead of at fn.
    prof->authenticator.has_auth_proxy = 0; // no servers: the setAAA is not the point
    prof->authenticator.auth_profile_id = nullptr;
    set_role(c.role);
    eth0().role = c.role_before;
    // Port 1 also has the profile, so the test can show the run stops before reaching it.
    cfg.port(1, 7); // a later port that must not be visited
    sim.add_fault({c.fn, 1, -5});

    const ApplyResult r = apply();

    // A failed 802.1X write ends the whole call with -2, with no later port and no closing LLDP
    // step.
    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn), (std::vector<std::string>{c.line}));
    EXPECT_EQ(eth0().role, c.role_before);
    EXPECT_EQ(sim.state().ports[1].dot1x, kvdsim::Dot1x{});
    for (const kvdsim::Call &call : r.calls) {
        if (call.fn.starts_with("kvd_eth1x_")) {
            EXPECT_NE(call.args.at(0).s, "eth1") << kvdsim::format_call(call);
        }
    }
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_lldpd_setEnable").empty()); // closing step not run
}

// Each warning names the value that failed to be written. The role-only awareness write and the
// option path's role write give only the interface, while the role-only role write adds role:[1].
INSTANTIATE_TEST_SUITE_P(
    Writes, Dot1xWriteFailureTest,
    ::testing::Values(FailCase{"RoleOnlyAwareness", 3, 1, "kvd_eth1x_psetVLANAware",
                               "E apcfg_eth_set_eth_cfg:# ret:[-5]/[error -5] ifname:[eth0]"},
                      FailCase{"RoleOnlyRole", 3, 1, "kvd_eth1x_setRole",
                               "E apcfg_eth_set_eth_cfg:# ret:[-5]/[error -5] ifname:[eth0], role:[1]"},
                      FailCase{"MacBypass", 2, 3, "kvd_eth1x_setMacBypass",
                               "E apcfg_eth_set_eth_cfg:# ret:[-5]/[error -5] ifname:[eth0], enable:[1]"},
                      FailCase{"ProfileId", 2, 3, "kvd_eth1x_psetProfileID",
                               "E apcfg_eth_set_eth_cfg:# ret:[-5]/[error -5] ifname:[eth0], id:[7]"},
                      FailCase{"VlanAware", 2, 3, "kvd_eth1x_setVLANAware",
                               "E apcfg_eth_set_eth_cfg:# ret:[-5]/[error -5] ifname:[eth0], enable:[1]"},
                      FailCase{"GuestVid", 2, 3, "kvd_eth1x_setGuestVID",
                               "E apcfg_eth_set_eth_cfg:# ret:[-5]/[error -5] ifname:[eth0], vid:[55]"},
                      FailCase{"OptionPathRole", 2, 3, "kvd_eth1x_setRole",
                               "E apcfg_eth_set_eth_cfg:# ret:[-5]/[error -5] ifname:[eth0]"}),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

TEST_F(Dot1xRoleTest, AwarenessOffOnRole2FailsWithTheValueZero)
{
    eth0().role = 2;
    eth0().vlan_aware = 1;
    set_role(2);
    // Role 2 with no DVLAN switches awareness off; this first write fails, and the log shows
    // enable:[0].
    sim.add_fault({"kvd_eth1x_setVLANAware", 1, -5});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn),
              (std::vector<std::string>{
                  "E apcfg_eth_set_eth_cfg:# ret:[-5]/[error -5] ifname:[eth0], enable:[0]"}));
    EXPECT_EQ(eth0().vlan_aware, 1);
}

TEST_F(Dot1xRoleTest, FailingServerStepLeavesTheOldRole)
{
    eth0().role = 2;
    set_role(3);
    all_options();
    // auth_proxy off makes the server step look up "radius-a", which does not exist, so the call
    // returns -1 rather than the -2 of a failed write.
    prof->authenticator.auth_proxy = 0; // now an AAA profile that does not exist

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -1);
    // The options before the servers are in; the role is not.
    EXPECT_EQ(eth0().mac_bypass, 1);
    EXPECT_EQ(eth0().guest_vid, 55);
    EXPECT_EQ(eth0().role, 2);
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_setRole").empty());
    EXPECT_EQ(r.changed, 1u); // the options written before stay counted
}

} // namespace
