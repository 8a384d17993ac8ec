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

// One attribute as the tests compare it: the type with the flag bits masked off, whether
// NLA_F_NESTED was set, and the payload bytes with neither the 4-byte header nor the trailing
// padding.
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
        // The EXPECT records a failure but does not stop the loop; the break after it does, so
        // memcpy never reads a header that runs past the end of the run.
        EXPECT_GE(len - off, sizeof a);
        if (len - off < sizeof a)
            break;
        std::memcpy(&a, p + off, sizeof a);
        // nla_len counts the header and payload but not the padding, so it must be at least
        // NLA_HDRLEN and no more than what is left; a bad length stops the split instead of
        // slicing outside the buffer.
        EXPECT_GE(a.nla_len, NLA_HDRLEN);
        EXPECT_LE(static_cast<std::size_t>(a.nla_len), len - off);
        if (a.nla_len < NLA_HDRLEN || a.nla_len > len - off)
            break;
        Attr x;
        // NLA_TYPE_MASK clears both NLA_F_NESTED and NLA_F_NET_BYTEORDER, so a nested IFLA_AF_SPEC
        // still compares equal to the bare constant.
        x.type = a.nla_type & NLA_TYPE_MASK;
        x.nested = (a.nla_type & NLA_F_NESTED) != 0;
        x.payload.assign(p + off + NLA_HDRLEN, p + off + a.nla_len);
        out.push_back(std::move(x));
        // Steps over the padding too: a one-byte payload gives nla_len 5, but the next attribute
        // starts 8 bytes on.
        off += NLA_ALIGN(a.nla_len);
    }
    // A run that ends exactly on a padded boundary lands on len; an unpadded last attribute would
    // carry off past len and fail here.
    EXPECT_EQ(off, len);
    return out;
}

// A request as the tests read it: the netlink header, the ifinfomsg after it, and the attributes
// that follow the ifinfomsg.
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
    // Each request buffer holds exactly one message, so the header's length must be the whole
    // buffer.
    EXPECT_EQ(m.hdr.nlmsg_len, bytes.size());
    EXPECT_EQ(bytes.size() % 4, 0u);
    // Exactly a request asking for an acknowledgement, with no create, replace or dump flags
    // added.
    EXPECT_EQ(m.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    std::memcpy(&m.ifi, bytes.data() + NLMSG_HDRLEN, sizeof m.ifi);
    // Attributes begin after the 16-byte header and the ifinfomsg aligned to 4: 16 + 16 = 32 bytes
    // in.
    const std::size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
    m.attrs = attrs(bytes.data() + start, bytes.size() - start);
    return m;
}

