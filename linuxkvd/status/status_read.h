// Reads a Linux host's status: the stored settings through the platform
// library opened read-only, the kernel's links and bridge ports through
// rtnetlink, the daemons through their pid files and control sockets.
// Nothing is written.
#ifndef ETHCFG_STATUS_READ_H
#define ETHCFG_STATUS_READ_H

#include "kvd_api.h"
#include "status_model.h"

namespace ethcfg::status {

// Throws std::runtime_error with one line naming the file when the host
// cannot be opened.
Host read_status(const LinuxLibrary &library, const std::string &host_file);

const char *role_name(int role);

} // namespace ethcfg::status

#endif
