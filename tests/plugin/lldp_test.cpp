// LLDP: the per-port switch inside the port loop and the global settings
// after it, with the turn-offs that are made every time and never count as
// a change.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "eth_harness.h"

namespace kvdsim {
// Readable failure messages for the platform's LLDP settings.
void PrintTo(const Lldp &l, std::ostream *os)
{
    // Prints an absent value as "unset" so that a setting the platform does not report is not
    // mistaken for 0 in a failure message.
    const auto opt = [](const std::optional<int> &v) {
        return v ? std::to_string(*v) : std::string("unset");
    };
    *os << "{enabled " << l.enabled << ", interval " << opt(l.interval) << ", holdtime " << opt(l.holdtime)
        << ", mgmt " << opt(l.mgmt) << "}";
}
} // namespace kvdsim

namespace {

using ethtest::ApplyResult;
using ethtest::calls;
using ethtest::log_lines;
using ethtest::writes;
using kvdsim::Fault;
using Lines = std::vector<std::string>;

// Profile 0 and both ports carry this id, so both ports use that profile; the value only has to
// match between the profile and port calls.
constexpr int kProfileId = 7;

// Keeps only the recorded calls whose name starts with "kvd_lldpd_", in their original order, so
// the expectations below ignore the apply's other platform calls.
Lines lldp_calls(const ApplyResult &r)
{
    Lines out;
    for (const std::string &c : calls(r))
        if (c.rfind("kvd_lldpd_", 0) == 0)
            out.push_back(c);
    return out;
}

// Builds the recorded line of a per-port switch: ifname_set(1, 0) gives kvd_lldpd_psetIfname(1,
// "eth0", 0) = 0; ret stays 0 except where the call is made to fail.
std::string ifname_set(int value, int port, int ret = 0)
{
    return "kvd_lldpd_psetIfname(" + std::to_string(value) + ", \"eth" + std::to_string(port) +
           "\", 0) = " + std::to_string(ret);
}

// Two ports on an empty profile, DNS cache already on: LLDP is the only
// thing with anything to do.
class LldpTest : public ethtest::EthTest {
protected:
    void SetUp() override
    {
        // The ports are resized before the loop so that it marks exactly the two ports configured
        // below.
        sim.state().ports.resize(2);
        for (kvdsim::Port &p : sim.state().ports)
            p.dnscache = 1;
        cfg.profile(0, kProfileId);
        cfg.port(0, kProfileId);
        cfg.port(1, kProfileId);
    }

    // Platform: on, interval 30, hold time 120, management 0.
    void platform_on()
    {
        // Fields in the order enabled, interval, hold time, management. Every port's flag is also
        // set, so the per-port reads report LLDP as on.
        sim.state().lldp = kvdsim::Lldp{1, 30, 120, 0};
        for (kvdsim::Port &p : sim.state().ports)
            p.lldp = 1;
    }

    // Setting has_enable is what makes the settings count; without it the apply treats them as
    // absent. The reference is returned so that a test can add fields.
    LldpSettings &settings(bool enable)
    {
        LldpSettings &l = cfg.lldp();
        l.has_enable = 1;
        l.enable = enable;
        return l;
    }
};

TEST_F(LldpTest, WithoutSettingsLldpIsTurnedOffEveryTimeWithoutAChange)
{
    // The platform starts enabled, so the first run's turn-off really changes state, yet changed
    // stays 0 on both runs.
    platform_on();

    // The second run starts from a disabled platform and still makes the same setEnable(0), which
    // shows the turn-off is unconditional.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const ApplyResult r = apply();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lldp_calls(r), Lines{"kvd_lldpd_setEnable(0) = 0"});
        // The turn-off is the last call of the whole apply, so it is made after the port loop, not
        // inside it.
        EXPECT_EQ(calls(r).back(), "kvd_lldpd_setEnable(0) = 0"); // after the port loop
        EXPECT_EQ(r.changed, 0u);
    }
    EXPECT_EQ(sim.state().lldp, (kvdsim::Lldp{0, 30, 120, 0}));
}

TEST_F(LldpTest, SettingsWithoutEnableAreTreatedAsNone)
{
    platform_on();
    // Interval and management are given but has_enable is not, so 60 and 1 are never written and
    // the platform keeps 30 and 0.
    LldpSettings &l = cfg.lldp();
    l.has_interval = 1;
    l.interval = 60;
    l.has_mgmt = 1;
    l.mgmt = 1;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lldp_calls(r), Lines{"kvd_lldpd_setEnable(0) = 0"});
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(sim.state().lldp, (kvdsim::Lldp{0, 30, 120, 0}));
}

