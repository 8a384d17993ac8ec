// The snapshot of a port's current settings: what is read and in which
// order, the failures and their codes, and the values kept as read.
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "eth_harness.h"
#include "eth_steps.h"

namespace {

using ethtest::ApplyResult;
using ethtest::EthTest;
using ethtest::calls;
using ethtest::log_lines;
using Lines = std::vector<std::string>;

// The info line an apply logs before anything else; the failure cases expect it first, followed
// only by their own lines, so a failed snapshot logs no debug line of its own.
const std::string kInfo = "I eth_cmd_proc:# Data type : [0]. [eth]";

// The driver's name read for port 0, then the snapshot's reads in order.
const Lines kPort0Reads = {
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
};

// Fixture for the snapshot suites. It fills the sim and cfg inherited from EthTest, which apply()
// then uses.
class SnapshotTest : public EthTest {
protected:
    // One port, so nothing but port 0 shows in the trace and the log.
    SnapshotTest()
    {
        // A factory state with one port, so the driver's port-count read returns 1 and the trace
        // holds only port 0's reads.
        sim.state() = kvdsim::ApState::factory(1);
        // Profile index 0 gets id 3, and port 0 is tied to that id. No keys are set on either, so
        // the port is only read and snapshotted.
        cfg.profile(0, 3);
        cfg.port(0, 3);
    }

    // Port 0 away from the factory values, so each field shows in the line.
    void detune_port0()
    {
        // Every value here differs from the factory line that the first test expects (State:1,
        // UntagId:1, Type:0, empty members, 802.1X fields 0). A field read from the wrong place,
        // or dropped, therefore shows as a mismatch.
        kvdsim::Port &p = sim.state().ports[0];
        p.state = 2;
        // The fields are bridge, type, untagged id and members, in that order; the line shows them
        // as Type:3, UntagId:10, Members:1,10-20.
        p.vlan = kvdsim::Vlan{0, 3, 10, "1,10-20"};
        // The virtual attached bridge never appears in the log line; only SnapshotRecordTest sees
        // it, in the record.
        p.attached_bridge = 8;
        p.dot1x.mac_bypass = 1;
        p.dot1x.role = 2;
        p.dot1x.vlan_aware = 1;
        p.dot1x.guest_vid = 9;
        p.dot1x.profile_id = 7;
    }

    // Builds the debug line the snapshot logs for port 0. Callers must copy the spacing exactly:
    // the last three fields have no space after their commas.
    static std::string snapshot_line(const std::string &fields)
    {
        return "D apcfg_eth_get_eth_cfg:# Port[0]-" + fields + ". [eth]";
    }

