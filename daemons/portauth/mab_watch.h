// The kernel's announcements of locked forwarding entries on one port
// (RTM_NEWNEIGH with NTF_EXT_LOCKED, made by the bridge's mab flag): the
// sources waiting for MAC bypass, at once. What a lost announcement misses
// (ENOBUFS) the caller's periodic table dump finds.
#ifndef PORTAUTH_MAB_WATCH_H
#define PORTAUTH_MAB_WATCH_H

#include "bridge_port.h"

#include <string>
#include <vector>

namespace portauth {

class MabWatch {
public:
    MabWatch() = default;
    ~MabWatch();
    MabWatch(const MabWatch &) = delete;
    MabWatch &operator=(const MabWatch &) = delete;

    // Empty: listening; else one line.
    std::string open(int ifindex);
    int fd() const { return fd_; }
    // The locked sources announced since the last call (never blocks).
    std::vector<kvdlinux::portaccess::Mac> read() const;

private:
    int fd_ = -1;
    int ifindex_ = 0;
};

} // namespace portauth

#endif
