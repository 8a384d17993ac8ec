#include "port_daemons.h"

#include "bridge_port.h"
#include "daemon_paths.h"
#include "daemon_process.h"
#include "hostapd_conf.h"
#include "nas_id_text.h"
#include "private_file.h"
#include "value_check.h"
#include "wpa_supplicant_conf.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

namespace portaccess {

namespace {

constexpr int kStartTimeoutMs = 10000;

// The helper is installed beside the library that holds this code
// (bin/linux/libkvd.so and bin/eth-portauth in a build tree).
std::string helper_path()
{
    Dl_info info{};
    std::string dir;
    if (dladdr(reinterpret_cast<void *>(&helper_path), &info) != 0 && info.dli_fname) {
        dir = info.dli_fname;
        dir.resize(dir.rfind('/') + 1); // npos + 1 is 0: no folder
    }
    return find_program({dir + "eth-portauth", dir + "../eth-portauth", "/usr/libexec/ethcfg/eth-portauth"});
}

const char *port_control(int role) { return role == kRoleMultiHost ? "multi-host" : "per-client"; }

std::string refused_line(const PortSettings &port, const WriterResult &r)
{
    return port.ifname + ": " + r.field + ": " + std::string(*r.refused);
}

class PortCommit {
public:
    PortCommit(const HostContext &host, const PortSettings &port, CommitOutcome &out)
        : host_(host), port_(port), out_(out),
          hostapd_(daemon_paths(host.state_dir, Daemon::kHostapd, port.ifname)),
          helper_(daemon_paths(host.state_dir, Daemon::kPortAuth, port.ifname)),
          supplicant_(daemon_paths(host.state_dir, Daemon::kWpaSupplicant, port.ifname))
    {}

    std::string run()
    {
        std::string err = is_authenticator(port_.role) ? authenticator() : leave_authenticator();
        if (err.empty())
            err = is_supplicant(port_.role) ? supplicant() : leave_supplicant();
        return err;
    }

private:
    std::string authenticator()
    {
        WriterResult conf = hostapd_config(port_, host_);
        if (!conf)
            return refused_line(port_, conf);
        // The helper's mode is part of what runs: a change restarts both.
        conf.text += std::string("# port control: ") + port_control(port_.role) + "\n";
        std::string old;
        const bool same = read_small_file(hostapd_.config, old) && old == conf.text;
        if (same && running_pid(hostapd_.pid) > 0 && running_pid(helper_.pid) > 0 && still_locked())
            return {};
        stop_daemon(helper_.pid);
        stop_daemon(hostapd_.pid);
        ++out_.daemon_reconfigs;
        if (!same) {
            if (auto err = write_private_file(hostapd_.config, conf.text); !err.empty())
                return err;
        }
        // Closed before hostapd runs: until a client is authorized only
        // EAPOL passes, and a restart drops every earlier authorization.
        BridgePort bp;
        std::string err = bp.open(port_.ifname);
        if (err.empty())
            err = bp.set_locked(true);
        if (err.empty())
            err = bp.forget_all();
        out_.netlink_requests += bp.requests();
        if (!err.empty())
            return err;
        err = start({find_program({"/usr/sbin/hostapd"}), "-B", "-t", "-P", hostapd_.pid, "-f", hostapd_.log,
                     hostapd_.config});
        if (!err.empty())
            return port_.ifname + ": " + err;
        const std::string helper = helper_path();
        if (helper.empty())
            return port_.ifname + ": eth-portauth: not found beside the platform library";
        err = start({helper, "--ctrl", hostapd_.ctrl, "--port", port_.ifname, "--mode",
                     port_control(port_.role), "--pid-file", helper_.pid, "--log", helper_.log});
        return err.empty() ? err : port_.ifname + ": " + err;
    }

    // A port that left its bridge and came back (by hand, or moved to
    // another bridge) is a new bridge port: unlocked, its entries gone.
    // Multi-host ports open and close themselves, so only per-client ports
    // can be checked.
    bool still_locked()
    {
        if (port_.role != kRolePerClient)
            return true;
        BridgePort bp;
        if (!bp.open(port_.ifname).empty())
            return false;
        const auto locked = bp.locked();
        out_.netlink_requests += bp.requests();
        return locked.value_or(false);
    }

