// Every authenticator port of a host served by one authorizer: the set
// comes from a file ("IFNAME MODE STAMP" a line) that the backend writes
// and has re-read on SIGHUP. A reload touches only the ports whose line
// changed: a port that left is closed and let go, a new or changed line
// gets a fresh watcher (a new stamp means hostapd took the port afresh),
// and every other port keeps its watcher and its clients. One guard
// covers every served port; what was served is written back whole. One
// liveness check of hostapd (its global socket) stands for every port: when
// hostapd does not answer, every port is closed at once.
#ifndef PORTAUTH_PORT_SET_H
#define PORTAUTH_PORT_SET_H

#include "death_guard.h"
#include "hostapd_liveness.h"
#include "port_watcher.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct pollfd;

namespace portauth {

class PortSet {
public:
    // state_dir holds hostapd's per-port sockets (hostapd-IF.ctrl/IF) and
    // the clients to prompt (eth-portauth-IF.clients).
    PortSet(std::string ports_file, std::string served_file, std::string state_dir, std::FILE *log);
    ~PortSet();
    PortSet(const PortSet &) = delete;
    PortSet &operator=(const PortSet &) = delete;

    // Reads the file and brings the served ports to it. A port that
    // cannot be served is closed and left out of the served file. Empty:
    // the guard runs; else one line (every port is then closed).
    std::string reload();
    void add_fds(std::vector<pollfd> &fds) const;
    void service(const std::vector<pollfd> &fds);
    int ms_until_due() const;
    // Restarts a guard that exited. Empty: it runs.
    std::string keep_guard();
    // Closes every port and stands the guard down: the authorizer stops.
    void stop();
    std::size_t size() const { return ports_.size(); }

private:
    struct Served {
        std::string line; // "MODE STAMP"
        std::unique_ptr<PortWatcher> watcher;
    };
    void say(const std::string &line);
    void hostapd_gone();
    std::vector<std::string> names() const;
    std::string write_served() const;

    std::string ports_file_, served_file_, state_dir_;
    std::FILE *log_;
    std::map<std::string, Served> ports_;
    HostapdLiveness liveness_;
    std::unique_ptr<DeathGuard> guard_;
    std::vector<std::string> guard_names_; // the ports guard_ covers, sorted
};

} // namespace portauth

#endif
