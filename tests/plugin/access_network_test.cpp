// Access network type: tunnel bridges set and cleared directly, bridges 0
// and 1 reached through the VLAN tuple, and the tunnel slot lookup.
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "eth_harness.h"

namespace {

using ethtest::ApplyResult;
using ethtest::calls_of;
using ethtest::log_lines;
using ethtest::writes;
using kvdsim::Fault;
using kvdsim::Vlan;
using Lines = std::vector<std::string>;

// Profile id that ties the port to the single profile SetUp builds.
constexpr int kProfileId = 7;
// The only write a second apply makes once the platform matches the configuration: LLDP turned
// off, since this configuration has no LLDP switch.
const Lines kOnlyLldpOff = {"kvd_lldpd_setEnable(0) = 0"};
const Vlan kTuple{0, 2, 10, "1-5"}; // the profile's VLAN values, bridge aside

// Keeps, in log order, the lines whose text after the two-character level prefix (for example "D
// ") starts with one of the given function names followed by ':'. For example, "D
// eth_access_network_type_hdlr:# ..." matches at offset 2. The size check keeps the compare and
// the index inside the line.
Lines lines_of(const ApplyResult &r, std::initializer_list<std::string_view> ops)
{
    Lines out;
    for (const std::string &l : log_lines(r))
        for (std::string_view op : ops)
            if (l.size() > op.size() + 2 && l.compare(2, op.size(), op) == 0 && l[op.size() + 2] == ':')
                out.push_back(l);
    return out;
}

Lines handler_lines(const ApplyResult &r)
{
    // Restricts the log to the handler's own lines and the tunnel slot lookup's lines, dropping
    // everything the rest of the apply logs.
    return lines_of(r, {"eth_access_network_type_hdlr", "apcfg_get_tunnel_slot_index"});
}

std::string bridge_set(int bridge, int ret = 0)
{
    // Expected call line for an attachment write. For example, bridge_set(18) gives
    // kvd_if_setAttachedBridge("eth0", 18) = 0, and ret carries a failing return code such as -3.
    return "kvd_if_setAttachedBridge(\"eth0\", " + std::to_string(bridge) + ") = " + std::to_string(ret);
}

std::string tuple_write(int bridge, const Vlan &v = kTuple)
{
    // Expected VLAN tuple write in the order bridge, type, untagged id, members. For example,
    // tuple_write(16) gives kvd_if_setVlanConfig("eth0", 16, 2, 10, "1-5") = 0.
    return "kvd_if_setVlanConfig(\"eth0\", " + std::to_string(bridge) + ", " + std::to_string(v.type) + ", " +
           std::to_string(v.untag_id) + ", \"" + v.members + "\") = 0";
}

std::string original(int bridge)
{
    // Debug line the handler logs with the bridge it read before acting; it carries -1 when the
    // read reports nothing.
    return "D eth_access_network_type_hdlr:# Original bridge:[" + std::to_string(bridge) + "]. [eth]";
}

const std::string kNoTunnelId = "D apcfg_get_tunnel_slot_index:# No tunnel id. [eth]";

// Line the slot lookup logs when the id matches a stored slot. The test expects slot index n to
// lead to bridge 16 + n.
std::string found_slot(std::string_view id, int slot)
{
    return "D apcfg_get_tunnel_slot_index:# Find the slot from the existed data. Tunnel id:[" +
           std::string(id) + "], slot_index:[" + std::to_string(slot) + "]. [eth]";
}

// Zero-fills the slot first, so a shorter id replacing a longer one leaves no stale bytes. Copying
// is capped at ETH_TUNNEL_ID_LEN, so an id as long as the slot is stored without a terminator.
void set_slot(TunnelInfo &t, int slot, std::string_view id)
{
    std::memset(t.tunnel_ids[slot], 0, ETH_TUNNEL_ID_LEN);
    std::memcpy(t.tunnel_ids[slot], id.data(), std::min(id.size(), std::size_t{ETH_TUNNEL_ID_LEN}));
}

// One port whose platform tuple already equals the profile's VLAN values,
// so only the access network type can raise the VLAN-changed flag.
class AccessNetworkTest : public ethtest::EthTest {
protected:
    // Slots 0 to 2 hold tun-a, tun-b and tun-c, so their tunnel targets are bridges 16, 17 and 18.
    // The profile's type, untagged id and members copy kTuple, so any tuple write comes from the
    // access network type.
    void SetUp() override
    {
        sim.state().ports.resize(1);
        sim.state().ports[0].dnscache = 1;
        sim.state().ports[0].vlan = kTuple;
        set_slot(tunnels, 0, "tun-a");
        set_slot(tunnels, 1, "tun-b");
        set_slot(tunnels, 2, "tun-c");

        EthProfile &p = cfg.profile(0, kProfileId);
        p.has_type = 1;
        p.type = kTuple.type;
        p.has_untag_id = 1;
        p.untag_id = kTuple.untag_id;
        p.vlan_members = cfg.str(kTuple.members);
        cfg.port(0, kProfileId);
    }

