// A host daemon's start under way. The commit begins the starts of the
// daemons it needs (lldpd, dnsmasq) where its plan says, goes on with the
// rest of its daemons' stage (the firewall, the 802.1X daemons) while they
// come up, and awaits them together at the end, so that one daemon's
// start-up is not added to the next one's.
#ifndef KVD_LINUX_DAEMON_START_H
#define KVD_LINUX_DAEMON_START_H

#include <functional>
#include <optional>
#include <string>

#include "process.h"

namespace kvdlinux {

class HostDaemonStart {
public:
    // A start that failed before its program ran.
    HostDaemonStart(std::string daemon, Error failed);
    // then: what follows its readiness (lldpd's settings); undo: what its
    // failure removes (dnsmasq's configuration).
    HostDaemonStart(std::string daemon, DaemonStart start, std::function<Error()> then,
                    std::function<void()> undo);

    // Waits for its readiness, then does `then`; a failure names the
    // daemon and keeps the errno value behind it.
    Error finish(PidRecord *rec);

private:
    std::string daemon_;
    Error failed_;
    std::optional<DaemonStart> start_;
    std::function<Error()> then_;
    std::function<void()> undo_;
};

} // namespace kvdlinux

#endif
