// A port's NAS identifier through the plug-in's entry: the type, the text
// in both modes, refused values, and the delimiter step at the end of the
// port.
#include <ostream>
#include <string>
#include <vector>

#include "eth_harness.h"

namespace {

using ethtest::ApplyResult;

// Matches every call whose name contains "NASID", which takes in the type, text and delimiter
// reads and writes, plus the base-MAC read. Checks that `nas_calls` is empty therefore also prove
// that no delimiter call was made.
bool is_nas_call(const std::string &fn)
{
    return fn.find("NASID") != std::string::npos || fn == "kvd_bsp_getMACBase";
}

// Keeps the matching calls in the order they were recorded, formatted as text. Tests can then
// compare the exact sequence, return codes included.
std::vector<std::string> nas_calls(const ApplyResult &r)
{
    std::vector<std::string> out;
    for (const kvdsim::Call &c : r.calls)
        if (is_nas_call(c.fn))
            out.push_back(kvdsim::format_call(c));
    return out;
}

// `substr(2)` skips the level letter and space, such as "D " or "E ", so `op` is matched against
// the handler name at the start of the text. A line shorter than two characters would make
// `substr` throw `std::out_of_range`.
std::vector<std::string> lines_of(const ApplyResult &r, std::string_view op)
{
    std::vector<std::string> out;
    for (const std::string &l : ethtest::log_lines(r))
        if (l.substr(2).starts_with(op))
            out.push_back(l);
    return out;
}

class NasIdTest : public ethtest::EthTest {
protected:
    // An AP with only the ports the test configures, so a completed run
    // logs nothing about ports without a profile.
    void SetUp() override
    {
        // Port 0 is bound to profile 7 by passing the same second argument to `profile` and
        // `port`.
        ports(1);
        prof = &cfg.profile(0, 7);
        cfg.port(0, 7);
    }

    // Replaces the whole simulated AP state with a fresh factory state of `n` ports. Any earlier
    // edits made through `eth0()` are lost, so tests call this before seeding the platform.
    void ports(int n) { sim.state() = kvdsim::ApState::factory(n); }

    // The platform-side 802.1X state of port 0. Tests seed it before `apply()` and read it
    // afterwards.
    kvdsim::Dot1x &eth0() { return sim.state().ports[0].dot1x; }

    // Sets the presence flag as well as the value. Without the flag the plug-in treats the type as
    // absent and makes no NAS ID call at all, as `NoTypeLeavesTypeAndTextAlone` shows.
    void nas_type(int type)
    {
        prof->has_nas_id_type = 1;
        prof->nas_id_type = type;
    }

    // The presence flag lets a value of 0 count as a real setting (see
    // `DelimiterZeroOverOneIsWritten`).
    void delimiter(int value)
    {
        prof->has_nas_id_delimiter = 1;
        prof->nas_id_delimiter = value;
    }

    EthProfile *prof = nullptr;
};

// Config type 0 becomes platform type 2, and the text written is the base MAC address. The calls
// go in this order: read type, write type, read text, read base MAC, write text.
TEST_F(NasIdTest, Type0UsesTheBaseMacAddressText)
{
    nas_type(0);
    // Set only to show that type 0 ignores the user-defined text.
    prof->user_defined_nas_id = cfg.str("ignored");

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    // `changed` is 1 although both the type and the text were written.
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(nas_calls(r), (std::vector<std::string>{
                                R"(kvd_eth1x_pgetNASIDType("eth0") = 0)",
                                R"(kvd_eth1x_setNASIDType("eth0", 2) = 0)",
                                R"(kvd_eth1x_pgetNASID("eth0", 256) = 0)",
                                R"(kvd_bsp_getMACBase(18) = 0)",
                                R"(kvd_eth1x_setNASID("eth0", "00:11:22:33:44:55") = 0)",
                            }));
    // The old NAS ID is empty because the factory state holds no text.
    EXPECT_EQ(lines_of(r, "eth_user_defined_nas_id_hdlr"),
              (std::vector<std::string>{"D eth_user_defined_nas_id_hdlr:# Nas id type:[2], nas "
                                        "id:[00:11:22:33:44:55], old nas id:[]. [eth]"}));
    EXPECT_EQ(eth0().nas_id_type, 2);
    EXPECT_EQ(eth0().nas_id, "00:11:22:33:44:55");

    // On an unchanged second run every read still happens, including the base-MAC read needed to
    // build the wanted text. No write is made.
    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.changed, 0u);
    EXPECT_EQ(nas_calls(again), (std::vector<std::string>{
                                    R"(kvd_eth1x_pgetNASIDType("eth0") = 0)",
                                    R"(kvd_eth1x_pgetNASID("eth0", 256) = 0)",
                                    R"(kvd_bsp_getMACBase(18) = 0)",
                                }));
}