    // The profile created in SetUp; the tests change it after SetUp, before calling apply.
    EthProfile &profile() { return cfg.root().eth_profiles[0]; }

    void set_type(int type, const char *tunnel_id)
    {
        profile().has_access_network_type = 1;
        profile().access_network_type = type;
        // A null id leaves the profile without a tunnel id, which the lookup logs as "No tunnel
        // id".
        profile().tunnel_id = tunnel_id ? cfg.str(tunnel_id) : nullptr;
    }

    // Interface on `bridge`: tunnel bridges through the attachment, the
    // others through the tuple.
    void place_on(int bridge)
    {
        // Bridges 8 and 16 to 18 are treated as tunnel bridges and held in the attachment, with
        // tuple bridge 0. Any other bridge is held in the tuple with attachment 0. For example,
        // place_on(1) gives attachment 0 and tuple bridge 1, while place_on(17) gives attachment
        // 17 and tuple bridge 0.
        const bool tunnel = bridge == 8 || (bridge >= 16 && bridge <= 18);
        sim.state().ports[0].attached_bridge = tunnel ? bridge : 0;
        sim.state().ports[0].vlan.bridge = tunnel ? 0 : bridge;
    }

    // Applies the same configuration again; after a successful first run, nothing beyond the
    // unconditional LLDP write may happen, and changed must stay 0.
    void expect_steady()
    {
        const ApplyResult again = apply();
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(writes(again), kOnlyLldpOff);
        EXPECT_EQ(again.changed, 0u);
    }
};

// One row of the parameterised table; every field is compared against a single apply from SetUp's
// state.
struct TypeCase {
    const char *name;
    int type;
    const char *tunnel_id; // null: none
    // Without a value, the attachment is unset, and the handler logs Original bridge -1.
    std::optional<int> on; // nullopt: the bridge read reports nothing
    Lines bridge_sets;
    std::optional<int> tuple_bridge; // bridge of the tuple write, if any
    Lines lines;
    int bridge_after; // what the platform reports afterwards
};

// Lets gtest print a failing parameter by its name.
void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class AccessNetworkTypeTest : public AccessNetworkTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(AccessNetworkTypeTest, MovesThePortToItsBridge)
{
    const TypeCase &c = GetParam();
    set_type(c.type, c.tunnel_id);
    // Placing the port first fixes the bridge the handler reads; a reset attachment makes that
    // read report nothing.
    if (c.on)
        place_on(*c.on);
    else
        sim.state().ports[0].attached_bridge.reset();

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls_of(r, "kvd_if_setAttachedBridge"), c.bridge_sets);
    EXPECT_EQ(calls_of(r, "kvd_if_setVlanConfig"),
              c.tuple_bridge ? Lines{tuple_write(*c.tuple_bridge)} : Lines{});
    EXPECT_EQ(handler_lines(r), c.lines);
    // The changed flag is expected exactly when the case expects an attachment or tuple write. For
    // example, local_from_1_through_tuple writes only the tuple with bridge 0 and still expects 1.
    EXPECT_EQ(r.changed, (c.bridge_sets.empty() && !c.tuple_bridge) ? 0u : 1u);

    // -1 stays if the read writes nothing. The reported bridge follows the tuple when the
    // attachment is 0, as second_already_on_1 expects 1.
    int bridge = -1;
    ASSERT_EQ(kvd_if_pgetAttachedBridge(sim.handle(), "eth0", &bridge), 0);
    EXPECT_EQ(bridge, c.bridge_after);
    expect_steady();
}

