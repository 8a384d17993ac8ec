// Statuses of the Linux backend: 0 success, KVD_NOT_SET (1) for a read with
// nothing to report, and the negative codes below. Netlink failures carry
// libnl's error number: kNetlinkBase - NLE_x.
#ifndef KVD_LINUX_STATUS_H
#define KVD_LINUX_STATUS_H

#include <string>

namespace kvdlinux {

inline constexpr int kOk = 0;
inline constexpr int kBadIndex = -1;      // port index outside HOST.json's ports
inline constexpr int kNoSuchPort = -2;    // a name that is not a port, or no open host
inline constexpr int kBadArgument = -3;   // null pointer, buffer size below 1
inline constexpr int kInternal = -4;      // out of memory or another failure of the backend
inline constexpr int kBadPortState = -5;  // port state other than 0 or 1
inline constexpr int kNoBridgeName = -6;  // bridge number without a name in HOST.json
inline constexpr int kNotABridge = -7;    // the bridge's name is an interface of another kind
inline constexpr int kReadOnly = -8;      // a set on a host opened read-only
inline constexpr int kStoreWrite = -9;    // the store could not be rewritten; nothing changed
inline constexpr int kBadVlanType = -10;  // VLAN type other than 0 (access) or 1 (trunk)
inline constexpr int kBadVlanId = -11;    // untagged id outside 0..4094
inline constexpr int kBadMembers = -12;   // member list not like "1,10-20" within 1..4094
inline constexpr int kBadSwitch = -13;    // an on/off value other than 0 or 1
inline constexpr int kBadInterval = -14;  // LLDP interval outside 1..3600 seconds
inline constexpr int kBadHoldtime = -15;  // LLDP hold time outside 1..65535 seconds
inline constexpr int kNoSuchDevice = -16; // a port's interface vanished from the kernel
// 802.1X values refused before they are stored (dot1x_values.h).
inline constexpr int kControlCharacter = -17;  // text with a byte below 0x20 or DEL
inline constexpr int kTextTooLong = -18;       // text longer than its daemon takes
inline constexpr int kNotAnAddress = -19;      // RADIUS server address not an IP address
inline constexpr int kBadServerPort = -20;     // RADIUS server port outside 0..65535
inline constexpr int kBadRole = -21;           // 802.1X role outside 0..4
inline constexpr int kBadNasIdType = -22;      // NAS-ID type other than 0 or 2
inline constexpr int kBadNasIdDelimiter = -23; // NAS-ID delimiter other than 0 or 1
inline constexpr int kPortNotLocked = -24;     // an 802.1X port's lock not held by the kernel
inline constexpr int kBadGuestVid = -25;       // guest VLAN outside 1..4094
inline constexpr int kGuestNotAware = -26;     // guest VLAN on a port that is not VLAN aware
inline constexpr int kGuestVidTaken = -27;     // guest VLAN equal to VLAN 1 or one of the port's own
// Netlink: kNetlinkBase - (libnl error number, 1..NLE_MAX).
inline constexpr int kNetlinkBase = -100;
inline constexpr int kNetlinkLowest = -199;

// The netlink status for libnl error err (positive or negative).
int netlink_status(int err);

// Readable text of a status; the pointer stays valid for the process.
const char *status_text(int status);

} // namespace kvdlinux

#endif
