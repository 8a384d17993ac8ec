// Where the 802.1X daemons keep their files inside the state directory.
// One hostapd serves every authenticator port and one eth-portauth
// authorizes them all: their record, log and control files are the
// host's; each port keeps its own hostapd configuration and control
// socket. wpa_supplicant runs one per supplicant port. The status reader
// uses the same names.
#ifndef PORTACCESS_DAEMON_PATHS_H
#define PORTACCESS_DAEMON_PATHS_H

#include <string>
#include <vector>

namespace kvdlinux::portaccess {

enum class Daemon { kHostapd, kPortAuth, kWpaSupplicant };

struct DaemonPaths {
    std::string config;   // hostapd-eth1.conf (0600: it holds secrets)
    std::string pid;      // hostapd.pid (shared), wpa_supplicant-eth1.pid
    std::string ctrl_dir; // hostapd-eth1.ctrl/, the port's control socket folder
    std::string ctrl;     // hostapd-eth1.ctrl/eth1, the socket itself
    std::string log;      // hostapd.log (shared), wpa_supplicant-eth1.log
};

DaemonPaths daemon_paths(const std::string &state_dir, Daemon d, const std::string &ifname);
const char *daemon_name(Daemon d);
// The program of daemon d, the first executable of daemon_places(d), or ""
// when there is none. Every start, stray search and preflight check asks
// here, so all of them mean the same file.
std::string daemon_program(Daemon d);
// Where daemon_program looks, in order.
std::vector<std::string> daemon_places(Daemon d);

// The one hostapd's global control socket: ADD and REMOVE of ports.
std::string hostapd_global_socket(const std::string &state_dir);
// The one authorizer's port set ("IFNAME MODE STAMP" a line), re-read on
// SIGHUP, and what it wrote back once it serves that set.
std::string portauth_ports_file(const std::string &state_dir);
std::string portauth_served_file(const std::string &state_dir);
// Left by `ethcfg lock` for a port it locked: the next commit opens the
// port again unless the port is then an authenticator port.
std::string boot_lock_mark(const std::string &state_dir, const std::string &ifname);

} // namespace kvdlinux::portaccess

#endif
