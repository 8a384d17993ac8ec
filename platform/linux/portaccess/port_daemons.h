// The 802.1X part of the backend's commit: brings each port's daemons and
// bridge port to the port's stored 802.1X settings. A port whose settings
// did not change keeps its daemons (and its clients' sessions) untouched.
#ifndef PORTACCESS_PORT_DAEMONS_H
#define PORTACCESS_PORT_DAEMONS_H

#include "error.h"
#include "port_settings.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kvdlinux {
class ProcessScan;
}

namespace kvdlinux::portaccess {

struct CommitOutcome {
    Error error; // every port done, or one line: each failure in it, joined by "; "
    // Ports whose daemons were started or stopped: daemons change a port's
    // admin state, which the caller puts back.
    std::vector<std::string> daemons_touched;
    unsigned long daemon_reconfigs = 0;
    unsigned long processes_spawned = 0;
    unsigned long netlink_requests = 0;
    std::vector<std::string> notices; // settings stored but not enforced here
    // What was done, in order, one line each ("hostapd started (pid 42)",
    // "eth1: added to hostapd"); in a dry run what would be, no pids.
    std::vector<std::string> actions;
};

// The 802.1X part of one commit, in the commit's stages. Made while the
// commit is planned: it decides which authenticator ports hostapd takes
// afresh and which ports leave port control, and changes nothing. The
// kernel side of closing and opening ports is the caller's (its plan's
// ClosePort, MovePort and OpenPort); this part does the daemons' side.
// dry: the same decisions and refusals, the actions listed, nothing done.
// scan: the commit's reading of /proc, where daemons whose record was lost
// are found.
class PortsCommit {
public:
    PortsCommit(const HostContext &host, std::vector<PortSettings> ports, bool dry,
                std::shared_ptr<const ProcessScan> scan);
    ~PortsCommit();
    PortsCommit(const PortsCommit &) = delete;
    PortsCommit &operator=(const PortsCommit &) = delete;

    // An authenticator port that hostapd takes afresh: closed first.
    bool afresh(std::size_t i) const;
    // A port that leaves port control (its authorizer and hostapd let it go).
    bool leaves(std::size_t i) const;
    // Nothing of 802.1X may run (a state directory others may write):
    // every authenticator port stays closed.
    bool refused_whole() const;
    // An authenticator port that moves to another bridge: the authorizer
    // lets go of it at release() and takes it back at finish().
    void moves(std::size_t i);
    // Whether release() has anything to do.
    bool releases() const;

    // The close stage: the authorizer lets go of every port taken afresh,
    // let go of or moved, and hostapd removes the ports it takes afresh.
    // What it did, one line each.
    std::vector<std::string> release();
    // The daemons' stage: files written, hostapd started when needed, the
    // ports added to it, the authorizer brought to the ports it serves,
    // the supplicants and the RADIUS proxy. A port that fails stays
    // closed. The outcome holds every step's lines and failures.
    CommitOutcome finish();
    // Port i failed outside (its close, its move): it is not served.
    void fail(std::size_t i, const std::string &why);
    // Whether port i failed (refused value, a daemon that did not take it).
    bool failed(std::size_t i) const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Stops every 802.1X daemon and helper of the state directory, each as far
// as it can be stopped (a stop cannot be refused: what is gone is gone).
// Locked ports stay locked. Each stop reads /proc afresh for what lost its
// record. actions (when given) gets one line per daemon stopped, with its
// pid when it had a record.
void stop_ports(const std::string &state_dir, int dirfd, std::vector<std::string> *actions = nullptr);

} // namespace kvdlinux::portaccess

#endif
