/*
 * Builds every file path of one daemon on one port from a single base, state_dir/name-ifname:
 * hostapd on eth1 gives hostapd-eth1.conf, and its socket is hostapd-eth1.ctrl/eth1.
 */
#include "daemon_paths.h"

namespace portaccess {

const char *daemon_name(Daemon d)
{
    switch (d) {
    case Daemon::kHostapd: return "hostapd";
    case Daemon::kPortAuth: return "eth-portauth";
    case Daemon::kWpaSupplicant: return "wpa_supplicant";
    }
    return "?";
}

DaemonPaths daemon_paths(const std::string &state_dir, Daemon d, const std::string &ifname)
{
    const std::string base = state_dir + "/" + daemon_name(d) + "-" + ifname;
    DaemonPaths p;
    p.config = base + ".conf";
    p.pid = base + ".pid";
    p.ctrl_dir = base + ".ctrl";
    p.ctrl = p.ctrl_dir + "/" + ifname;
    p.log = base + ".log";
    return p;
}

} // namespace portaccess