    // Keeps the lines whose text, after the two-character level prefix such as "D ", starts with
    // op and a colon. For example, "D apcfg_eth_get_eth_cfg:# Port[0]-..." matches, but a longer
    // name sharing the prefix does not, because the colon is part of the comparison. E lines of
    // the same op match too.
    static Lines lines_of(const ApplyResult &r, const std::string &op)
    {
        Lines out;
        for (const std::string &l : log_lines(r))
            if (l.compare(2, op.size() + 1, op + ":") == 0)
                out.push_back(l);
        return out;
    }
};

// With factory values every read returns 0, and the snapshot logs a single line of defaults.
TEST_F(SnapshotTest, ReadsThePortInOrderAndLogsWhatItFound)
{
    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    const Lines all = calls(r);
    // This ASSERT stops the test before the next line can build a range past the end of a short
    // trace.
    ASSERT_GE(all.size(), kPort0Reads.size());
    // Only the prefix is compared, because the calls after the snapshot belong to the later stages
    // of the apply.
    EXPECT_EQ(Lines(all.begin(), all.begin() + static_cast<long>(kPort0Reads.size())), kPort0Reads);
    EXPECT_EQ(lines_of(r, "apcfg_eth_get_eth_cfg"),
              Lines{snapshot_line("State:1, UntagId:1, Type:0, Members:, MACBypass:0, Role:0, "
                                  "DVLAN:0,guest-vid:0,profile_id:0")});
}

// A failed read ends the driver: nothing is called after it, and the lines
// name the read, the snapshot and the driver.
struct ReadFailure {
    const char *name;
    // Names the failing platform call, which of its calls fails (counted from 1), and the value it
    // returns. In interface_name the failing call is the second getPort2Eth, because the driver's
    // own lookup comes first.
    kvdsim::Fault fault;
    std::size_t reads; // calls made, the failed one included
    Lines lines;       // after the info line
    // The apply's status. It is -2 when a read made by the snapshot itself fails, and -1 when the
    // apcfg_eth_get_vlan_eth helper fails; the set-stage error line repeats the same code.
    int status;
};

// Gives gtest the case name for messages and test names instead of a byte dump of the struct.
void PrintTo(const ReadFailure &c, std::ostream *os) { *os << c.name; }

class SnapshotFailureTest : public SnapshotTest, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(SnapshotFailureTest, EndsTheDriverWithItsCode)
{
    const ReadFailure &c = GetParam();
    // The fault makes the named call return its value on the given call number; every other call
    // succeeds.
    sim.add_fault(c.fault);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, c.status);
    // The expected trace is the first c.reads entries of kPort0Reads. For example, port_state with
    // reads 3 ends at kvd_eth_pgetPortState(0).
    Lines want_calls(kPort0Reads.begin(), kPort0Reads.begin() + static_cast<long>(c.reads));
    // The last expected call is the failed one. Its "= 0" result is replaced with the fault value,
    // giving for example "kvd_eth_pgetPortState(0) = -3". rfind finds the result text, which no
    // argument list contains.
    std::string &failed = want_calls.back();
    failed.replace(failed.rfind("= 0"), 3, "= " + std::to_string(c.fault.value));
    // Exact equality proves that nothing is called after the failing read.
    EXPECT_EQ(calls(r), want_calls);
    // The expected log is the info line followed by the case's lines, so neither the snapshot line
    // nor any later stage's line may appear.
    Lines want_lines{kInfo};
    want_lines.insert(want_lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log_lines(r), want_lines);
    // The apply ends before any write, so nothing counts as changed.
    EXPECT_EQ(r.changed, 0u);
}

// Cases are ordered by where the read sits in the trace. The W-level lines come from the VLAN
// helper and end the apply with -1; the other reads log E at the snapshot and give -2. KVD_NOT_SET
// is refused like a negative code and is logged as "[not set]".
INSTANTIATE_TEST_SUITE_P(
    Reads, SnapshotFailureTest,
    ::testing::Values(ReadFailure{"port_state",
                                  {"kvd_eth_pgetPortState", 1, -3},
                                  3,
                                  {"E apcfg_eth_get_eth_cfg:# ret:[-3]/[error -3] port:[0]",
                                   "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_eth_cfg error. [-2]. [eth]"},
                                  -2},
                      ReadFailure{"interface_name",
                                  {"kvd_eth_getPort2Eth", 2, -1},
                                  4,
                                  {"E apcfg_eth_get_eth_cfg:# ret:[-1]/[error -1] port:[0]",
                                   "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_eth_cfg error. [-2]. [eth]"},
                                  -2},
                      ReadFailure{"vlan_tuple",
                                  {"kvd_if_pgetVlanConfig", 1, -3},
                                  5,
                                  {"W apcfg_eth_get_vlan_eth:# ret:[-3]/[error -3] vlanEthIf:[eth0]",
                                   "E apcfg_eth_get_eth_cfg:# Failed to call apcfg_eth_get_vlan_eth. [eth]",
                                   "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_eth_cfg error. [-1]. [eth]"},
                                  -1},
                      ReadFailure{"virtual_bridge",
                                  {"kvd_if_pgetVirtualAttachedBridge", 1, -5},
                                  6,
                                  {"W apcfg_eth_get_vlan_eth:# ret:[-5]/[error -5] vlanEthIf:[eth0]",
                                   "E apcfg_eth_get_eth_cfg:# Failed to call apcfg_eth_get_vlan_eth. [eth]",
                                   "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_eth_cfg error. [-1]. [eth]"},
                                  -1},
                      ReadFailure{"role",
                                  {"kvd_eth1x_pgetRole", 1, -3},
                                  8,
                                  {"E apcfg_eth_get_eth_cfg:# ret:[-3]/[error -3] ifname:[eth0]",
                                   "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_eth_cfg error. [-2]. [eth]"},
                                  -2},
                      // These reads accept no "not set" answer.
                      ReadFailure{"role_not_set",
                                  {"kvd_eth1x_pgetRole", 1, KVD_NOT_SET},
                                  8,
                                  {"E apcfg_eth_get_eth_cfg:# ret:[1]/[not set] ifname:[eth0]",
                                   "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_eth_cfg error. [-2]. [eth]"},
                                  -2},
                      ReadFailure{"vlan_tuple_not_set",
                                  {"kvd_if_pgetVlanConfig", 1, KVD_NOT_SET},
                                  5,
                                  {"W apcfg_eth_get_vlan_eth:# ret:[1]/[not set] vlanEthIf:[eth0]",
                                   "E apcfg_eth_get_eth_cfg:# Failed to call apcfg_eth_get_vlan_eth. [eth]",
                                   "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_eth_cfg error. [-1]. [eth]"},
                                  -1}),
    [](const ::testing::TestParamInfo<ReadFailure> &i) { return std::string(i.param.name); });