// Test cases as a table, one or two lines to a case; the formatter would put
// each field on a line of its own.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessNetworkTypeTest,
    ::testing::Values(
        TypeCase{"tunnel_slot2_from_0", 1, "tun-c", 0, {bridge_set(18)}, 18,
                 {found_slot("tun-c", 2), original(0)}, 18},
        TypeCase{"tunnel_slot0_from_1", 1, "tun-a", 1, {bridge_set(16)}, 16,
                 {found_slot("tun-a", 0), original(1)}, 16},
        TypeCase{"tunnel_slot1_from_16", 1, "tun-b", 16, {bridge_set(17)}, 17,
                 {found_slot("tun-b", 1), original(16)}, 17},
        TypeCase{"tunnel_without_id_already_on_8", 1, nullptr, 8, {}, std::nullopt,
                 {kNoTunnelId, original(8)}, 8},
        TypeCase{"tunnel_id_in_no_slot_uses_8", 1, "tun-x", 0, {bridge_set(8)}, 8, {original(0)}, 8},
        TypeCase{"tunnel_when_read_reports_nothing", 1, nullptr, std::nullopt, {bridge_set(8)}, 8,
                 {kNoTunnelId, original(-1)}, 8},
        TypeCase{"local_from_tunnel_17", 0, nullptr, 17, {bridge_set(0)}, 0, {kNoTunnelId, original(17)}, 0},
        TypeCase{"local_already_on_0", 0, nullptr, 0, {}, std::nullopt, {kNoTunnelId, original(0)}, 0},
        TypeCase{"local_from_1_through_tuple", 0, nullptr, 1, {}, 0, {kNoTunnelId, original(1)}, 0},
        TypeCase{"local_from_7_not_a_tunnel", 0, "tun-a", 7, {}, 0, {found_slot("tun-a", 0), original(7)}, 0},
        TypeCase{"second_from_tunnel_8", 2, nullptr, 8, {bridge_set(0)}, 1, {kNoTunnelId, original(8)}, 1},
        TypeCase{"second_already_on_1", 2, nullptr, 1, {}, std::nullopt, {kNoTunnelId, original(1)}, 1},
        TypeCase{"second_from_19_not_a_tunnel", 2, nullptr, 19, {}, 1, {kNoTunnelId, original(19)}, 1},
        TypeCase{"type_3_leaves_tunnel_16", 3, nullptr, 16, {bridge_set(0)}, std::nullopt,
                 {kNoTunnelId, original(16)}, 0},
        TypeCase{"negative_type_leaves_tunnel_18", -1, nullptr, 18, {bridge_set(0)}, std::nullopt,
                 {kNoTunnelId, original(18)}, 0},
        TypeCase{"type_3_on_5_does_nothing", 3, nullptr, 5, {}, std::nullopt, {kNoTunnelId, original(5)}, 5}),
    [](const ::testing::TestParamInfo<TypeCase> &p) { return std::string(p.param.name); });
// clang-format on

// A type-0 or type-2 handler assigns the flag; the VLAN handlers after it in
// the list still raise it for a difference of their own.
TEST_F(AccessNetworkTest, VlanHandlersAfterItStillRaiseTheFlagItCleared)
{
    struct Case {
        int type;
        int on;
        Vlan profile_vlan;
    };
    // Each case differs from the platform in one VLAN value only: the type 3, the untagged id 11
    // or the members "9".
    for (const Case &c :
         {Case{0, 0, {0, 3, 10, "1-5"}}, Case{2, 1, {0, 2, 11, "1-5"}}, Case{2, 1, {0, 2, 10, "9"}}}) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " on " + std::to_string(c.on));
        set_type(c.type, nullptr);
        place_on(c.on);
        // Resets the platform tuple on each pass, because the previous pass's apply rewrote it.
        sim.state().ports[0].vlan = Vlan{c.on, kTuple.type, kTuple.untag_id, kTuple.members};
        profile().type = c.profile_vlan.type;
        profile().untag_id = c.profile_vlan.untag_id;
        profile().vlan_members = cfg.str(c.profile_vlan.members);

        const ApplyResult r = apply();

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(calls_of(r, "kvd_if_setAttachedBridge"), Lines{});
        // The single tuple write carries the port's current bridge together with the profile's new
        // VLAN values.
        EXPECT_EQ(calls_of(r, "kvd_if_setVlanConfig"), Lines{tuple_write(c.on, c.profile_vlan)});
        EXPECT_EQ(r.changed, 1u);
        expect_steady();
    }
}

TEST_F(AccessNetworkTest, TunnelTargetOnlyWithOtherVlanChangeWritesTupleWithBridge0)
{
    // Already on its tunnel bridge: the handler leaves desired.bridge at 0,
    // so the tuple written for the type change carries bridge 0.
    set_type(1, "tun-b");
    // Bridge 17 is tun-b's target (slot 1), so no attachment write is expected.
    place_on(17);
    // Type 3 differs from the tuple's type 2, which forces a tuple write.
    profile().type = 3;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls_of(r, "kvd_if_setAttachedBridge"), Lines{});
    EXPECT_EQ(calls_of(r, "kvd_if_setVlanConfig"), Lines{tuple_write(0, {0, 3, 10, "1-5"})});
    // The attachment is untouched even though the tuple carries bridge 0.
    EXPECT_EQ(sim.state().ports[0].attached_bridge, 17);
    expect_steady();
}

TEST_F(AccessNetworkTest, WithoutTheKeyATunnelBridgeIsKept)
{
    // No set_type call, so the profile has no access network type. The handler then neither reads
    // the bridge nor logs anything.
    place_on(16);
    profile().type = 3;

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls_of(r, "kvd_if_pgetAttachedBridge"), Lines{});
    EXPECT_EQ(calls_of(r, "kvd_if_setAttachedBridge"), Lines{});
    EXPECT_EQ(calls_of(r, "kvd_if_setVlanConfig"), Lines{tuple_write(0, {0, 3, 10, "1-5"})});
    EXPECT_EQ(handler_lines(r), Lines{});
    EXPECT_EQ(sim.state().ports[0].attached_bridge, 16);
}

