// The 802.1X hook of the commit: an authenticator or a supplicant per
// port, from the stored role, servers, NAS-ID and credentials (dot1x/).
#ifndef KVD_LINUX_DOT1X_COMMIT_H
#define KVD_LINUX_DOT1X_COMMIT_H

#include <string>
#include <vector>

#include "error.h"

namespace kvdlinux {

class Host;

// Called once by every kvd_linux_commit after the other daemons, with the
// store as it stands. A port whose 802.1X settings did not change keeps its
// daemons. A failure holds one line (every failed port in it). *touched
// gets the ports whose daemons were started or stopped. A dry run's host
// gets the actions that would be taken, and nothing is done.
Error commit_dot1x(Host &host, std::vector<std::string> *touched);

// Called by kvd_linux_down for the state directory: stops what
// commit_dot1x started; actions (when given) gets a line per daemon stopped.
void down_dot1x(const std::string &state_dir, int dirfd, std::vector<std::string> *actions = nullptr);

} // namespace kvdlinux

#endif
