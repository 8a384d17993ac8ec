// `ethcfg lock`: closes ports before the first commit, for an early boot
// step, without the kernel model, the store's writer or any daemon.
#ifndef KVD_LINUX_BOOT_LOCK_H
#define KVD_LINUX_BOOT_LOCK_H

#include <string>
#include <vector>

#include "error.h"

namespace kvdlinux {

struct LockOutcome {
    std::vector<std::string> lines; // what was done to each port, in order
    bool host_unusable = false;     // HOST.json could not be read: nothing done
};

// Locks (learning off, forwarding entries removed) every port of
// host_file that the store makes an authenticator port, or every port
// with all; a port the kernel cannot lock is taken out of its bridge. A
// store that is missing or cannot be trusted locks every port. Each port
// locked is marked so that the next commit opens it again unless it is an
// authenticator port then. An error names every port left open or
// unknown.
Error lock_ports(const std::string &host_file, bool all, LockOutcome *out);

} // namespace kvdlinux

#endif
