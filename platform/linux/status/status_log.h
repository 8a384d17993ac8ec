// The end of a daemon's log, for what it said last: logs are appended to
// across restarts, so only the latest lines speak of the present.
#ifndef HOST_STATUS_LOG_H
#define HOST_STATUS_LOG_H

#include <string>

namespace kvdlinux::status {

// The last MiB of the file at path; empty when it cannot be read.
std::string log_tail(const std::string &path);

} // namespace kvdlinux::status

#endif
