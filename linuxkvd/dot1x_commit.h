// The 802.1X hook of the commit: an authenticator or a supplicant per
// port, from the stored role, servers, NAS-ID and credentials (dot1x/).
#ifndef KVD_LINUX_DOT1X_COMMIT_H
#define KVD_LINUX_DOT1X_COMMIT_H

#include <string>

namespace kvdlinux {

class Host;

// Called once by every kvd_linux_commit after the other daemons, with the
// store as it stands. A port whose 802.1X settings did not change keeps its
// daemons. 0, or nonzero with one line in *err.
int commit_dot1x(Host &host, std::string *err);

// Called by kvd_linux_down for the state directory: stops what
// commit_dot1x started.
void down_dot1x(const std::string &state_dir);

} // namespace kvdlinux

#endif
