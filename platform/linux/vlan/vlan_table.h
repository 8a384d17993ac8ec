// A bridge port's VLANs as the kernel's VLAN filtering holds them, and the
// table a VLAN tuple asks for, so that the two can be compared and the
// difference sent.
#ifndef KVD_LINUX_VLAN_TABLE_H
#define KVD_LINUX_VLAN_TABLE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vlan_members.h"

namespace kvdlinux {

class VlanTable {
public:
    static constexpr std::uint8_t kMember = 1;
    static constexpr std::uint8_t kUntagged = 2; // egress untagged
    static constexpr std::uint8_t kPvid = 4;     // untagged ingress lands here

    // vid 1..4094; flags BRIDGE_VLAN_INFO_PVID / _UNTAGGED (if_bridge.h).
    void add(int vid, std::uint16_t bridge_flags);
    // One IFLA_BRIDGE_VLAN_INFO entry of a dump, ranges (RANGE_BEGIN ..
    // RANGE_END) included; range_begin carries the open range between calls.
    void add_entry(std::uint16_t bridge_flags, int vid, int *range_begin);

    std::uint8_t at(int vid) const { return bits_[static_cast<std::size_t>(vid)]; }
    bool empty() const;
    // The PVID, 0 when none.
    int pvid() const;
    // Every member id as a member list ("1,10-20"), "" when none.
    std::string members_text() const;
    bool any_tagged() const;

    bool operator==(const VlanTable &) const = default;

private:
    std::array<std::uint8_t, kVlanMax + 1> bits_{};
};

// What a VLAN tuple asks of a port: type 0 (access) the untagged id only,
// untagged and PVID; type 1 (trunk) that plus the members tagged (the
// untagged id stays untagged). untag_id 0: no untagged VLAN.
VlanTable wanted_vlans(int type, int untag_id, const std::vector<VlanRange> &members);

} // namespace kvdlinux

#endif