// `nas_id` is the text expected on the platform. `warned` says whether the empty-text warning must
// be logged.
struct TextCase {
    const char *name;
    const char *text; // null: absent
    std::string nas_id;
    bool warned;
};

// Lets GoogleTest print the case name instead of the raw bytes of the struct.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class UserDefinedTextTest : public NasIdTest, public ::testing::WithParamInterface<TextCase> {};

// Config type 1 becomes platform type 0. The platform is seeded with type 2 and another text, so
// both must be written, and the base MAC is never read.
TEST_P(UserDefinedTextTest, Type1WritesTheTextAndNothingOnTheNextRun)
{
    const TextCase &c = GetParam();
    nas_type(1);
    prof->user_defined_nas_id = c.text ? cfg.str(c.text) : nullptr;
    eth0().nas_id_type = 2;
    eth0().nas_id = "old-nas-id";

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(eth0().nas_id_type, 0);
    EXPECT_EQ(eth0().nas_id, c.nas_id);
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth1x_setNASID"),
              (std::vector<std::string>{R"(kvd_eth1x_setNASID("eth0", ")" + c.nas_id + R"(") = 0)"}));
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_bsp_getMACBase").empty());
    std::vector<std::string> warnings;
    // Both the Absent and Empty cases write "" and log this warning. The `type:[0]` in it is the
    // platform type.
    if (c.warned)
        warnings.push_back("W eth_user_defined_nas_id_hdlr:# User define nas id is empty. type:[0]. [eth]");
    // The Warn filter also returns E lines, as later tests in this file expect.
    EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn), warnings);

    // Even an empty text compares equal on the next run, so nothing is written.
    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.changed, 0u);
    EXPECT_TRUE(ethtest::calls_of(again, "kvd_eth1x_setNASID").empty());
    EXPECT_TRUE(ethtest::calls_of(again, "kvd_eth1x_setNASIDType").empty());
}

// The string lives at namespace scope so the pointer from `c_str()` in `CutTo79` stays valid for
// every run. 100 'n' characters are cut to the first 79.
const std::string k100(100, 'n');

INSTANTIATE_TEST_SUITE_P(Texts, UserDefinedTextTest,
                         ::testing::Values(TextCase{"Given", "corp-ap-1", "corp-ap-1", false},
                                           TextCase{"CutTo79", k100.c_str(), k100.substr(0, 79), false},
                                           TextCase{"Absent", nullptr, "", true},
                                           TextCase{"Empty", "", "", true}),
                         [](const ::testing::TestParamInfo<TextCase> &i) {
                             return std::string(i.param.name);
                         });

// The factory type already equals platform type 0, the value for config type 1. So `setNASIDType`
// is skipped and only the text is written.
TEST_F(NasIdTest, RightTypeWithOtherTextWritesOnlyTheText)
{
    nas_type(1);
    prof->user_defined_nas_id = cfg.str("new");
    eth0().nas_id = "old";

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(nas_calls(r), (std::vector<std::string>{
                                R"(kvd_eth1x_pgetNASIDType("eth0") = 0)",
                                R"(kvd_eth1x_pgetNASID("eth0", 256) = 0)",
                                R"(kvd_eth1x_setNASID("eth0", "new") = 0)",
                            }));
    EXPECT_EQ(
        lines_of(r, "eth_user_defined_nas_id_hdlr"),
        (std::vector<std::string>{
            "D eth_user_defined_nas_id_hdlr:# Nas id type:[0], nas id:[new], old nas id:[old]. [eth]"}));
}

// The text is present but the type is not. Neither is written, and no NAS ID call is made.
TEST_F(NasIdTest, NoTypeLeavesTypeAndTextAlone)
{
    prof->user_defined_nas_id = cfg.str("corp");
    eth0().nas_id = "old";

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(nas_calls(r).empty());
    EXPECT_EQ(eth0().nas_id, "old");
}

