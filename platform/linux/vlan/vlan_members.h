// The VLAN tuple's member list: "1,10-20" (ids and ranges of ids 1..4094,
// separated by commas, spaces around items allowed; "" for none).
#ifndef KVD_LINUX_VLAN_MEMBERS_H
#define KVD_LINUX_VLAN_MEMBERS_H

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kvdlinux {

inline constexpr int kVlanMin = 1;
inline constexpr int kVlanMax = 4094;

using VlanRange = std::pair<int, int>; // first, last (inclusive)

// Longer lists are refused before they are parsed or stored.
inline constexpr std::size_t kMembersMax = 4096;

// The ranges of a member list, sorted and merged; nothing when malformed.
std::optional<std::vector<VlanRange>> parse_members(std::string_view text);

// The status of a set of this list: kOk, kControlCharacter (a byte below
// 0x20 or DEL, which a well-formed list never holds; refused before the
// syntax, so the reason is precise), kTextTooLong or kBadMembers; kBadArgument
// for null.
int members_status(const char *text);

} // namespace kvdlinux

#endif