TEST_F(SnapshotTest, FailureOnALaterPortKeepsEarlierChanges)
{
    // Two factory ports. Port 0 is asked for state 0 while its factory state reads 1; port 1 is
    // only tied to profile 3.
    sim.state() = kvdsim::ApState::factory(2);
    cfg.port(0).has_state = 1;
    cfg.port(0).state = 0;
    cfg.port(1, 3);
    // The second VLAN-config read is port 1's snapshot, so port 0 is read and applied completely
    // before the failure.
    sim.add_fault({"kvd_if_pgetVlanConfig", 2, -3});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -1);
    // Port 0's state write went through before port 1 failed, and it is not undone.
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth_setPortState"), Lines{"kvd_eth_setPortState(0, 0) = 0"});
    // The failing read is the last call, so nothing more runs for port 1 or after it.
    EXPECT_EQ(calls(r).back(), "kvd_if_pgetVlanConfig(\"eth1\", 256) = -3");
    // The Warn filter keeps W and E lines; the three failure lines name eth1.
    EXPECT_EQ(log_lines(r, agent::Level::Warn),
              (Lines{"W apcfg_eth_get_vlan_eth:# ret:[-3]/[error -3] vlanEthIf:[eth1]",
                     "E apcfg_eth_get_eth_cfg:# Failed to call apcfg_eth_get_vlan_eth. [eth]",
                     "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_eth_cfg error. [-1]. [eth]"}));
    // changed is 1 because port 0 was written, even though the status is -1.
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(sim.state().ports[0].state, 0);
}

// Values are kept as the platform gives them: the on/off reads are not
// tested for errors, and a failing profile id or guest VLAN read is no
// failure of the snapshot.
struct KeptValue {
    const char *name;
    // nullopt means no fault; otherwise the named read fails on its first call.
    std::optional<kvdsim::Fault> fault;
    // The field list expected in the snapshot line, written in snapshot_line's spacing.
    const char *fields;
};

void PrintTo(const KeptValue &c, std::ostream *os) { *os << c.name; }

class SnapshotValueTest : public SnapshotTest, public ::testing::WithParamInterface<KeptValue> {};

TEST_P(SnapshotValueTest, IsLoggedAsRead)
{
    // Detuned values make it visible when a failed read leaves its field at 0 rather than at the
    // platform's value.
    detune_port0();
    if (GetParam().fault)
        sim.add_fault(*GetParam().fault);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r, "apcfg_eth_get_eth_cfg"), Lines{snapshot_line(GetParam().fields)});
    // No W or E line is logged, so none of these failures is reported anywhere.
    EXPECT_EQ(log_lines(r, agent::Level::Warn), Lines{});
}

// A failing profile-id or guest-VLAN read leaves its field at 0 instead of the detuned 7 or 9. The
// on/off reads put the returned code itself into the field, so -3 shows as MACBypass:-3 and -4 as
// DVLAN:-4.
INSTANTIATE_TEST_SUITE_P(
    Reads, SnapshotValueTest,
    ::testing::Values(KeptValue{"as_read", std::nullopt,
                                "State:2, UntagId:10, Type:3, Members:1,10-20, MACBypass:1, Role:2, "
                                "DVLAN:1,guest-vid:9,profile_id:7"},
                      KeptValue{"profile_id_read_fails", kvdsim::Fault{"kvd_eth1x_pgetProfileID", 1, -3},
                                "State:2, UntagId:10, Type:3, Members:1,10-20, MACBypass:1, Role:2, "
                                "DVLAN:1,guest-vid:9,profile_id:0"},
                      KeptValue{"guest_vid_read_fails", kvdsim::Fault{"kvd_eth1x_pgetGuestVID", 1, -3},
                                "State:2, UntagId:10, Type:3, Members:1,10-20, MACBypass:1, Role:2, "
                                "DVLAN:1,guest-vid:0,profile_id:7"},
                      KeptValue{"mac_bypass_status_is_the_value",
                                kvdsim::Fault{"kvd_eth1x_isMacBypassEnabled", 1, -3},
                                "State:2, UntagId:10, Type:3, Members:1,10-20, MACBypass:-3, Role:2, "
                                "DVLAN:1,guest-vid:9,profile_id:7"},
                      KeptValue{"vlan_aware_status_is_the_value",
                                kvdsim::Fault{"kvd_eth1x_isVLANAwareEnabled", 1, -4},
                                "State:2, UntagId:10, Type:3, Members:1,10-20, MACBypass:1, Role:2, "
                                "DVLAN:-4,guest-vid:9,profile_id:7"}),
    [](const ::testing::TestParamInfo<KeptValue> &i) { return std::string(i.param.name); });