// Each port takes its type from its own profile. Port 0's type 0 must not cause a base-MAC text on
// port 1.
TEST_F(NasIdTest, TypeOfAnotherPortDoesNotCarryOver)
{
    // Port 0 sets the base-MAC mode; port 1 asks for a user-defined text.
    ports(2);
    cfg.profile(1, 8);
    cfg.port(1, 8);
    nas_type(0);
    // Profile index 1 is edited through `cfg.root()` because the fixture's helpers only touch
    // `prof`.
    cfg.root().eth_profiles[1].has_nas_id_type = 1;
    cfg.root().eth_profiles[1].nas_id_type = 1;
    cfg.root().eth_profiles[1].user_defined_nas_id = cfg.str("port1");

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(eth0().nas_id, "00:11:22:33:44:55");
    EXPECT_EQ(sim.state().ports[1].dot1x.nas_id_type, 0);
    EXPECT_EQ(sim.state().ports[1].dot1x.nas_id, "port1");
}

// Types 2 and -1 are both refused before even the type read. The run ends with status 29, and the
// error line is tagged [input].
TEST_F(NasIdTest, InvalidTypeIsRefusedWithoutAPlatformCall)
{
    for (int type : {2, -1}) {
        SCOPED_TRACE(type);
        nas_type(type);
        prof->user_defined_nas_id = cfg.str("corp");

        const ApplyResult r = apply();

        EXPECT_EQ(r.status, 29);
        EXPECT_EQ(r.changed, 0u);
        EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn),
                  (std::vector<std::string>{"E eth_nas_id_type_hdlr:# Invalid nas id type:[" +
                                            std::to_string(type) + "], ifname:[eth0]. [input]"}));
        EXPECT_TRUE(nas_calls(r).empty());
    }
}

// `fn` is the call made to fail and `value` is what it returns. `status` and `lines` are the
// expected run status and the expected Warn-and-above log.
struct NasFailCase {
    const char *name;
    const char *fn;
    int value;
    int status;
    std::vector<std::string> lines;
};

void PrintTo(const NasFailCase &c, std::ostream *os) { *os << c.name; }

class NasIdFailureTest : public NasIdTest, public ::testing::WithParamInterface<NasFailCase> {};

// Port 1 shares profile 7, so whether the run stopped at port 0 can be seen from port 1's state.
TEST_P(NasIdFailureTest, PlatformFailureEndsTheRunWith29)
{
    const NasFailCase &c = GetParam();
    nas_type(0);
    ports(2);
    cfg.port(1, 7);
    sim.add_fault({c.fn, 1, c.value});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn), c.lines);
    // `ReadTextNotSet` ends with status 0, so the stop checks below apply only to the failing
    // cases.
    if (c.status != 0) {
        // The run stopped at port 0.
        EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_pgetRole").size() == 1u);
        EXPECT_EQ(sim.state().ports[1].dot1x, kvdsim::Dot1x{});
    }
}

// Test cases as a table, one or two lines to a case; the formatter would put
// each field on a line of its own.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Calls, NasIdFailureTest,
    ::testing::Values(
        NasFailCase{"ReadType", "kvd_eth1x_pgetNASIDType", -5, 29,
                    {"E eth_nas_id_type_hdlr:# ret:[-5]/[error -5] Call kvd_eth1x_pgetNASIDType. "
                     "ifname:[eth0]"}},
        NasFailCase{"WriteType", "kvd_eth1x_setNASIDType", -5, 29,
                    {"E eth_nas_id_type_hdlr:# ret:[-5]/[error -5] Call kvd_eth1x_setNASIDType error. "
                     "ifname:[eth0], type:[2]"}},
        NasFailCase{"ReadText", "kvd_eth1x_pgetNASID", -5, 29,
                    {"E eth_user_defined_nas_id_hdlr:# ret:[-5]/[error -5] ifname:[eth0]"}},
        // "Not set" is an answer for this read, not a failure.
        NasFailCase{"ReadTextNotSet", "kvd_eth1x_pgetNASID", KVD_NOT_SET, 0, {}},
        NasFailCase{"BaseMac", "kvd_bsp_getMACBase", -5, 29,
                    {"E eth_user_defined_nas_id_hdlr:# ret:[-5]/[error -5] ifname:[eth0]"}},
        NasFailCase{"WriteText", "kvd_eth1x_setNASID", -5, 29,
                    {"E eth_user_defined_nas_id_hdlr:# ret:[-5]/[error -5] Call kvd_eth1x_setNASID. "
                     "ifname:[eth0], nasId:[00:11:22:33:44:55]"}}),
    [](const ::testing::TestParamInfo<NasFailCase> &i) { return std::string(i.param.name); });
// clang-format on

// ---- the delimiter step -----------------------------------------------------

