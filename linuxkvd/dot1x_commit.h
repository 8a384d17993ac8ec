// The 802.1X hook of the commit. In this backend the 802.1X values are
// only stored and read back; making them real (an authenticator or a
// supplicant per port, from the stored role, servers and credentials)
// belongs in linuxkvd/dot1x_* files and starts here.
#ifndef KVD_LINUX_DOT1X_COMMIT_H
#define KVD_LINUX_DOT1X_COMMIT_H

#include <string>

namespace kvdlinux {

class Host;

// Called once by every kvd_linux_commit after the other daemons, with the
// store as it stands. 0, or nonzero with one line in *err. Does nothing
// yet.
int commit_dot1x(Host &host, std::string *err);

// Called by kvd_linux_down for the state directory: stops what
// commit_dot1x started. Does nothing yet.
void down_dot1x(const std::string &state_dir);

} // namespace kvdlinux

#endif
