// What an apply needs before it changes anything (kvd_linux_preflight):
// the right to change the host, socket paths that fit, the daemons'
// programs.
#ifndef KVD_LINUX_PREFLIGHT_H
#define KVD_LINUX_PREFLIGHT_H

#include <string>

#include "host_config.h"

namespace kvdlinux {

// The longest path of a Unix socket the backend or its daemons create under
// the state directory.
std::string longest_socket_path(const HostConfig &cfg);

// An error naming host_file and what needs the right when this process may
// not change the host's network (CAP_NET_ADMIN).
Error privilege_check(const std::string &host_file, const std::string &what);

// What keeps an apply from going ahead, one line naming host_file.
Error preflight(const HostConfig &cfg, const std::string &host_file);

} // namespace kvdlinux

#endif
