// A port's 802.1X supplicant credentials through the plug-in's entry: both
// from the base MAC address, the configured strings, or empty; a base MAC
// text that is not one; failures, with the password never in the log.
#include <ostream>
#include <string>
#include <vector>

#include "eth_harness.h"

namespace {

using ethtest::ApplyResult;

// Formats, in call order, the calls to any function with EAP in its name plus the base-MAC read;
// all other calls of the apply are dropped.
std::vector<std::string> eap_calls(const ApplyResult &r)
{
    std::vector<std::string> out;
    for (const kvdsim::Call &c : r.calls)
        if (c.fn.find("EAP") != std::string::npos || c.fn == "kvd_bsp_getMACBase")
            out.push_back(kvdsim::format_call(c));
    return out;
}

class SupplicantTest : public ethtest::EthTest {
protected:
    // Only the configured port, so a completed run logs nothing about others.
    void SetUp() override
    {
        // One port tied to profile id 7, whose role-supplicant key is present. The port starts
        // with old credentials, so both a write and the absence of one can be seen.
        sim.state() = kvdsim::ApState::factory(1);
        prof = &cfg.profile(0, 7);
        cfg.port(0, 7);
        prof->has_role_supplicant = 1;
        eth0().eap_identity = "old-id";
        eth0().eap_password = "old-pw";
    }

    kvdsim::Dot1x &eth0() { return sim.state().ports[0].dot1x; }
    RoleSupplicant &sup() { return prof->role_supplicant; }

    // Sets the supplicant mode together with its presence flag.
    void mode(int m)
    {
        sup().has_mode = 1;
        sup().mode = m;
    }

    // Points into cfg's profile; it is set in SetUp and null before that.
    EthProfile *prof = nullptr;
};

TEST_F(SupplicantTest, Mode0UsesTheBaseMacAsTwelveLowercaseDigits)
{
    // Upper case with colons; the written identity drops the colons and lowers the letters.
    sim.state().base_mac = "00:1A:2B:3C:4D:5E";
    mode(0);
    // Mode 0 takes both credentials from the base MAC, so these configured strings must not
    // appear.
    sup().user = cfg.str("ignored-user");
    sup().password = cfg.str("ignored-pw");

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(r.restart_flags, 0u);
    // The base MAC is read once for the identity and once for the password, and each credential is
    // read before it is written.
    EXPECT_EQ(eap_calls(r), (std::vector<std::string>{
                                "kvd_bsp_getMACBase(256) = 0",
                                R"(kvd_eth1x_pgetEAPIdentity("eth0", 256) = 0)",
                                R"(kvd_eth1x_psetEAPIdentity("eth0", "001a2b3c4d5e") = 0)",
                                "kvd_bsp_getMACBase(256) = 0",
                                R"(kvd_eth1x_pgetEAPPassword("eth0", 256) = 0)",
                                R"(kvd_eth1x_psetEAPPassword("eth0", "001a2b3c4d5e") = 0)",
                            }));
    EXPECT_EQ(eth0().eap_identity, "001a2b3c4d5e");
    EXPECT_EQ(eth0().eap_password, "001a2b3c4d5e");

    // On the second run both credentials already match, so only the reads happen and changed is 0.
    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.changed, 0u);
    EXPECT_EQ(eap_calls(again), (std::vector<std::string>{
                                    "kvd_bsp_getMACBase(256) = 0",
                                    R"(kvd_eth1x_pgetEAPIdentity("eth0", 256) = 0)",
                                    "kvd_bsp_getMACBase(256) = 0",
                                    R"(kvd_eth1x_pgetEAPPassword("eth0", 256) = 0)",
                                }));
}

struct ModeCase {
    const char *name;
    bool has_mode;
    int mode;
    const char *user; // null: absent
    const char *password;
    // The platform's identity and password after the first run.
    std::string identity_after;
    std::string password_after;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class SupplicantModeTest : public SupplicantTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SupplicantModeTest, CredentialsFollowTheModeAndStayOnTheNextRun)
{
    const ModeCase &c = GetParam();
    sup().has_mode = c.has_mode;
    sup().mode = c.mode;
    sup().user = c.user ? cfg.str(c.user) : nullptr;
    sup().password = c.password ? cfg.str(c.password) : nullptr;

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(eth0().eap_identity, c.identity_after);
    EXPECT_EQ(eth0().eap_password, c.password_after);
    // Modes other than 0 never read the base MAC.
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_bsp_getMACBase").empty());
    EXPECT_TRUE(ethtest::log_lines(r, agent::Level::Warn).empty());

    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.changed, 0u);
    // The second run only reads the two credentials.
    EXPECT_EQ(eap_calls(again), (std::vector<std::string>{
                                    R"(kvd_eth1x_pgetEAPIdentity("eth0", 256) = 0)",
                                    R"(kvd_eth1x_pgetEAPPassword("eth0", 256) = 0)",
                                }));
}

// Longer than 255 characters, so Mode1CutTo255 shows the identity cut to its first 255.
const std::string k300(300, 'u');

