// A store read back from its file holds only what a set would have
// stored: the file may have been edited by hand or damaged, and its values
// go on into the kernel and the daemons' files.
#ifndef KVD_LINUX_STORE_CHECK_H
#define KVD_LINUX_STORE_CHECK_H

#include <optional>
#include <string>

#include "store.h"

namespace kvdlinux {

struct StoreProblem {
    std::string key; // e.g. port "eth1" dot1x.role
    int status;      // the status a set of that value returns
};

// The first value no set would accept, or nothing.
std::optional<StoreProblem> check_store_values(const Store &store);

} // namespace kvdlinux

#endif