TEST_F(LldpTest, DisablingARunningServiceSwitchesEachPortThenTheService)
{
    platform_on();
    LldpSettings &l = settings(false);
    l.has_interval = 1;
    l.interval = 60;
    l.has_holdtime = 1;
    l.holdtime = 200;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // Each port reads isEnabled and switches eth0, then eth1, off. A third isEnabled follows the
    // loop before the service is disabled. The interval and hold time given with enable false are
    // never written.
    EXPECT_EQ(lldp_calls(r), (Lines{
                                 "kvd_lldpd_isEnabled() = 1",
                                 ifname_set(0, 0),
                                 "kvd_lldpd_isEnabled() = 1",
                                 ifname_set(0, 1),
                                 "kvd_lldpd_isEnabled() = 1",
                                 "kvd_lldpd_setEnable(0) = 0",
                             }));
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(sim.state().lldp, (kvdsim::Lldp{0, 30, 120, 0}));
    EXPECT_EQ(sim.state().ports[0].lldp, 0);
    EXPECT_EQ(sim.state().ports[1].lldp, 0);

    // With the platform now off, the rerun only reads: the three isEnabled calls return 0 and
    // nothing is written.
    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(lldp_calls(again),
              (Lines{"kvd_lldpd_isEnabled() = 0", "kvd_lldpd_isEnabled() = 0", "kvd_lldpd_isEnabled() = 0"}));
    EXPECT_EQ(writes(again), Lines{});
    EXPECT_EQ(again.changed, 0u);
}

TEST_F(LldpTest, EnablingSwitchesEachPortThenTheServiceAndItsSettings)
{
    // No platform_on here, so isEnabled reports 0 and every port and the service must be switched
    // on.
    LldpSettings &l = settings(true);
    l.has_interval = 1;
    l.interval = 60;
    l.has_holdtime = 1;
    l.holdtime = 200;
    l.has_mgmt = 1;
    l.mgmt = 1;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // After the service is on, each field is read with its pget call and then written, in the
    // order interval, hold time, management.
    EXPECT_EQ(lldp_calls(r), (Lines{
                                 "kvd_lldpd_isEnabled() = 0",
                                 ifname_set(1, 0),
                                 "kvd_lldpd_isEnabled() = 0",
                                 ifname_set(1, 1),
                                 "kvd_lldpd_isEnabled() = 0",
                                 "kvd_lldpd_setEnable(1) = 0",
                                 "kvd_lldpd_pgetInterval() = 0",
                                 "kvd_lldpd_setInterval(60) = 0",
                                 "kvd_lldpd_pgetHoldtime() = 0",
                                 "kvd_lldpd_setHoldtime(200) = 0",
                                 "kvd_lldpd_pgetMgmt() = 0",
                                 "kvd_lldpd_setMgmt(1) = 0",
                             }));
    EXPECT_EQ(log_lines(r, agent::Level::Warn), Lines{});
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(sim.state().lldp, (kvdsim::Lldp{1, 60, 200, 1}));
    EXPECT_EQ(sim.state().ports[1].lldp, 1);

    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(writes(again), Lines{});
    EXPECT_EQ(again.changed, 0u);
}

// Enabled on both sides: each present field is read and written only when
// it differs; an absent interval or hold time is left alone, an absent
// management flag is turned off every time.
struct FieldCase {
    const char *name;
    std::optional<int> interval;
    std::optional<int> holdtime;
    std::optional<int> mgmt;
    // These are the calls expected after the three isEnabled reads: two ports plus the closing
    // step.
    Lines calls; // after the per-port reads
    bool changed;
    // These are the writes of the second, steady apply. They are empty unless a write is made
    // every time.
    Lines steady_writes;
};

// Gives gtest the case name instead of a byte dump of the struct.
void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.name; }

class LldpFieldTest : public LldpTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(LldpFieldTest, OnlyDifferingPresentFieldsAreWritten)
{
    const FieldCase &c = GetParam();
    platform_on();
    LldpSettings &l = settings(true);
    l.has_interval = c.interval.has_value();
    // An absent optional clears its has_ flag. The 0 stored beside it must then be ignored by the
    // apply.
    l.interval = c.interval.value_or(0);
    l.has_holdtime = c.holdtime.has_value();
    l.holdtime = c.holdtime.value_or(0);
    l.has_mgmt = c.mgmt.has_value();
    l.mgmt = static_cast<pb_bool>(c.mgmt.value_or(0));

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // Two isEnabled reads come from the port loop and one from the closing step, all 1 because
    // platform_on ran.
    Lines want = {"kvd_lldpd_isEnabled() = 1", "kvd_lldpd_isEnabled() = 1", "kvd_lldpd_isEnabled() = 1"};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(lldp_calls(r), want);
    EXPECT_EQ(r.changed, c.changed ? 1u : 0u);
    // Absent fields keep the values platform_on set. For example, no_interval expects interval 30
    // with hold time 200.
    EXPECT_EQ(sim.state().lldp,
              (kvdsim::Lldp{1, c.interval.value_or(30), c.holdtime.value_or(120), c.mgmt.value_or(0)}));

