// The rtnetlink requests bridge VLAN filtering would take, checked as data
// (the kernels here have no VLAN filtering to send them to), and the member
// list syntax.
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlan_members.h"
#include "vlan_requests.h"

namespace {

using namespace kvdlinux;

// One attribute as attrs splits it out: the type with the flag bits masked off, whether
// NLA_F_NESTED was set, and only the payload bytes, with neither the 4-byte header nor the
// trailing padding.
struct Attr {
    std::uint16_t type = 0;
    bool nested = false;
    std::vector<std::uint8_t> payload;
};

// Splits a run of attributes, checking every length and the 4-byte padding.
std::vector<Attr> attrs(const std::uint8_t *p, std::size_t len)
{
    std::vector<Attr> out;
    std::size_t off = 0;
    while (off < len) {
        nlattr a{};
        // A failed check is recorded and the loop breaks, so a short header or an nla_len past the
        // end never makes the memcpy or assign read outside the buffer.
        EXPECT_GE(len - off, sizeof a);
        if (len - off < sizeof a)
            break;
        std::memcpy(&a, p + off, sizeof a);
        EXPECT_GE(a.nla_len, NLA_HDRLEN);
        // nla_len counts the header plus the payload but not the padding, so it may reach exactly
        // to len but never beyond it.
        EXPECT_LE(static_cast<std::size_t>(a.nla_len), len - off);
        if (a.nla_len < NLA_HDRLEN || a.nla_len > len - off)
            break;
        Attr x;
        // Masking with NLA_TYPE_MASK drops the nested and byte-order flag bits, so the type
        // compares equal to plain constants such as IFLA_AF_SPEC.
        x.type = a.nla_type & NLA_TYPE_MASK;
        x.nested = (a.nla_type & NLA_F_NESTED) != 0;
        x.payload.assign(p + off + NLA_HDRLEN, p + off + a.nla_len);
        out.push_back(std::move(x));
        // Steps by the padded length: an attribute with a 2-byte payload has nla_len 6 but takes 8
        // bytes, so the next header starts at off + 8.
        off += NLA_ALIGN(a.nla_len);
    }
    // This also catches a missing final pad: a last attribute with nla_len 6 that ends the buffer
    // at 6 leaves off at 8, not 6.
    EXPECT_EQ(off, len);
    return out;
}

// A request split into its netlink header, its ifinfomsg and its top-level attributes.
struct Message {
    nlmsghdr hdr{};
    ifinfomsg ifi{};
    std::vector<Attr> attrs;
};

Message parse(const NetlinkBytes &bytes)
{
    Message m;
    EXPECT_GE(bytes.size(), NLMSG_LENGTH(sizeof(ifinfomsg)));
    std::memcpy(&m.hdr, bytes.data(), sizeof m.hdr);
    // The header's length must match the buffer exactly and be a multiple of 4, so no trailing
    // bytes and no short message pass.
    EXPECT_EQ(m.hdr.nlmsg_len, bytes.size());
    EXPECT_EQ(bytes.size() % 4, 0u);
    // Every request is expected to ask for an acknowledgement and carry no other flags.
    EXPECT_EQ(m.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    std::memcpy(&m.ifi, bytes.data() + NLMSG_HDRLEN, sizeof m.ifi);
    // Attributes begin after the header and after the ifinfomsg padded to a 4-byte boundary.
    const std::size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
    m.attrs = attrs(bytes.data() + start, bytes.size() - start);
    return m;
}

// One bridge_vlan_info reduced to its flags and VLAN id; the defaulted == lets whole expected
// lists compare in order.
struct Vid {
    std::uint16_t flags;
    std::uint16_t vid;
    bool operator==(const Vid &) const = default;
};

// Lets gtest print a Vid in a failure message instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Vid &v)
{
    return os << "{flags " << v.flags << ", vid " << v.vid << "}";
}

// The IFLA_BRIDGE_VLAN_INFO entries of a port request's IFLA_AF_SPEC.
std::vector<Vid> vlan_entries(const Message &m)
{
    // A port request must carry only IFLA_AF_SPEC; on any other count an empty list is returned so
    // the comparison fails without indexing a missing attribute.
    EXPECT_EQ(m.attrs.size(), 1u);
    if (m.attrs.size() != 1)
        return {};
    EXPECT_EQ(m.attrs[0].type, IFLA_AF_SPEC);
    EXPECT_TRUE(m.attrs[0].nested);
    std::vector<Vid> out;
    for (const Attr &a : attrs(m.attrs[0].payload.data(), m.attrs[0].payload.size())) {
        EXPECT_EQ(a.type, IFLA_BRIDGE_VLAN_INFO);
        // Each nested entry must be exactly one bridge_vlan_info; the entries keep the order they
        // were sent in.
        EXPECT_EQ(a.payload.size(), sizeof(bridge_vlan_info));
        bridge_vlan_info info{};
        std::memcpy(&info, a.payload.data(), sizeof info);
        out.push_back(Vid{info.flags, info.vid});
    }
    return out;
}

// Flags of the one untagged id that is also the port's PVID.
constexpr std::uint16_t kPvidUntagged = BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED;
// A kBegin entry and the next kEnd entry bracket a range: {kBegin, 2} then {kEnd, 4094} mean ids 2
// to 4094.
constexpr std::uint16_t kBegin = BRIDGE_VLAN_INFO_RANGE_BEGIN;
constexpr std::uint16_t kEnd = BRIDGE_VLAN_INFO_RANGE_END;

// Builds the table wanted_vlans gives a type, an untagged id and a member list; the member text
// must parse, since the optional is dereferenced unchecked.
VlanTable tuple(int type, int untag_id, const char *members)
{
    return wanted_vlans(type, untag_id, *parse_members(members));
}

struct ChangeCase {
    const char *name;
    VlanTable have;
    VlanTable want;
    // Entries in the order the request must list them, compared element by element.
    std::vector<Vid> add;    // the RTM_SETLINK's entries, empty: none sent
    std::vector<Vid> remove; // the RTM_DELLINK's entries, empty: none sent
};

// Additions come first and removals last, so a port keeps its VLANs while
// it changes; only the difference is sent.
TEST(LinuxVlanRequests, ChangesAddWhatIsNewThenRemoveWhatIsNoLongerWanted)
{
    // The empty table, the starting point of a port with no VLANs yet.
    const VlanTable none;
    // Worked case: untagged id 15 with members 5,10-20,100 sends 15 as PVID/untagged, 5 and 100 as
    // single entries with flags 0, and 10-20 split around 15 into 10-14 and 16-20; for type 0 only
    // the untagged id is sent, whatever the member list says.
    const ChangeCase cases[] = {
        {"access port joins", tuple(0, 1, ""), tuple(0, 20, "20,30-40"), {{kPvidUntagged, 20}}, {{0, 1}}},
        {"trunk from nothing",
         none,
         tuple(1, 1, "1-4094"),
         {{kPvidUntagged, 1}, {kBegin, 2}, {kEnd, 4094}},
         {}},
        {"untagged id cut out of the tagged ranges",
         none,
         tuple(1, 15, "5, 10-20,100"),
         {{kPvidUntagged, 15}, {0, 5}, {kBegin, 10}, {kEnd, 14}, {kBegin, 16}, {kEnd, 20}, {0, 100}},
         {}},
        {"access port moves", tuple(0, 20, ""), tuple(0, 30, ""), {{kPvidUntagged, 30}}, {{0, 20}}},
        {"trunk loses members",
         tuple(1, 1, "1-100"),
         tuple(1, 1, "1-10,50"),
         {},
         {{kBegin, 11}, {kEnd, 49}, {kBegin, 51}, {kEnd, 100}}},
        {"untagged id becomes tagged",
         tuple(1, 20, "20,30"),
         tuple(1, 30, "20,30"),
         {{kPvidUntagged, 30}, {0, 20}},
         {}},
        {"no untagged id and no members", tuple(1, 1, "1-5"), tuple(1, 0, ""), {}, {{kBegin, 1}, {kEnd, 5}}},
        {"steady", tuple(1, 1, "1-4094"), tuple(1, 1, "1-4094"), {}, {}},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Interface index 7 and false mark an ordinary port; the next test passes true for the
        // bridge device itself.
        const auto reqs = vlan_change_requests(7, false, c.have, c.want);
        // Zero, one or two requests: one only for a non-empty side, so "steady" sends nothing.
        ASSERT_EQ(reqs.size(), (c.add.empty() ? 0u : 1u) + (c.remove.empty() ? 0u : 1u));
        // The add request comes before the removal, so when both are present the removal is
        // reqs[1].
        std::size_t at = 0;
        if (!c.add.empty()) {
            const Message add = parse(reqs[at++]);
            EXPECT_EQ(add.hdr.nlmsg_type, RTM_SETLINK);
            EXPECT_EQ(add.ifi.ifi_family, AF_BRIDGE);
            EXPECT_EQ(add.ifi.ifi_index, 7);
            EXPECT_EQ(vlan_entries(add), c.add);
        }
        if (!c.remove.empty()) {
            const Message del = parse(reqs[at]);
            EXPECT_EQ(del.hdr.nlmsg_type, RTM_DELLINK);
            EXPECT_EQ(del.ifi.ifi_family, AF_BRIDGE);
            EXPECT_EQ(del.ifi.ifi_index, 7);
            EXPECT_EQ(vlan_entries(del), c.remove);
        }
    }
}

TEST(LinuxVlanRequests, TheBridgeDeviceItselfIsAddressedWithTheSelfFlag)
{
    // Starting from an empty table, tuple(0, 1, "") needs one addition and no removal, so exactly
    // one request results.
    const auto reqs = vlan_change_requests(9, true, VlanTable(), tuple(0, 1, ""));
    ASSERT_EQ(reqs.size(), 1u);
    const Message m = parse(reqs[0]);
    ASSERT_EQ(m.attrs.size(), 1u);
    const auto inner = attrs(m.attrs[0].payload.data(), m.attrs[0].payload.size());
    // With the self flag the af spec holds IFLA_BRIDGE_FLAGS first and then the single VLAN entry.
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0].type, IFLA_BRIDGE_FLAGS);
    std::uint16_t flags = 0;
    ASSERT_EQ(inner[0].payload.size(), sizeof flags);
    std::memcpy(&flags, inner[0].payload.data(), sizeof flags);
    EXPECT_EQ(flags, BRIDGE_FLAGS_SELF);
    EXPECT_EQ(inner[1].type, IFLA_BRIDGE_VLAN_INFO);
}