TEST_F(AccessNetworkTest, WithoutATunnelRecordNoSlotHoldsTheId)
{
    set_type(1, "tun-a");

    // Runs without a tunnel record. No slot lookup line appears, and the port goes to bridge 8 as
    // if the id matched no slot.
    const ApplyResult r = ethtest::Apply{sim, cfg, nullptr, 0}.run();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls_of(r, "kvd_if_setAttachedBridge"), Lines{bridge_set(8)});
    EXPECT_EQ(calls_of(r, "kvd_if_setVlanConfig"), Lines{tuple_write(8)});
    EXPECT_EQ(handler_lines(r), Lines{original(0)});
    EXPECT_EQ(r.changed, 1u);
}

TEST_F(AccessNetworkTest, SlotsAreComparedOverAtMost37Characters)
{
    const std::string slot_text(37, 'k'); // fills the slot, no terminator
    struct Case {
        const char *name;
        std::string id;
        int bridge;
        Lines lines;
    };
    // Matches slot 1 on its first 37 characters, which gives bridge 17.
    const std::string longer = slot_text + "-beyond";
    // Is one character short of the slot's 37, so no slot matches and the port falls back to
    // bridge 8.
    const std::string shorter = slot_text.substr(0, 36);
    const std::string differs = slot_text.substr(0, 36) + "j";
    const Case cases[] = {
        {"longer id matches on its first 37", longer, 17, {found_slot(longer, 1), original(0)}},
        {"shorter id does not match", shorter, 8, {original(0)}},
        {"last of 37 differs", differs, 8, {original(0)}},
        {"lower of two equal slots wins", "tun-dup", 16, {found_slot("tun-dup", 0), original(0)}},
    };
    // Slot 1 is set once; slots 0 and 2 are reset to the same id on each pass so the duplicate
    // case sees both.
    set_slot(tunnels, 1, slot_text);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_slot(tunnels, 0, "tun-dup");
        set_slot(tunnels, 2, "tun-dup");
        // Resets the port before each pass, because the previous apply moved it.
        place_on(0);
        sim.state().ports[0].vlan = kTuple;
        set_type(1, c.id.c_str());

        const ApplyResult r = apply();

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(calls_of(r, "kvd_if_setAttachedBridge"), Lines{bridge_set(c.bridge)});
        EXPECT_EQ(handler_lines(r), c.lines);
    }
}

TEST_F(AccessNetworkTest, FailedBridgeReadEndsTheApplyWith29)
{
    set_type(0, nullptr);
    place_on(17);
    // Makes the bridge read return -3 so the handler's read-failure path is taken.
    sim.add_fault({"kvd_if_pgetAttachedBridge", 1, -3});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 29);
    EXPECT_EQ(log_lines(r, agent::Level::Warn),
              Lines{"E eth_access_network_type_hdlr:# ret:[-3]/[error -3] ifname:[eth0]"});
    // The apply stops at the failed read with status 29. No write follows, not even the closing
    // LLDP step, and changed stays 0.
    EXPECT_EQ(writes(r), Lines{}); // nothing written, no closing LLDP step
    EXPECT_EQ(r.calls.back().fn, "kvd_if_pgetAttachedBridge");
    EXPECT_EQ(r.changed, 0u);
}

TEST_F(AccessNetworkTest, FailedBridgeWriteEndsTheApplyWith29)
{
    struct Case {
        int type;
        int on;
        int asked;
    };
    // Type 1 without an id asks for bridge 8. Types 0 and 2 leaving a tunnel bridge first clear
    // the attachment to 0.
    for (const Case &c : {Case{1, 0, 8}, Case{0, 16, 0}, Case{2, 8, 0}}) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        set_type(c.type, nullptr);
        place_on(c.on);
        // Clears the previous pass's fault so only this pass's attachment write fails.
        sim.clear_faults();
        sim.add_fault({"kvd_if_setAttachedBridge", 1, -3});

        const ApplyResult r = apply();

        EXPECT_EQ(r.status, 29);
        EXPECT_EQ(log_lines(r, agent::Level::Warn),
                  Lines{"E eth_access_network_type_hdlr:# ret:[-3]/[error -3] ifname:[eth0], bridge:[" +
                        std::to_string(c.asked) + "]"});
        // The failed attachment write is the only write, and the apply ends there with status 29.
        EXPECT_EQ(writes(r), Lines{bridge_set(c.asked, -3)});
        EXPECT_EQ(r.calls.back().fn, "kvd_if_setAttachedBridge");
        EXPECT_EQ(r.changed, 0u);
    }
}

} // namespace
