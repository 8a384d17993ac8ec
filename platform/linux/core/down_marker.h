// The mark `ethcfg down` leaves in the state directory: the host's daemons
// were stopped on purpose, and nothing should run until the next apply,
// whose commit removes it. Status reads it to tell a host that was brought
// down from one whose daemons died.
#ifndef KVD_LINUX_DOWN_MARKER_H
#define KVD_LINUX_DOWN_MARKER_H

namespace kvdlinux {

inline constexpr const char *kDownMarker = "down";

} // namespace kvdlinux

#endif
