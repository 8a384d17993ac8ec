// Where a host's state disagrees with itself: a port open to someone its
// hostapd did not authorize, a lock the kernel does not hold, a daemon that
// should run but does not.
#ifndef HOST_STATUS_CHECK_H
#define HOST_STATUS_CHECK_H

#include "status_model.h"

#include <string>
#include <vector>

namespace kvdlinux::status {

// One line per disagreement, in port order, then the daemons.
std::vector<std::string> find_problems(const Host &host);

} // namespace kvdlinux::status

#endif
