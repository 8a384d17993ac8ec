/*
 * Maps each daemon to its program and to its files under the state directory. daemon_places lists
 * the candidate programs in order, daemon_program takes the first executable one, and daemon_paths
 * builds a port's file names from daemon_name. hostapd and eth-portauth share one pid and one log
 * file per host, while wpa_supplicant gets its own per port.
 */
#include "daemon_paths.h"

#include <dlfcn.h>

#include "process.h"

namespace kvdlinux::portaccess {

std::vector<std::string> daemon_places(Daemon d)
{
    switch (d) {
    case Daemon::kHostapd: return {"/usr/sbin/hostapd"};
    case Daemon::kWpaSupplicant: return {"/usr/sbin/wpa_supplicant", "/sbin/wpa_supplicant"};
    case Daemon::kPortAuth: {
        // Installed beside the library that holds this code
        // (bin/linux/libkvd.so and bin/eth-portauth in a build tree).
        Dl_info info{};
        std::string dir;
        // dladdr on this function's own address gives the path of the object that holds it; when
        // it fails, dir stays empty and the first two places are relative names.
        if (dladdr(reinterpret_cast<void *>(&daemon_places), &info) != 0 && info.dli_fname) {
            dir = info.dli_fname;
            dir.resize(dir.rfind('/') + 1); // npos + 1 is 0: no folder
        }
        return {dir + "eth-portauth", dir + "../eth-portauth", "/usr/libexec/ethcfg/eth-portauth"};
    }
    }
    // Reached only for a value outside the enumerators.
    return {};
}

std::string daemon_program(Daemon d) { return first_executable(daemon_places(d)); }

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
    p.ctrl_dir = base + ".ctrl";
    // For example, state_dir "/run/s" and ifname "eth1" give "/run/s/hostapd-eth1.ctrl/eth1" for
    // hostapd.
    p.ctrl = p.ctrl_dir + "/" + ifname;
    if (d == Daemon::kWpaSupplicant) {
        p.pid = base + ".pid";
        p.log = base + ".log";
    } else {
        // The shared files drop the port name: "/run/s/hostapd.pid" whatever the port.
        const std::string host = state_dir + "/" + daemon_name(d);
        p.pid = host + ".pid";
        p.log = host + ".log";
    }
    return p;
}

std::string hostapd_global_socket(const std::string &state_dir) { return state_dir + "/hostapd.global"; }

std::string portauth_ports_file(const std::string &state_dir) { return state_dir + "/eth-portauth.ports"; }

std::string portauth_served_file(const std::string &state_dir) { return state_dir + "/eth-portauth.served"; }

std::string boot_lock_mark(const std::string &state_dir, const std::string &ifname)
{
    return state_dir + "/boot-locked-" + ifname;
}

} // namespace kvdlinux::portaccess