TEST_F(SnapshotTest, MemberListKeepsAtMost255Characters)
{
    struct Case {
        std::size_t platform_len;
        std::size_t kept_len;
    };
    // Lists of 255 characters or fewer are kept whole, 256 and 400 are cut to 255, and an empty
    // list stays empty.
    for (const Case c : {Case{255, 255}, Case{256, 255}, Case{400, 255}, Case{0, 0}}) {
        // The list is a single repeated digit, so a cut shows only in its length.
        sim.state().ports[0].vlan.members = std::string(c.platform_len, '7');
        // Each case applies again on the same fixture; only the member list changes between cases.
        const ApplyResult r = apply();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lines_of(r, "apcfg_eth_get_eth_cfg"),
                  Lines{snapshot_line("State:1, UntagId:1, Type:0, Members:" + std::string(c.kept_len, '7') +
                                      ", MACBypass:0, Role:0, DVLAN:0,guest-vid:0,profile_id:0")})
            << "member list of " << c.platform_len;
    }
}

// ---- the record itself ---------------------------------------------------------
// The bridge and the server slots never show in a log line, so the
// snapshot is also read directly into a record here.

class SnapshotRecordTest : public ::testing::Test {
protected:
    // Two factory ports. Port 1 is the one read, so an index mix-up with port 0 would show.
    kvdsim::Simulator sim{kvdsim::ApState::factory(2)};
    // Members are built in declaration order and destroyed in reverse, so bind starts after sim
    // exists and ends before sim goes away.
    kvdsim::ThreadBinding bind{sim};
    // Captures logs from Debug up. scoped is declared after sink, so it is destroyed before the
    // sink it holds.
    agent::CaptureSink sink{agent::Level::Debug};
    agent::ScopedSink scoped{sink};
};

TEST_F(SnapshotRecordTest, BridgeIsTheVirtualAttachedBridge)
{
    kvdsim::Port &p = sim.state().ports[1];
    p.vlan = kvdsim::Vlan{0, 3, 10, "1,10-20"};
    p.attached_bridge = 8;
    // Port 1 gets an authentication server on the platform, yet the record's server slots are
    // expected to be all zero afterwards.
    p.dot1x.auth_servers[0] = kvdsim::Server{"10.0.0.1", 1812, "s"};
    EthPortCfg cfg;
    // Fills every byte of the record with a non-zero pattern, so any field the snapshot sets or
    // clears differs from the fill.
    std::memset(&cfg, 0x5a, sizeof cfg);

    // The snapshot is called directly, outside the driver, with port index 1.
    ASSERT_EQ(apcfg_eth_get_eth_cfg(sim.handle(), 1, &cfg), 0);

    // bridge holds the virtual attached bridge (8), not the bridge field of the VLAN tuple (0).
    EXPECT_EQ(cfg.bridge, 8);
    EXPECT_EQ(cfg.type, 3);
    EXPECT_EQ(cfg.untag_id, 10);
    EXPECT_STREQ(cfg.members, "1,10-20");
    // An all-zero record to compare with: both server arrays must come back zeroed, not left at
    // the fill pattern or copied from the platform.
    EthPortCfg zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(cfg.auth_servers, zero.auth_servers, sizeof cfg.auth_servers), 0);
    EXPECT_EQ(std::memcmp(cfg.acct_servers, zero.acct_servers, sizeof cfg.acct_servers), 0);
}

} // namespace
