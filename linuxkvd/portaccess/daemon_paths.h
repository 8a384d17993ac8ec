// Where each port's 802.1X daemon keeps its files inside the state
// directory. The status reader uses the same names.
#ifndef PORTACCESS_DAEMON_PATHS_H
#define PORTACCESS_DAEMON_PATHS_H

#include <string>

namespace portaccess {

enum class Daemon { kHostapd, kPortAuth, kWpaSupplicant };

struct DaemonPaths {
    std::string config;   // hostapd-eth1.conf (0600: it holds secrets)
    std::string pid;      // hostapd-eth1.pid
    std::string ctrl_dir; // hostapd-eth1.ctrl/, the daemon's control socket folder
    std::string ctrl;     // hostapd-eth1.ctrl/eth1, the socket itself
    std::string log;      // hostapd-eth1.log
};

DaemonPaths daemon_paths(const std::string &state_dir, Daemon d, const std::string &ifname);
const char *daemon_name(Daemon d);

} // namespace portaccess

#endif
