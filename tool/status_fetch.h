// ethcfg status's read: the Linux library reads the host and hands over
// the status as JSON (kvd_linux_status); the tool only renders it.
#ifndef ETHCFG_STATUS_FETCH_H
#define ETHCFG_STATUS_FETCH_H

#include <string>

#include "kvd_api.h"
#include "status_model.h"

namespace ethcfg::status {

// Throws std::runtime_error with one line naming the file when the host
// cannot be read.
kvdlinux::status::Host fetch_status(const LinuxLibrary &library, const std::string &host_file);

} // namespace ethcfg::status

#endif
