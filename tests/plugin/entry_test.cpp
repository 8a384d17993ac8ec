// The plug-in's entry: the info line, dispatch by data type, and what comes
// back to the agent.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "eth_harness.h"

namespace {

using ethtest::ApplyResult;
using ethtest::EthTest;
using ethtest::calls;
using ethtest::log_lines;
using Lines = std::vector<std::string>;

class EntryTest : public EthTest {};

TEST_F(EntryTest, DataTypeZeroRunsTheDriverAfterTheInfoLine)
{
    cfg.port(1, 7);
    cfg.profile(0, 7);

    const ApplyResult r = apply(0);

    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(ethtest::mask(r.log.front()), "I eth_cmd_proc:# Data type : [0]. [eth]");
    // Only the driver's work follows: port 1 was applied, port 0 has no entry.
    const Lines lines = log_lines(r);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "E apcfg_eth_get_zone_eth_gpb_index_by_port:# "
                        "Failed to get ethernet profile index by profile id. port index: [0]. [eth]");
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth_pgetPortState"), Lines{"kvd_eth_pgetPortState(1) = 0"});
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(calls(r).front(), "kvd_eth_pgetNumPorts() = 4");
    EXPECT_EQ(calls(r).back(), "kvd_lldpd_setEnable(0) = 0");
}

// The driver's status reaches the agent unchanged, and the info line is
// written first even when the driver fails at once.
struct Passthrough {
    const char *name;
    kvdsim::Fault fault;
    int status;
    const char *last_line;
};

void PrintTo(const Passthrough &c, std::ostream *os) { *os << c.name; }

class EntryPassthroughTest : public EntryTest, public ::testing::WithParamInterface<Passthrough> {};

TEST_P(EntryPassthroughTest, DriverStatusIsReturnedUnchanged)
{
    const Passthrough &c = GetParam();
    cfg.port(0, 3);
    EthProfile &p = cfg.profile(0, 3);
    p.has_nas_id_type = 1; // a field handler that reads the platform
    p.nas_id_type = 1;
    p.user_defined_nas_id = cfg.str("ap-7");
    sim.add_fault(c.fault);

    const ApplyResult r = apply(0);

    EXPECT_EQ(r.status, c.status);
    const Lines lines = log_lines(r);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "I eth_cmd_proc:# Data type : [0]. [eth]");
    EXPECT_EQ(lines.back(), c.last_line);
}

// Test cases as a table, one or two lines to a case; the formatter would put
// each field on a line of its own.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Codes, EntryPassthroughTest,
    ::testing::Values(
        Passthrough{"first_platform_call", {"kvd_eth_getPort2Eth", 1, -6}, -2,
                    "E apcfg_eth_set_eth_cfg:# ret:[-6]/[error -6] i:[0]"},
        Passthrough{"vlan_read", {"kvd_if_pgetVlanConfig", 1, -6}, -1,
                    "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_eth_cfg error. [-1]. [eth]"},
        Passthrough{"field_handler", {"kvd_eth1x_pgetNASIDType", 1, -6}, 29,
                    "E eth_nas_id_type_hdlr:# ret:[-6]/[error -6] Call kvd_eth1x_pgetNASIDType. "
                    "ifname:[eth0]"},
        Passthrough{"dwpd_read", {"kvd_lan_getWanDetectMode", 1, -6}, 29,
                    "E apcfg_eth_set_eth_cfg:# ret:[-6]/[error -6] Get dwpd mode error."},
        Passthrough{"closing_lldp", {"kvd_lldpd_setEnable", 1, -6}, -2,
                    "E apcfg_eth_set_eth_cfg:# ret:[-6]/[error -6] disable"}),
    [](const ::testing::TestParamInfo<Passthrough> &i) { return std::string(i.param.name); });
// clang-format on

TEST_F(EntryTest, MissingHandleFailsRightAfterTheInfoLine)
{
    cfg.port(0, 3);
    cfg.profile(0, 3);

    const ApplyResult r = ethtest::Apply{sim, cfg, &tunnels, 0, 0, true}.run();

    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(log_lines(r), (Lines{"I eth_cmd_proc:# Data type : [0]. [eth]",
                                   "E apcfg_eth_set_eth_cfg:# No xact info.. [xact]"}));
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.changed, 0u);
}

// A data type without a table entry is refused before any handler runs.
class UnsupportedDataTypeTest : public EntryTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UnsupportedDataTypeTest, IsRefusedWithoutCallingAHandler)
{
    const uint32_t type = GetParam();
    cfg.port(0, 3);
    EthProfile &p = cfg.profile(0, 3); // work the driver would do if it ran
    p.has_untag_id = 1;
    p.untag_id = 10;
    const kvdsim::ApState before = sim.state();

    const ApplyResult r = apply(type);

    const std::string shown = std::to_string(static_cast<int>(type));
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(log_lines(r), (Lines{"I eth_cmd_proc:# Data type : [" + shown + "]. [eth]",
                                   "E eth_cmd_proc:# Unsupported data type: [" + shown + "]. [eth]"}));
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(sim.state(), before);
}

INSTANTIATE_TEST_SUITE_P(Types, UnsupportedDataTypeTest, ::testing::Values(1u, 2u, 0x7fffffffu, 0xffffffffu));

TEST_F(EntryTest, NullCommandIsRefused)
{
    kvdsim::ThreadBinding bind(sim);
    agent::CaptureSink sink(agent::Level::Debug);
    agent::ScopedSink scoped(sink);
    sim.clear_trace();

    const int status = ethtest::plugin().call(nullptr);

    EXPECT_EQ(status, -1);
    Lines lines;
    for (const agent::LogLine &l : sink.lines())
        lines.push_back(ethtest::mask(l));
    EXPECT_EQ(lines, Lines{"E eth_cmd_proc:# No xact info.. [xact]"});
    EXPECT_TRUE(sim.trace().empty());
}

} // namespace