// The kernel's dump, ranges included, reads back as the table a tuple asks
// for, and spells its members.
TEST(LinuxVlanTable, DumpEntriesAndRangesReadBackAsTheTuplesTable)
{
    VlanTable seen;
    // Shared state between calls: it carries an open kBegin forward so the following kEnd closes
    // that range.
    int range = 0;
    // These are the same entries the request test expects for tuple(1, 15, "5, 10-20,100"), minus
    // 100, fed back as a dump would list them.
    seen.add_entry(kPvidUntagged, 15, &range);
    seen.add_entry(0, 5, &range);
    seen.add_entry(kBegin, 10, &range);
    seen.add_entry(kEnd, 14, &range);
    seen.add_entry(kBegin, 16, &range);
    seen.add_entry(kEnd, 20, &range);
    EXPECT_EQ(seen, tuple(1, 15, "5,10-20"));
    EXPECT_EQ(seen.pvid(), 15);
    EXPECT_TRUE(seen.any_tagged());
    EXPECT_EQ(seen.members_text(), "5,10-20");
    // An access table holds only its untagged id, so nothing counts as tagged even though members
    // were given.
    EXPECT_FALSE(tuple(0, 20, "20,30").any_tagged());
    EXPECT_EQ(VlanTable().members_text(), "");
}

