// A port's VLAN as the 802.1X authorizer moved it (a RADIUS-assigned VLAN,
// or the guest VLAN): the port's VLANs as the session wants them, not
// drift for the next apply to undo.
#ifndef KVD_LINUX_VLAN_ASSIGNMENT_H
#define KVD_LINUX_VLAN_ASSIGNMENT_H

#include <optional>
#include <string>

#include "vlan_table.h"

namespace kvdlinux {

struct VlanAssignment {
    int vid = 0;
    bool guest = false;
};

// What the authorizer wrote for the port; nullopt when it wrote nothing,
// or when no policy of the port asks for dynamic or guest VLANs.
std::optional<VlanAssignment> vlan_assignment(const std::string &state_dir, const std::string &ifname);

// The port's VLANs under that assignment: the tuple with vid untagged, or
// the guest VLAN alone.
VlanTable assigned_vlans(const VlanAssignment &a, int type, const std::vector<VlanRange> &members);

} // namespace kvdlinux

#endif
