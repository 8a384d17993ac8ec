// The rtnetlink requests that bridge VLAN filtering takes, built as bytes
// so they can be checked as data on kernels without VLAN filtering (the
// kernels of our machines) and sent as they are where it exists.
#ifndef KVD_LINUX_VLAN_REQUESTS_H
#define KVD_LINUX_VLAN_REQUESTS_H

#include <cstdint>
#include <vector>

#include "vlan_members.h"
#include "vlan_table.h"

namespace kvdlinux {

using NetlinkBytes = std::vector<std::uint8_t>;

// RTM_NEWLINK for bridge bridge_ifindex with IFLA_LINKINFO { IFLA_INFO_KIND
// "bridge", IFLA_INFO_DATA { IFLA_BR_VLAN_FILTERING on } }.
NetlinkBytes vlan_filtering_request(int bridge_ifindex, bool on);

// The requests that bring one bridge port (or, with self, the bridge
// device's own VLANs: IFLA_BRIDGE_FLAGS BRIDGE_FLAGS_SELF) from have to
// want, family AF_BRIDGE, ifi_index ifindex, in this order:
//  1. RTM_SETLINK with IFLA_AF_SPEC { IFLA_BRIDGE_VLAN_INFO ... } for every
//     id that is new or whose flags change (PVID and UNTAGGED as wanted),
//     the PVID first, runs of equal flags as ranges;
//  2. RTM_DELLINK with the ids no longer wanted.
// Either is left out when it has nothing to send; nothing at all when
// have == want. Every request asks for an ACK; sequence numbers are 0
// (the sender sets them).
std::vector<NetlinkBytes> vlan_change_requests(int ifindex, bool self, const VlanTable &have,
                                               const VlanTable &want);

// RTM_GETLINK dump, family AF_BRIDGE, IFLA_EXT_MASK
// RTEXT_FILTER_BRVLAN_COMPRESSED: every bridge port's (and bridge's) VLANs.
NetlinkBytes bridge_vlan_dump_request();

} // namespace kvdlinux

#endif