TEST(LinuxVlanRequests, FilteringSwitchIsABridgeLinkInfoAttribute)
{
    // Turning filtering on is a link-level change: RTM_NEWLINK with AF_UNSPEC rather than an
    // AF_BRIDGE request.
    const Message m = parse(vlan_filtering_request(9, true));
    EXPECT_EQ(m.hdr.nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(m.ifi.ifi_family, AF_UNSPEC);
    EXPECT_EQ(m.ifi.ifi_index, 9);
    ASSERT_EQ(m.attrs.size(), 1u);
    EXPECT_EQ(m.attrs[0].type, IFLA_LINKINFO);
    const auto info = attrs(m.attrs[0].payload.data(), m.attrs[0].payload.size());
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].type, IFLA_INFO_KIND);
    // The kind's payload carries its terminating NUL, where the std::string construction stops.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info[0].payload.data())), "bridge");
    EXPECT_EQ(info[1].type, IFLA_INFO_DATA);
    const auto data = attrs(info[1].payload.data(), info[1].payload.size());
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].type, IFLA_BR_VLAN_FILTERING);
    // Enabled is a single byte holding 1.
    EXPECT_EQ(data[0].payload, std::vector<std::uint8_t>{1});
}

TEST(LinuxVlanMembers, ParsesListsAndRangesMergedAndSorted)
{
    // Empty or blank text is an empty member list, not a refusal.
    EXPECT_EQ(*parse_members(""), std::vector<VlanRange>{});
    EXPECT_EQ(*parse_members("  "), std::vector<VlanRange>{});
    EXPECT_EQ(*parse_members("20"), (std::vector<VlanRange>{{20, 20}}));
    EXPECT_EQ(*parse_members("1,10-20"), (std::vector<VlanRange>{{1, 1}, {10, 20}}));
    // Spaces around items are allowed; the result is sorted and touching ranges merge, so 10-20
    // and 21 become 10-21.
    EXPECT_EQ(*parse_members("30, 10-20 ,21,5"), (std::vector<VlanRange>{{5, 5}, {10, 21}, {30, 30}}));
    EXPECT_EQ(*parse_members("1-4094"), (std::vector<VlanRange>{{1, 4094}}));
}

TEST(LinuxVlanMembers, RefusesWhatIsNoList)
{
    // Refused: ids outside 1 to 4094, reversed ranges, empty items, doubled or dangling dashes,
    // non-digits, a space between numbers, a plus sign and leading zeros.
    for (const char *bad : {"0", "4095", "20-10", "1,", ",1", "1--2", "a", "1-", "-5", "1 2", "+5", "00001"})
        EXPECT_FALSE(parse_members(bad).has_value()) << bad;
}

} // namespace
