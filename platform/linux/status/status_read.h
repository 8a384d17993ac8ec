// Reads a Linux host's status: the stored settings through the host
// opened read-only, the kernel's links and bridge ports through
// rtnetlink, the daemons through their pid files and control sockets.
// Nothing is written.
#ifndef HOST_STATUS_READ_H
#define HOST_STATUS_READ_H

#include <string>

#include "error.h"
#include "status_model.h"

namespace kvdlinux::status {

// The open's error (one line naming the file) when the host cannot be
// opened and is not merely missing ports.
kvdlinux::Result<Host> read_status(const std::string &host_file);

const char *role_name(int role);

} // namespace kvdlinux::status

#endif