    std::string leave_authenticator()
    {
        std::string old;
        if (!read_small_file(hostapd_.config, old) && running_pid(hostapd_.pid) == 0 &&
            running_pid(helper_.pid) == 0)
            return {};
        stop_daemon(helper_.pid);
        stop_daemon(hostapd_.pid);
        unlink(hostapd_.config.c_str());
        ++out_.daemon_reconfigs;
        // No port control any more: the port opens and forgets its clients.
        BridgePort bp;
        std::string err = bp.open(port_.ifname);
        if (err.empty())
            err = bp.set_locked(false);
        if (err.empty())
            err = bp.forget_all();
        out_.netlink_requests += bp.requests();
        return err;
    }

    std::string supplicant()
    {
        WriterResult conf = wpa_supplicant_config(port_, host_);
        if (!conf)
            return refused_line(port_, conf);
        std::string old;
        const bool same = read_small_file(supplicant_.config, old) && old == conf.text;
        if (same && running_pid(supplicant_.pid) > 0)
            return {};
        stop_daemon(supplicant_.pid);
        ++out_.daemon_reconfigs;
        if (!same) {
            if (auto err = write_private_file(supplicant_.config, conf.text); !err.empty())
                return err;
        }
        const std::string err = start({find_program({"/usr/sbin/wpa_supplicant", "/sbin/wpa_supplicant"}),
                                       "-B", "-t", "-D", "wired", "-i", port_.ifname, "-c",
                                       supplicant_.config, "-P", supplicant_.pid, "-f", supplicant_.log});
        return err.empty() ? err : port_.ifname + ": " + err;
    }

    std::string leave_supplicant()
    {
        std::string old;
        if (!read_small_file(supplicant_.config, old) && running_pid(supplicant_.pid) == 0)
            return {};
        stop_daemon(supplicant_.pid);
        unlink(supplicant_.config.c_str());
        ++out_.daemon_reconfigs;
        return {};
    }

    std::string start(const std::vector<std::string> &argv)
    {
        if (argv[0].empty())
            return "the daemon's program is not installed";
        ++out_.processes_spawned;
        return run_until_backgrounded(argv, kStartTimeoutMs);
    }

    const HostContext &host_;
    const PortSettings &port_;
    CommitOutcome &out_;
    DaemonPaths hostapd_, helper_, supplicant_;
};

void add_notice(CommitOutcome &out, const std::string &text)
{
    for (const auto &n : out.notices) {
        if (n == text)
            return;
    }
    out.notices.push_back(text);
}

} // namespace

CommitOutcome commit_ports(const HostContext &host, const std::vector<PortSettings> &ports)
{
    CommitOutcome out;
    if (auto err = check_state_dir(host.state_dir); !err.empty()) {
        out.error = err;
        return out;
    }
    for (const PortSettings &port : ports) {
        if (is_authenticator(port.role) && port.mac_bypass)
            add_notice(out, "802.1X MAC authentication bypass is stored but not enforced on this platform");
        if (is_authenticator(port.role) && (port.vlan_aware || port.guest_vid != 0))
            add_notice(out, "802.1X dynamic and guest VLANs are stored but not enforced on this kernel");
        out.error = PortCommit(host, port, out).run();
        if (!out.error.empty())
            break;
    }
    return out;
}

std::string stop_ports(const std::string &state_dir)
{
    DIR *dir = opendir(state_dir.c_str());
    if (!dir)
        return {};
    std::vector<std::string> helpers;
    std::vector<std::string> daemons;
    while (dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pid") != 0)
            continue;
        if (name.rfind("eth-portauth-", 0) == 0)
            helpers.push_back(std::string(state_dir).append("/").append(name));
        else if (name.rfind("hostapd-", 0) == 0 || name.rfind("wpa_supplicant-", 0) == 0)
            daemons.push_back(std::string(state_dir).append("/").append(name));
    }
    closedir(dir);
    // Helpers first, so none sees its hostapd vanish.
    for (const auto &p : helpers)
        stop_daemon(p);
    for (const auto &p : daemons)
        stop_daemon(p);
    return {};
}

} // namespace portaccess
