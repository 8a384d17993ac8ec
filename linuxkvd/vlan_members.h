// The VLAN tuple's member list: "1,10-20" (ids and ranges of ids 1..4094,
// separated by commas, spaces around items allowed; "" for none).
#ifndef KVD_LINUX_VLAN_MEMBERS_H
#define KVD_LINUX_VLAN_MEMBERS_H

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kvdlinux {

inline constexpr int kVlanMin = 1;
inline constexpr int kVlanMax = 4094;

using VlanRange = std::pair<int, int>; // first, last (inclusive)

// The ranges of a member list, sorted and merged; nothing when malformed.
std::optional<std::vector<VlanRange>> parse_members(std::string_view text);

} // namespace kvdlinux

#endif
