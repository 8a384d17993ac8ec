// A bound on what an unauthenticated device can make the bridge learn: on
// a MAC-bypass port every new source address becomes a (locked) entry of
// the bridge, so a device that sends from random addresses would grow the
// table without end. The kernel bounds learned entries per bridge
// (IFLA_BR_FDB_MAX_LEARNED, Linux 6.8); it has no bound per port.
#ifndef PORTACCESS_LEARN_LIMIT_H
#define PORTACCESS_LEARN_LIMIT_H

#include <optional>
#include <string>

#include "error.h"

namespace kvdlinux::portaccess {

struct LearnLimit {
    Error error;        // a request that failed (one line)
    std::string notice; // what the bound covers, or that there is none
    unsigned long requests = 0;
};

// Sets the learned-entry bound of ifname's bridge to limit and reads it
// back. Where the kernel has no such bound, a notice says so and nothing
// fails.
LearnLimit bound_learning(const std::string &ifname, int limit);
// What bound_learning would say, changing nothing (a dry run, where the
// bridge may not exist yet): the kernel's release tells whether it can.
LearnLimit plan_learning_bound(const std::string &ifname, int limit);

// The bound ifname's bridge has: 0 none, nullopt when the kernel does not
// report one (or the port is in no bridge).
std::optional<unsigned> bridge_learn_limit(const std::string &ifname);

} // namespace kvdlinux::portaccess

#endif