TEST_F(NasIdTest, DelimiterIsTheLastStepOfThePort)
{
    // A port-state write and LLDP are configured as well, to show that the delimiter read and
    // write come after the port state and the LLDP interface call.
    delimiter(1);
    cfg.port(0).has_state = 1;
    cfg.port(0).state = 0;
    cfg.lldp().has_enable = 1;
    cfg.lldp().enable = 1;

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(eth0().nas_id_delimiter, 1);
    std::vector<std::string> order;
    for (const kvdsim::Call &c : r.calls)
        if (c.fn == "kvd_eth_setPortState" || c.fn == "kvd_lldpd_psetIfname" ||
            c.fn.find("Delimiter") != std::string::npos)
            order.push_back(kvdsim::format_call(c));
    EXPECT_EQ(order, (std::vector<std::string>{
                         "kvd_eth_setPortState(0, 0) = 0",
                         R"(kvd_lldpd_psetIfname(1, "eth0", 0) = 0)",
                         R"(kvd_eth1x_pgetNASIDDelimiter("eth0") = 0)",
                         R"(kvd_eth1x_setNASIDDelimiter("eth0", 1) = 0)",
                     }));

    // The delimiter is read on every run, and written only when the platform value differs.
    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(ethtest::calls_of(again, "kvd_eth1x_pgetNASIDDelimiter").size(), 1u);
    EXPECT_TRUE(ethtest::calls_of(again, "kvd_eth1x_setNASIDDelimiter").empty());
}

// A configured 0 is written over a platform value of 1, because the presence flag, not the value,
// decides whether the delimiter is applied.
TEST_F(NasIdTest, DelimiterZeroOverOneIsWritten)
{
    delimiter(0);
    eth0().nas_id_delimiter = 1;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(eth0().nas_id_delimiter, 0);
}

// Only the NAS ID type is configured, and it does not pull in a delimiter read.
TEST_F(NasIdTest, NoDelimiterIsNeitherReadNorWritten)
{
    nas_type(1);
    prof->user_defined_nas_id = cfg.str("x");

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_pgetNASIDDelimiter").empty());
}

struct DelimFailCase {
    const char *name;
    const char *fn;
    std::string line;
};

void PrintTo(const DelimFailCase &c, std::ostream *os) { *os << c.name; }

class DelimiterFailureTest : public NasIdTest, public ::testing::WithParamInterface<DelimFailCase> {};

// A delimiter read or write that returns -5 ends the run with -2, not the platform code. Port 0's
// state is already applied, port 1 is untouched, and the LLDP enable call is never reached.
TEST_P(DelimiterFailureTest, EndsTheRunWithMinusTwoAfterThePortsOtherSettings)
{
    delimiter(1);
    cfg.port(0).has_state = 1;
    cfg.port(0).state = 0;
    ports(2);
    cfg.port(1, 7);
    sim.add_fault({GetParam().fn, 1, -5});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn), (std::vector<std::string>{GetParam().line}));
    EXPECT_EQ(sim.state().ports[0].state, 0); // applied before the delimiter
    EXPECT_EQ(eth0().nas_id_delimiter, 0);
    EXPECT_EQ(sim.state().ports[1].dot1x, kvdsim::Dot1x{});
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_lldpd_setEnable").empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, DelimiterFailureTest,
                         ::testing::Values(DelimFailCase{"Read", "kvd_eth1x_pgetNASIDDelimiter",
                                                         "E apcfg_eth_set_eth_cfg:# ret:[-5]/[error -5] Call "
                                                         "kvd_eth1x_pgetNASIDDelimiter error. ifname:[eth0]"},
                                           DelimFailCase{"Write", "kvd_eth1x_setNASIDDelimiter",
                                                         "E apcfg_eth_set_eth_cfg:# ret:[-5]/[error -5] Call "
                                                         "kvd_eth1x_setNASIDDelimiter error. ifname:[eth0]"}),
                         [](const ::testing::TestParamInfo<DelimFailCase> &i) {
                             return std::string(i.param.name);
                         });

// Delimiter 2 is refused with -1, unlike the 29 used for an invalid type. Because `nas_calls`
// matches the delimiter calls, an empty result shows that none was read or written.
TEST_F(NasIdTest, InvalidDelimiterIsRefusedWithoutReadOrWrite)
{
    delimiter(2);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn),
              (std::vector<std::string>{
                  "E apcfg_eth_set_eth_cfg:# Invalid nas id delimiter:[2], ifname:[eth0]. [input]"}));
    EXPECT_TRUE(nas_calls(r).empty());
}

} // namespace