    const ApplyResult again = apply();
    EXPECT_EQ(writes(again), c.steady_writes);
    EXPECT_EQ(again.changed, 0u);
}

// In all_equal the fields are read and nothing is written. In the two no_mgmt cases setMgmt(0) is
// written without a read and on every run, but changed stays false, so that write never counts as
// a change.
INSTANTIATE_TEST_SUITE_P(
    Cases, LldpFieldTest,
    ::testing::Values(FieldCase{"all_differ",
                                60,
                                200,
                                1,
                                {"kvd_lldpd_pgetInterval() = 0", "kvd_lldpd_setInterval(60) = 0",
                                 "kvd_lldpd_pgetHoldtime() = 0", "kvd_lldpd_setHoldtime(200) = 0",
                                 "kvd_lldpd_pgetMgmt() = 0", "kvd_lldpd_setMgmt(1) = 0"},
                                true,
                                {}},
                      FieldCase{"all_equal",
                                30,
                                120,
                                0,
                                {"kvd_lldpd_pgetInterval() = 0", "kvd_lldpd_pgetHoldtime() = 0",
                                 "kvd_lldpd_pgetMgmt() = 0"},
                                false,
                                {}},
                      FieldCase{"no_interval",
                                std::nullopt,
                                200,
                                0,
                                {"kvd_lldpd_pgetHoldtime() = 0", "kvd_lldpd_setHoldtime(200) = 0",
                                 "kvd_lldpd_pgetMgmt() = 0"},
                                true,
                                {}},
                      FieldCase{"no_holdtime",
                                60,
                                std::nullopt,
                                0,
                                {"kvd_lldpd_pgetInterval() = 0", "kvd_lldpd_setInterval(60) = 0",
                                 "kvd_lldpd_pgetMgmt() = 0"},
                                true,
                                {}},
                      FieldCase{"no_mgmt_turns_it_off_unconditionally",
                                30,
                                120,
                                std::nullopt,
                                {"kvd_lldpd_pgetInterval() = 0", "kvd_lldpd_pgetHoldtime() = 0",
                                 "kvd_lldpd_setMgmt(0) = 0"},
                                false,
                                {"kvd_lldpd_setMgmt(0) = 0"}},
                      FieldCase{"nothing_but_enable",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                {"kvd_lldpd_setMgmt(0) = 0"},
                                false,
                                {"kvd_lldpd_setMgmt(0) = 0"}}),
    [](const ::testing::TestParamInfo<FieldCase> &p) { return std::string(p.param.name); });

TEST_F(LldpTest, SettingsThePlatformDoesNotReportAreWritten)
{
    platform_on();
    // This overrides the settings from platform_on while leaving the ports on, so each pget
    // reports 1 and no value to compare against.
    sim.state().lldp = kvdsim::Lldp{1, std::nullopt, std::nullopt, std::nullopt};
    LldpSettings &l = settings(true);
    l.has_interval = 1;
    l.interval = 30;
    l.has_holdtime = 1;
    l.holdtime = 0;
    l.has_mgmt = 1;
    l.mgmt = 0;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // Every pget returns 1 and its set always follows, even hold time 0 and interval 30, which
    // equals platform_on's default.
    EXPECT_EQ(lldp_calls(r), (Lines{
                                 "kvd_lldpd_isEnabled() = 1",
                                 "kvd_lldpd_isEnabled() = 1",
                                 "kvd_lldpd_isEnabled() = 1",
                                 "kvd_lldpd_pgetInterval() = 1",
                                 "kvd_lldpd_setInterval(30) = 0",
                                 "kvd_lldpd_pgetHoldtime() = 1",
                                 "kvd_lldpd_setHoldtime(0) = 0",
                                 "kvd_lldpd_pgetMgmt() = 1",
                                 "kvd_lldpd_setMgmt(0) = 0",
                             }));
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(sim.state().lldp, (kvdsim::Lldp{1, 30, 0, 0}));
}