// A missing string is written as empty. With no mode, or with mode 2, both credentials are cleared
// even though strings are configured.
INSTANTIATE_TEST_SUITE_P(
    Modes, SupplicantModeTest,
    ::testing::Values(ModeCase{"Mode1Strings", true, 1, "alice", "s3cret", "alice", "s3cret"},
                      ModeCase{"Mode1NoUser", true, 1, nullptr, "s3cret", "", "s3cret"},
                      ModeCase{"Mode1NoStrings", true, 1, nullptr, nullptr, "", ""},
                      ModeCase{"Mode1CutTo255", true, 1, k300.c_str(), "pw", k300.substr(0, 255), "pw"},
                      ModeCase{"NoMode", false, 1, "alice", "s3cret", "", ""},
                      ModeCase{"Mode2", true, 2, "alice", "s3cret", "", ""}),
    [](const ::testing::TestParamInfo<ModeCase> &i) { return std::string(i.param.name); });

TEST_F(SupplicantTest, NoRoleSupplicantLeavesTheCredentialsAlone)
{
    // Without the role-supplicant key the mode and user are ignored, and no EAP or base-MAC call
    // happens.
    prof->has_role_supplicant = 0;
    mode(1);
    sup().user = cfg.str("alice");

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(eap_calls(r).empty());
    EXPECT_EQ(eth0().eap_identity, "old-id");
}

TEST_F(SupplicantTest, InvalidBaseMacIsRefused)
{
    // Text that is not a MAC, one with only five octets, an empty string, and one with a negative
    // octet; each is refused.
    for (const char *mac : {"garbage", "00:11:22:33:44", "", "-1:22:33:44:55:66"}) {
        SCOPED_TRACE(mac);
        sim.state().base_mac = mac;
        mode(0);

        const ApplyResult r = apply();

        // 29 ends the run. Only the base MAC is read, and neither credential is read or written.
        EXPECT_EQ(r.status, 29);
        EXPECT_EQ(r.changed, 0u);
        EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn),
                  (std::vector<std::string>{"E eth_role_supplicant_str_hdlr:# Invalid base MAC address:[" +
                                            std::string(mac) + "], ifname:[eth0]. [input]"}));
        EXPECT_EQ(eap_calls(r), (std::vector<std::string>{"kvd_bsp_getMACBase(256) = 0"}));
        EXPECT_EQ(eth0().eap_identity, "old-id");
    }
}

struct SupFailCase {
    const char *name;
    int mode;
    const char *fn;
    std::string line;
};

void PrintTo(const SupFailCase &c, std::ostream *os) { *os << c.name; }

class SupplicantFailureTest : public SupplicantTest, public ::testing::WithParamInterface<SupFailCase> {};

TEST_P(SupplicantFailureTest, EndsTheRunWith29AndNeverLogsThePassword)
{
    const SupFailCase &c = GetParam();
    mode(c.mode);
    sup().user = cfg.str("alice");
    sup().password = cfg.str("hunter2");
    // The named call fails with -5 on its first use.
    sim.add_fault({c.fn, 1, -5});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 29);
    EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn), (std::vector<std::string>{c.line}));
    // Every log line at every level is searched, not only warnings and errors.
    for (const agent::LogLine &l : r.log)
        EXPECT_EQ(l.text.find("hunter2"), std::string::npos) << l.text;
    // A failing handler ends the port before its VLAN and 802.1X steps.
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_lan_getWanDetectMode").empty());
}

// A failed password write logs the string as asterisks in both modes, a failed identity write logs
// the user plainly, and failed reads log no string.
INSTANTIATE_TEST_SUITE_P(
    Calls, SupplicantFailureTest,
    ::testing::Values(
        SupFailCase{"PasswordSetterMasked", 1, "kvd_eth1x_psetEAPPassword",
                    "E eth_role_supplicant_str_hdlr:# ret:[-5]/[error -5] ifname:[eth0], string: [******]"},
        SupFailCase{"MacPasswordSetterMasked", 0, "kvd_eth1x_psetEAPPassword",
                    "E eth_role_supplicant_str_hdlr:# ret:[-5]/[error -5] ifname:[eth0], string: [******]"},
        SupFailCase{"IdentitySetter", 1, "kvd_eth1x_psetEAPIdentity",
                    "E eth_role_supplicant_str_hdlr:# ret:[-5]/[error -5] ifname:[eth0], string: [alice]"},
        SupFailCase{"IdentityGetter", 1, "kvd_eth1x_pgetEAPIdentity",
                    "E eth_role_supplicant_str_hdlr:# ret:[-5]/[error -5] ifname:[eth0]"},
        SupFailCase{"PasswordGetter", 1, "kvd_eth1x_pgetEAPPassword",
                    "E eth_role_supplicant_str_hdlr:# ret:[-5]/[error -5] ifname:[eth0]"},
        SupFailCase{"BaseMac", 0, "kvd_bsp_getMACBase",
                    "E eth_role_supplicant_str_hdlr:# ret:[-5]/[error -5] ifname:[eth0]"}),
    [](const ::testing::TestParamInfo<SupFailCase> &i) { return std::string(i.param.name); });

} // namespace
