/*
 * Builds rtnetlink requests as raw bytes for bridge VLAN filtering. An anonymous Builder writes a
 * netlink header and an ifinfomsg, then appends attributes, each padded to 4 bytes. A nest is
 * opened by remembering its offset and closed by writing its length back at that offset. Each
 * public function drives one or two Builders and calls finish last, which writes the total message
 * length. vlan_change_requests compares two VlanTables id by id and returns at most two messages:
 * a set for new or changed ids, then a delete for dropped ones.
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
    // The nlmsghdr comes first and the ifinfomsg follows it. nlmsg_len stays 0 until finish fills
    // it in, and the sequence number and port id stay zero.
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

    // The returned offset must go to end_nest after the inner attributes are appended. Until then
    // the nest header's length is 0.
    std::size_t begin_nest(std::uint16_t type)
    {
        const std::size_t at = bytes_.size();
        nlattr a{};
        a.nla_type = static_cast<std::uint16_t>(type | NLA_F_NESTED);
        append(&a, sizeof a);
        return at;
    }

    void end_nest(std::size_t at)
    {
        // The length covers the nest header and everything appended after it, padding included,
        // cut to 16 bits.
        const auto len = static_cast<std::uint16_t>(bytes_.size() - at);
        std::memcpy(bytes_.data() + at + offsetof(nlattr, nla_len), &len, sizeof len);
    }

    void attr(std::uint16_t type, const void *data, std::size_t size)
    {
        nlattr a{};
        a.nla_type = type;
        // nla_len is the unpadded size, while append pads the buffer afterwards. A one-byte value
        // gives nla_len 5 but takes 8 bytes.
        a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
        append(&a, sizeof a);
        append(data, size);
    }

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
        // A range of 10..20 becomes two entries: vid 10 with RANGE_BEGIN and vid 20 with
        // RANGE_END, each carrying the same PVID/UNTAGGED flags.
        if (first == last) {
            vlan(flags, first);
            return;
        }
        vlan(static_cast<std::uint16_t>(flags | BRIDGE_VLAN_INFO_RANGE_BEGIN), first);
        vlan(static_cast<std::uint16_t>(flags | BRIDGE_VLAN_INFO_RANGE_END), last);
    }

    NetlinkBytes finish()
    {
        // Call this once, after the last append. It moves bytes_ out, so the Builder is empty
        // afterwards.
        const auto len = static_cast<std::uint32_t>(bytes_.size());
        std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
        return std::move(bytes_);
    }

private:
    void append(const void *data, std::size_t size)
    {
        const auto *p = static_cast<const std::uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        // NLMSG_ALIGN rounds up to a multiple of 4, so every header and attribute starts aligned.
        bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
    }

    NetlinkBytes bytes_;
};

constexpr std::uint16_t kRequest = NLM_F_REQUEST | NLM_F_ACK;

} // namespace

NetlinkBytes vlan_filtering_request(int bridge_ifindex, bool on)
{
    Builder b(RTM_NEWLINK, kRequest, AF_UNSPEC, bridge_ifindex);
    const std::size_t info = b.begin_nest(IFLA_LINKINFO);
    // sizeof counts the terminating NUL, so the kind attribute carries 7 bytes.
    static const char kind[] = "bridge";
    b.attr(IFLA_INFO_KIND, kind, sizeof kind);
    const std::size_t data = b.begin_nest(IFLA_INFO_DATA);
    const std::uint8_t value = on ? 1 : 0;
    b.attr(IFLA_BR_VLAN_FILTERING, &value, sizeof value);
    // The inner nest closes before the outer one, so the outer length includes the finished inner
    // nest.
    b.end_nest(data);
    b.end_nest(info);
    return b.finish();
}

std::vector<NetlinkBytes> vlan_change_requests(int ifindex, bool self, const VlanTable &have,
                                               const VlanTable &want)
{
    std::vector<NetlinkBytes> out;
    // Only UNTAGGED and PVID map to kernel flags. A plain member (kMember alone) is sent with
    // flags 0.
    const auto flags_of = [](std::uint8_t bits) {
        std::uint16_t f = 0;
        if ((bits & VlanTable::kUntagged) != 0)
            f |= BRIDGE_VLAN_INFO_UNTAGGED;
        if ((bits & VlanTable::kPvid) != 0)
            f |= BRIDGE_VLAN_INFO_PVID;
        return f;
    };
    // Opens IFLA_AF_SPEC. With self, BRIDGE_FLAGS_SELF goes inside it before any VLAN entry.
    const auto begin = [&](Builder &b) {
        const std::size_t nest = b.begin_nest(IFLA_AF_SPEC);
        if (self) {
            const std::uint16_t where = BRIDGE_FLAGS_SELF;
            b.attr(IFLA_BRIDGE_FLAGS, &where, sizeof where);
        }
        return nest;
    };

    // First what is new or flagged otherwise, the PVID before the rest, so
    // the port is never without its VLANs while it changes.
    Builder add(RTM_SETLINK, kRequest, AF_BRIDGE, ifindex);
    const std::size_t add_nest = begin(add);
    bool adding = false;
    const int pvid = want.pvid();
    // The PVID is sent only when its bits differ from what the port has. It is skipped later in
    // the loop so it is never sent twice.
    if (pvid != 0 && have.at(pvid) != want.at(pvid)) {
        add.vlan(flags_of(want.at(pvid)), pvid);
        adding = true;
    }
    // A run grows while the next id wants the same bits, still differs from have, and is not the
    // PVID. Example: have empty, want PVID 1 plus tagged 10..12 gives entry 1, then range 10-12
    // with flags 0.
    for (int v = kVlanMin; v <= kVlanMax; ++v) {
        const std::uint8_t w = want.at(v);
        if (w == 0 || w == have.at(v) || v == pvid)
            continue;
        int last = v;
        while (last < kVlanMax && last + 1 != pvid && want.at(last + 1) == w &&
               want.at(last + 1) != have.at(last + 1))
            ++last;
        add.vlan_range(flags_of(w), v, last);
        adding = true;
        // Jumps to the run's end, and the loop's ++v moves past it.
        v = last;
    }
    add.end_nest(add_nest);
    // A Builder with an empty AF_SPEC nest is dropped, so no empty request is returned.
    if (adding)
        out.push_back(add.finish());

    // Then what is no longer wanted.
    Builder del(RTM_DELLINK, kRequest, AF_BRIDGE, ifindex);
    const std::size_t del_nest = begin(del);
    bool removing = false;
    // Selects ids the port has but no longer wants. Deletions carry flags 0, and contiguous ids
    // are merged into one range.
    for (int v = kVlanMin; v <= kVlanMax; ++v) {
        if (have.at(v) == 0 || want.at(v) != 0)
            continue;
        int last = v;
        while (last < kVlanMax && have.at(last + 1) != 0 && want.at(last + 1) == 0)
            ++last;
        del.vlan_range(0, v, last);
        removing = true;
        v = last;
    }
    del.end_nest(del_nest);
    if (removing)
        out.push_back(del.finish());
    return out;
}

NetlinkBytes bridge_vlan_dump_request()
{
    // ifindex 0 with NLM_F_DUMP asks for every AF_BRIDGE link. The mask asks for VLANs as
    // compressed ranges, which add_entry in vlan_table.cpp expands.
    Builder b(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, AF_BRIDGE, 0);
    const std::uint32_t mask = RTEXT_FILTER_BRVLAN_COMPRESSED;
    b.attr(IFLA_EXT_MASK, &mask, sizeof mask);
    return b.finish();
}

} // namespace kvdlinux