// Same field order as bridge_vlan_info (flags, then vid); the defaulted == and the operator<<
// below let EXPECT_EQ compare whole vectors and print both sides on a mismatch.
struct Vid {
    std::uint16_t flags;
    std::uint16_t vid;
    bool operator==(const Vid &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Vid &v)
{
    return os << "{flags " << v.flags << ", vid " << v.vid << "}";
}

// The IFLA_BRIDGE_VLAN_INFO entries of a port request's IFLA_AF_SPEC.
std::vector<Vid> vlan_entries(const Message &m)
{
    // A port request carries IFLA_AF_SPEC as its only top-level attribute; anything else returns
    // an empty list, so the vector comparison that follows fails too.
    EXPECT_EQ(m.attrs.size(), 1u);
    if (m.attrs.size() != 1)
        return {};
    EXPECT_EQ(m.attrs[0].type, IFLA_AF_SPEC);
    EXPECT_TRUE(m.attrs[0].nested);
    std::vector<Vid> out;
    // Entries come back in wire order, so a RANGE_BEGIN entry and its RANGE_END entry stay next to
    // each other as the kernel reads them.
    for (const Attr &a : attrs(m.attrs[0].payload.data(), m.attrs[0].payload.size())) {
        EXPECT_EQ(a.type, IFLA_BRIDGE_VLAN_INFO);
        // Each entry's payload must be exactly one bridge_vlan_info (two 16-bit fields), with
        // nothing appended.
        EXPECT_EQ(a.payload.size(), sizeof(bridge_vlan_info));
        bridge_vlan_info info{};
        std::memcpy(&info, a.payload.data(), sizeof info);
        out.push_back(Vid{info.flags, info.vid});
    }
    return out;
}

// Flags of the entry for the untagged id: it is the port's PVID and egresses untagged.
constexpr std::uint16_t kPvidUntagged = BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED;
constexpr std::uint16_t kBegin = BRIDGE_VLAN_INFO_RANGE_BEGIN;
constexpr std::uint16_t kEnd = BRIDGE_VLAN_INFO_RANGE_END;

TEST(LinuxVlanRequests, AccessPortLeavesEveryVlanThenJoinsItsUntaggedOne)
{
    // Port index 7, second argument 0 for an access port, untagged id 20; the members list
    // "20,30-40" is parsed but, for access, left out of the join request.
    const auto reqs = port_vlan_requests(7, 0, 20, *parse_members("20,30-40"));
    ASSERT_EQ(reqs.size(), 2u);

    const Message del = parse(reqs[0]);
    EXPECT_EQ(del.hdr.nlmsg_type, RTM_DELLINK);
    EXPECT_EQ(del.ifi.ifi_family, AF_BRIDGE);
    EXPECT_EQ(del.ifi.ifi_index, 7);
    // The removal clears every id at once as one range: a begin entry for 1 and an end entry for
    // 4094.
    EXPECT_EQ(vlan_entries(del), (std::vector<Vid>{{kBegin, 1}, {kEnd, 4094}}));

    const Message add = parse(reqs[1]);
    EXPECT_EQ(add.hdr.nlmsg_type, RTM_SETLINK);
    EXPECT_EQ(add.ifi.ifi_family, AF_BRIDGE);
    EXPECT_EQ(add.ifi.ifi_index, 7);
    // Access: the members are not joined.
    EXPECT_EQ(vlan_entries(add), (std::vector<Vid>{{kPvidUntagged, 20}}));
}

TEST(LinuxVlanRequests, TrunkPortJoinsItsMembersTaggedAndTheUntaggedIdAsPvid)
{
    // Trunk (1) with untagged id 1 over members 1-4094: id 1 is sent once, as PVID, and the tagged
    // range starts at 2.
    const auto reqs = port_vlan_requests(3, 1, 1, *parse_members("1-4094"));
    ASSERT_EQ(reqs.size(), 2u);
    // The untagged id is cut out of the tagged range.
    EXPECT_EQ(vlan_entries(parse(reqs[1])),
              (std::vector<Vid>{{kPvidUntagged, 1}, {kBegin, 2}, {kEnd, 4094}}));

    // Members 5, 10-20, 100 with untagged id 15: 15 goes first as PVID, 5 and 100 stand alone with
    // flags 0, and 10-20 splits around 15 into ranges 10-14 and 16-20.
    const auto mid = port_vlan_requests(3, 1, 15, *parse_members("5, 10-20,100"));
    EXPECT_EQ(
        vlan_entries(parse(mid[1])),
        (std::vector<Vid>{
            {kPvidUntagged, 15}, {0, 5}, {kBegin, 10}, {kEnd, 14}, {kBegin, 16}, {kEnd, 20}, {0, 100}}));
}

TEST(LinuxVlanRequests, NoUntaggedIdAndNoMembersSendsOnlyTheRemoval)
{
    // Untagged id 0 and no members leave nothing to join, so only the removal is sent.
    const auto reqs = port_vlan_requests(4, 1, 0, {});
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(parse(reqs[0]).hdr.nlmsg_type, RTM_DELLINK);
    // With untagged id 0 no PVID entry is made; member 30 is joined tagged, flags 0.
    const auto tagged_only = port_vlan_requests(4, 1, 0, *parse_members("30"));
    ASSERT_EQ(tagged_only.size(), 2u);
    EXPECT_EQ(vlan_entries(parse(tagged_only[1])), (std::vector<Vid>{{0, 30}}));
}

TEST(LinuxVlanRequests, FilteringSwitchIsABridgeLinkInfoAttribute)
{
    // The switch is a link request on the bridge itself, family AF_UNSPEC, not a per-port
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
    // Reads up to the first NUL, so the kind's payload must carry its terminator for this to
    // compare equal to "bridge".
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info[0].payload.data())), "bridge");
    EXPECT_EQ(info[1].type, IFLA_INFO_DATA);
    const auto data = attrs(info[1].payload.data(), info[1].payload.size());
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].type, IFLA_BR_VLAN_FILTERING);
    // IFLA_BR_VLAN_FILTERING is a single byte: 1 for on.
    EXPECT_EQ(data[0].payload, std::vector<std::uint8_t>{1});
}

TEST(LinuxVlanMembers, ParsesListsAndRangesMergedAndSorted)
{
    // An empty or blank list is a valid, empty member set, not a refusal.
    EXPECT_EQ(*parse_members(""), std::vector<VlanRange>{});
    EXPECT_EQ(*parse_members("  "), std::vector<VlanRange>{});
    EXPECT_EQ(*parse_members("20"), (std::vector<VlanRange>{{20, 20}}));
    EXPECT_EQ(*parse_members("1,10-20"), (std::vector<VlanRange>{{1, 1}, {10, 20}}));
    // Whitespace around items is allowed, the output is sorted, and adjacent ids merge: 10-20 and
    // 21 become 10-21.
    EXPECT_EQ(*parse_members("30, 10-20 ,21,5"), (std::vector<VlanRange>{{5, 5}, {10, 21}, {30, 30}}));
    EXPECT_EQ(*parse_members("1-4094"), (std::vector<VlanRange>{{1, 4094}}));
}

TEST(LinuxVlanMembers, RefusesWhatIsNoList)
{
    // Refused in turn: ids outside 1..4094, a reversed range, empty items, a doubled dash,
    // letters, an open range, a leading sign, two ids without a comma, and leading zeros.
    for (const char *bad : {"0", "4095", "20-10", "1,", ",1", "1--2", "a", "1-", "-5", "1 2", "+5", "00001"})
        EXPECT_FALSE(parse_members(bad).has_value()) << bad;
}

} // namespace
