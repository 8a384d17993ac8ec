// The end of a daemon's log, for what it said last: logs are appended to
// across restarts, so only the latest lines speak of the present.
#ifndef HOST_STATUS_LOG_H
#define HOST_STATUS_LOG_H

#include <string>

namespace kvdlinux::status {

// The last MiB of the log `name` of the state directory open as dirfd
// (never through a symlink); empty when it cannot be read.
std::string log_tail(int dirfd, const std::string &name);

} // namespace kvdlinux::status

#endif
