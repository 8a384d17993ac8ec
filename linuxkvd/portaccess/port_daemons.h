// The 802.1X part of the backend's commit: brings each port's daemons and
// bridge port to the port's stored 802.1X settings. A port whose settings
// did not change keeps its daemons (and its clients' sessions) untouched.
#ifndef PORTACCESS_PORT_DAEMONS_H
#define PORTACCESS_PORT_DAEMONS_H

#include "port_settings.h"

#include <string>
#include <vector>

namespace portaccess {

struct CommitOutcome {
    std::string error; // empty: every port done; else one line per failed port, joined by "; "
    // Ports whose daemons were started or stopped: daemons change a port's
    // admin state, which the caller puts back.
    std::vector<std::string> daemons_touched;
    unsigned long daemon_reconfigs = 0;
    unsigned long processes_spawned = 0;
    unsigned long netlink_requests = 0;
    std::vector<std::string> notices; // settings stored but not enforced here
    // What was done, in order, one line each ("eth1: hostapd started (pid
    // 42)", "eth1 locked (802.1X)"); for plan_ports what would be, no pids.
    std::vector<std::string> actions;
};

// Every port of the host: first each authenticator port that needs new
// daemons is closed (daemons stopped, locked, lock read back, entries
// flushed), then files are written and daemons started. A failing port
// does not stop the others; a port that failed stays closed.
CommitOutcome commit_ports(const HostContext &host, const std::vector<PortSettings> &ports);

// commit_ports worked out without doing it: the same values refused, the
// actions it would take listed; nothing is written, started, stopped or
// locked.
CommitOutcome plan_ports(const HostContext &host, const std::vector<PortSettings> &ports);

// Stops every 802.1X daemon and helper of the state directory. Locked
// ports stay locked. Empty: done; else one line. actions (when given) gets
// one line per daemon stopped, with its pid when it had a record.
std::string stop_ports(const std::string &state_dir, int dirfd, std::vector<std::string> *actions = nullptr);

} // namespace portaccess

#endif
