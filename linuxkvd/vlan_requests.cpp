/*
 * Builds rtnetlink requests as byte vectors and sends none of them. Builder writes an nlmsghdr and
 * an ifinfomsg, then attributes, and pads each piece to 4 bytes. A nest records its start offset
 * and has its length patched in when it closes; finish then patches the whole message length, so
 * it must come last. vlan_filtering_request puts the bridge's filtering flag inside
 * IFLA_LINKINFO/IFLA_INFO_DATA. port_vlan_requests returns a delete of every VLAN on the port,
 * then, when there is anything to add, a set of the PVID and the tagged ranges.
 */
#include "vlan_requests.h"

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace kvdlinux {

namespace {

// Appends netlink message parts with the kernel's 4-byte alignment.
class Builder {
public:
    // The header is written with length 0 and is patched by finish. The sequence number and port
    // id stay 0.
    Builder(std::uint16_t type, std::uint16_t flags, std::uint8_t family, int ifindex)
    {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_flags = flags;
        append(&h, sizeof h);
        ifinfomsg ifi{};
        ifi.ifi_family = family;
        ifi.ifi_index = ifindex;
        append(&ifi, sizeof ifi);
    }

    // Returns the offset of the nest's header. Its nla_len stays 0 until end_nest is called with
    // that offset.
    std::size_t begin_nest(std::uint16_t type)
    {
        const std::size_t at = bytes_.size();
        nlattr a{};
        a.nla_type = static_cast<std::uint16_t>(type | NLA_F_NESTED);
        append(&a, sizeof a);
        return at;
    }

    // The length covers the nest header and all padded content appended since begin_nest. Close
    // nests inner first, as vlan_filtering_request does with data before info.
    void end_nest(std::size_t at)
    {
        const auto len = static_cast<std::uint16_t>(bytes_.size() - at);
        std::memcpy(bytes_.data() + at + offsetof(nlattr, nla_len), &len, sizeof len);
    }

    // nla_len counts the header plus the unpadded payload, while append pads the buffer. A 1-byte
    // value gives nla_len 5 but takes 8 bytes.
    void attr(std::uint16_t type, const void *data, std::size_t size)
    {
        nlattr a{};
        a.nla_type = type;
        a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
        append(&a, sizeof a);
        append(data, size);
    }

    // bridge_vlan_info is a 16-bit flags field and a 16-bit vid, so each entry is an 8-byte
    // attribute.
    void vlan(std::uint16_t flags, int vid)
    {
        bridge_vlan_info info{};
        info.flags = flags;
        info.vid = static_cast<std::uint16_t>(vid);
        attr(IFLA_BRIDGE_VLAN_INFO, &info, sizeof info);
    }

    // A range as the kernel takes it: one entry, or a begin and an end.
    void vlan_range(std::uint16_t flags, int first, int last)
    {
        // Range 5..5 gives one plain entry. Range 10..20 gives a RANGE_BEGIN entry for 10 and a
        // RANGE_END entry for 20, both carrying the caller's flags.
        if (first == last) {
            vlan(flags, first);
            return;
        }
        vlan(static_cast<std::uint16_t>(flags | BRIDGE_VLAN_INFO_RANGE_BEGIN), first);
        vlan(static_cast<std::uint16_t>(flags | BRIDGE_VLAN_INFO_RANGE_END), last);
    }

    // The bytes are moved out, so each Builder yields one message.
    NetlinkBytes finish()
    {
        const auto len = static_cast<std::uint32_t>(bytes_.size());
        std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
        return std::move(bytes_);
    }

private:
    // NLMSG_ALIGN rounds up to a multiple of 4 and pads with zeros. The 4-byte attribute header
    // plus the 7 bytes of "bridge" make 11 bytes, which become 12.
    void append(const void *data, std::size_t size)
    {
        const auto *p = static_cast<const std::uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
    }

    NetlinkBytes bytes_;
};

// Every request asks for an ACK, so the sender gets a status for each message.
constexpr std::uint16_t kRequest = NLM_F_REQUEST | NLM_F_ACK;

} // namespace

NetlinkBytes vlan_filtering_request(int bridge_ifindex, bool on)
{
    Builder b(RTM_NEWLINK, kRequest, AF_UNSPEC, bridge_ifindex);
    const std::size_t info = b.begin_nest(IFLA_LINKINFO);
    static const char kind[] = "bridge";
    // sizeof counts the terminating NUL, so the kind is sent as 7 bytes.
    b.attr(IFLA_INFO_KIND, kind, sizeof kind);
    const std::size_t data = b.begin_nest(IFLA_INFO_DATA);
    const std::uint8_t value = on ? 1 : 0;
    b.attr(IFLA_BR_VLAN_FILTERING, &value, sizeof value);
    b.end_nest(data);
    b.end_nest(info);
    return b.finish();
}

std::vector<NetlinkBytes> port_vlan_requests(int port_ifindex, int type, int untag_id,
                                             const std::vector<VlanRange> &members)
{
    std::vector<NetlinkBytes> out;

    // The delete covers 1..4094 as one begin/end pair, so the set that follows starts from a port
    // in no VLAN.
    Builder del(RTM_DELLINK, kRequest, AF_BRIDGE, port_ifindex);
    const std::size_t del_nest = del.begin_nest(IFLA_AF_SPEC);
    del.vlan_range(0, kVlanMin, kVlanMax);
    del.end_nest(del_nest);
    out.push_back(del.finish());

    Builder add(RTM_SETLINK, kRequest, AF_BRIDGE, port_ifindex);
    const std::size_t add_nest = add.begin_nest(IFLA_AF_SPEC);
    bool any = false;
    // An untag_id outside 1..4094, such as 0, adds no PVID entry.
    if (untag_id >= kVlanMin && untag_id <= kVlanMax) {
        add.vlan(BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED, untag_id);
        any = true;
    }
    // For any type other than 1, the member ranges are ignored.
    if (type == 1) {
        for (const VlanRange &r : members) {
            // The untagged id is not also tagged: cut it out of its range.
            if (untag_id >= r.first && untag_id <= r.second) {
                // With untag 10 and range 1..20, this sends 1..9 and 11..20. With untag 1 and
                // range 1..1, nothing is sent for the range.
                if (r.first < untag_id)
                    add.vlan_range(0, r.first, untag_id - 1);
                if (untag_id < r.second)
                    add.vlan_range(0, untag_id + 1, r.second);
            } else {
                add.vlan_range(0, r.first, r.second);
            }
            any = true;
        }
    }
    // The nest is closed even when the message is dropped below.
    add.end_nest(add_nest);
    // An access port with untag_id 0 gets a one-element result: only the delete.
    if (any)
        out.push_back(add.finish());
    return out;
}

} // namespace kvdlinux
