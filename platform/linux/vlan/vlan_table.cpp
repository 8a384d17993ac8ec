/*
 * Keeps a port's VLANs as one byte of kMember/kUntagged/kPvid bits per id, indexed by the vid
 * itself; slot 0 stays unused. add sets the bits, add_entry turns dump entries and ranges into add
 * calls, and the readers scan ids 1..4094. wanted_vlans builds the table a VLAN tuple asks for, so
 * it can be compared with the one read from the kernel.
 */
#include "vlan_table.h"

#include <linux/if_bridge.h>

#include <algorithm>

namespace kvdlinux {

void VlanTable::add(int vid, std::uint16_t bridge_flags)
{
    // Ids outside 1..4094 are silently ignored.
    if (vid < kVlanMin || vid > kVlanMax)
        return;
    std::uint8_t b = kMember;
    if ((bridge_flags & BRIDGE_VLAN_INFO_UNTAGGED) != 0)
        b |= kUntagged;
    if ((bridge_flags & BRIDGE_VLAN_INFO_PVID) != 0) {
        // A port has one PVID.
        for (std::uint8_t &other : bits_)
            other = static_cast<std::uint8_t>(other & ~kPvid);
        b |= kPvid;
    }
    // The whole byte is overwritten, so adding an id again drops any UNTAGGED or PVID bits it had
    // before.
    bits_[static_cast<std::size_t>(vid)] = b;
}

void VlanTable::add_entry(std::uint16_t bridge_flags, int vid, int *range_begin)
{
    // A range begin only records its vid. Nothing is added until the matching end arrives.
    if ((bridge_flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) != 0) {
        *range_begin = vid;
        return;
    }
    // An end with no open begin (range_begin 0) counts as a single id. Begin 10 then end 20 adds
    // 10..20, each with the end entry's flags.
    const int first =
        (bridge_flags & BRIDGE_VLAN_INFO_RANGE_END) != 0 && *range_begin > 0 ? *range_begin : vid;
    *range_begin = 0;
    for (int v = first; v <= vid; ++v)
        add(v, bridge_flags);
}

bool VlanTable::empty() const
{
    return std::ranges::all_of(bits_, [](std::uint8_t b) { return b == 0; });
}

int VlanTable::pvid() const
{
    for (int v = kVlanMin; v <= kVlanMax; ++v)
        if ((at(v) & kPvid) != 0)
            return v;
    return 0;
}

// An id is tagged when it is a member without the untagged bit.
bool VlanTable::any_tagged() const
{
    for (int v = kVlanMin; v <= kVlanMax; ++v)
        if ((at(v) & (kMember | kUntagged)) == kMember)
            return true;
    return false;
}

std::string VlanTable::members_text() const
{
    std::string out;
    for (int v = kVlanMin; v <= kVlanMax; ++v) {
        if (at(v) == 0)
            continue;
        int last = v;
        // Runs of consecutive ids collapse into ranges: ids 1 and 10..20 give "1,10-20".
        while (last < kVlanMax && at(last + 1) != 0)
            ++last;
        if (!out.empty())
            out += ',';
        out += std::to_string(v);
        if (last > v)
            out += '-' + std::to_string(last);
        v = last;
    }
    return out;
}

VlanTable wanted_vlans(int type, int untag_id, const std::vector<VlanRange> &members)
{
    VlanTable t;
    // Only type 1 adds the members, all tagged; any other type ignores them. The untagged id is
    // added last, so it overrides a tagged member of the same id and clears the PVID everywhere
    // else.
    if (type == 1)
        for (const VlanRange &r : members)
            for (int v = r.first; v <= r.second; ++v)
                t.add(v, 0);
    if (untag_id >= kVlanMin && untag_id <= kVlanMax)
        t.add(untag_id, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED);
    return t;
}

} // namespace kvdlinux
