// The tunnels of HOST.json in `ethcfg status`: per entry its interface as
// the kernel has it and the ports of its bridge.
#ifndef HOST_STATUS_TUNNELS_H
#define HOST_STATUS_TUNNELS_H

#include "status_model.h"

namespace kvdlinux::status {

// Adds a line per HOST.json tunnel to h (none without `tunnels`); its
// problems are added by find_problems.
void add_tunnels(Host &h);

} // namespace kvdlinux::status

#endif
