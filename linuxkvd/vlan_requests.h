// The rtnetlink requests that bridge VLAN filtering takes, built as bytes
// so they can be checked as data on kernels without VLAN filtering (the
// kernels of our machines) and sent as they are where it exists.
#ifndef KVD_LINUX_VLAN_REQUESTS_H
#define KVD_LINUX_VLAN_REQUESTS_H

#include <cstdint>
#include <vector>

#include "vlan_members.h"

namespace kvdlinux {

using NetlinkBytes = std::vector<std::uint8_t>;

// RTM_NEWLINK for bridge bridge_ifindex with IFLA_LINKINFO { IFLA_INFO_KIND
// "bridge", IFLA_INFO_DATA { IFLA_BR_VLAN_FILTERING on } }.
NetlinkBytes vlan_filtering_request(int bridge_ifindex, bool on);

// For one bridge port (family AF_BRIDGE, ifi_index port_ifindex):
//  1. RTM_DELLINK with IFLA_AF_SPEC { IFLA_BRIDGE_VLAN_INFO range 1..4094 }:
//     the port leaves every VLAN;
//  2. RTM_SETLINK with IFLA_AF_SPEC { IFLA_BRIDGE_VLAN_INFO ... }: type 0
//     (access) untagged member and PVID of untag_id only; type 1 (trunk)
//     that plus the member ranges tagged (untag_id cut out of them).
//     Left out when there is nothing to add (untag_id 0 and no members).
// Every request asks for an ACK; sequence numbers are 0 (the sender sets
// them).
std::vector<NetlinkBytes> port_vlan_requests(int port_ifindex, int type, int untag_id,
                                             const std::vector<VlanRange> &members);

} // namespace kvdlinux

#endif