// A failure of the closing step: -2 from the setting, the driver's line,
// and the settings before it kept.
struct FailCase {
    const char *name;
    bool platform_on;
    bool has_enable;
    bool has_mgmt;
    // Only fn and value are checked below: the faulted call must be the last one recorded and must
    // return value.
    Fault fault;
    // This is the text after "E apcfg_set_lldp:# " in the first warning line.
    std::string error;
    // This is the platform LLDP state expected after the failure. Settings written before the
    // failing step stay written.
    kvdsim::Lldp after;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class LldpFailTest : public LldpTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(LldpFailTest, StopsAtTheFailingSettingWithMinusTwo)
{
    const FailCase &c = GetParam();
    if (c.platform_on)
        platform_on();
    LldpSettings &l = cfg.lldp();
    // enable is always 1, but without has_enable the apply takes the disable path. That is why the
    // first case fails on setEnable with "disable".
    l.has_enable = c.has_enable;
    l.enable = 1;
    l.has_interval = 1;
    l.interval = 60;
    l.has_holdtime = 1;
    l.holdtime = 200;
    // Without has_mgmt, management is turned off unconditionally, so the mgmt_off_write case fails
    // on setMgmt with "disable".
    l.has_mgmt = c.has_mgmt;
    l.mgmt = 1;
    sim.add_fault(c.fault);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -2);
    // Two warnings are logged in order: the step's own error, then the driver's line naming
    // apcfg_set_lldp.
    EXPECT_EQ(log_lines(r, agent::Level::Warn),
              (Lines{"E apcfg_set_lldp:# " + c.error,
                     "E apcfg_eth_set_eth_cfg:# Fail to call apcfg_set_lldp. [eth]"}));
    ASSERT_FALSE(r.calls.empty());
    // Nothing runs after the failing call: it is the last one recorded.
    EXPECT_EQ(r.calls.back().fn, c.fault.fn);
    EXPECT_EQ(r.calls.back().ret, c.fault.value);
    // For example, a failed hold time read expects {1, 60, 120, 0}: the interval written before it
    // is kept, and the hold time is untouched.
    EXPECT_EQ(sim.state().lldp, c.after);
}

// Test cases as a table, one or two lines to a case; the formatter would put
// each field on a line of its own.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LldpFailTest,
    ::testing::Values(
        FailCase{"disable_without_enable_field", true, false, true, {"kvd_lldpd_setEnable", 1, -3},
                 "ret:[-3]/[error -3] disable", {1, 30, 120, 0}},
        FailCase{"enable", false, true, true, {"kvd_lldpd_setEnable", 1, -3},
                 "ret:[-3]/[error -3] enable:[1]", {0, 30, 120, 0}},
        FailCase{"interval_read", true, true, true, {"kvd_lldpd_pgetInterval", 1, -3},
                 "ret:[-3]/[error -3] Call kvd_lldpd_pgetInterval error.", {1, 30, 120, 0}},
        FailCase{"interval_write", true, true, true, {"kvd_lldpd_setInterval", 1, -3},
                 "ret:[-3]/[error -3] lldp ad interval:[60]", {1, 30, 120, 0}},
        FailCase{"holdtime_read_keeps_interval", true, true, true, {"kvd_lldpd_pgetHoldtime", 1, -3},
                 "ret:[-3]/[error -3] Call kvd_lldpd_pgetHoldtime error.", {1, 60, 120, 0}},
        FailCase{"holdtime_write", true, true, true, {"kvd_lldpd_setHoldtime", 1, -3},
                 "ret:[-3]/[error -3] lldp hold time:[200]", {1, 60, 120, 0}},
        FailCase{"mgmt_read", true, true, true, {"kvd_lldpd_pgetMgmt", 1, -3},
                 "ret:[-3]/[error -3] Call kvd_lldpd_pgetMgmt error.", {1, 60, 200, 0}},
        FailCase{"mgmt_write", true, true, true, {"kvd_lldpd_setMgmt", 1, -3},
                 "ret:[-3]/[error -3] enable:[1]", {1, 60, 200, 0}},
        FailCase{"mgmt_off_write", true, true, false, {"kvd_lldpd_setMgmt", 1, -3},
                 "ret:[-3]/[error -3] disable", {1, 60, 200, 0}}),
    [](const ::testing::TestParamInfo<FailCase> &p) { return std::string(p.param.name); });
// clang-format on

TEST_F(LldpTest, FailedPortSwitchEndsTheApplyWithMinusTwo)
{
    // The platform is off, so the first port reads isEnabled 0 and then tries to switch eth0 on,
    // which fails with -3.
    settings(true);
    sim.add_fault({"kvd_lldpd_psetIfname", 1, -3});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -2);
    // A single warning, from the driver itself, names the interface and the value. No
    // apcfg_set_lldp line is logged, since that step is never reached.
    EXPECT_EQ(log_lines(r, agent::Level::Warn),
              Lines{"E apcfg_eth_set_eth_cfg:# ret:[-3]/[error -3] ifname: [eth0], value:[1]"});
    EXPECT_EQ(lldp_calls(r), (Lines{"kvd_lldpd_isEnabled() = 0", ifname_set(1, 0, -3)}));
    EXPECT_EQ(calls(r).back(), ifname_set(1, 0, -3)); // no port 1, no closing step
    // No change is counted, because the failed port switch was the only write attempted.
    EXPECT_EQ(r.changed, 0u);
}

} // namespace
