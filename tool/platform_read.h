// The state of an access point as the platform interface itself reports
// it: every read of kvd.h, for every port and the global settings.
#ifndef ETHCFG_PLATFORM_READ_H
#define ETHCFG_PLATFORM_READ_H

#include "kvd_api.h"
#include "kvd_sim.h"

namespace ethcfg {

// Reads through api with handle h; the calls without a handle must reach
// the same access point (a bound simulator, the open host). Throws
// std::runtime_error naming the read and the backend's text when a read
// fails.
//
// What the interface cannot tell, and what the result holds instead:
// - the per-port LLDP switch has no read (only kvd_lldpd_psetIfname): 0;
//   the caller takes it from what its backend knows;
// - the attached bridge is what kvd_if_pgetAttachedBridge reports: the
//   bridge the port is in. A port with none of its own (0, "the tuple's
//   bridge applies") reads as its tuple's bridge;
// - the mesh's DNS-cache switch is read through its real interface name:
//   0 when there is no mesh interface;
// - a RADIUS server's address and secret are read in the interface's
//   fixed fields (45 and 64 characters).
kvdsim::ApState read_state(const KvdApi &api, KvdHandle h);

} // namespace ethcfg

#endif
