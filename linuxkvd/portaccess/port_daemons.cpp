#include "port_daemons.h"

#include "bridge_port.h"
#include "ctrl_client.h"
#include "daemon_paths.h"
#include "daemon_process.h"
#include "hostapd_conf.h"
#include "nas_id_text.h"
#include "private_file.h"
#include "value_check.h"
#include "wpa_supplicant_conf.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/time.h>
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

    // The first pass: an authenticator port that needs new daemons is
    // closed before anything is written or started anywhere, so that a
    // failure later on (a refused value, a full disk, a daemon that does
    // not start) leaves it closed.
    std::string close() { return is_authenticator(port_.role) ? close_authenticator() : std::string(); }

    // The second pass: files written, daemons started or stopped.
    std::string open()
    {
        std::string err = is_authenticator(port_.role) ? start_authenticator() : leave_authenticator();
        const std::string supp = is_supplicant(port_.role) ? supplicant() : leave_supplicant();
        if (!supp.empty())
            err += (err.empty() ? "" : "; ") + supp;
        return err;
    }

    bool daemons_touched() const { return touched_; }

private:
    std::string close_authenticator()
    {
        conf_ = hostapd_config(port_, host_);
        // The helper's mode is part of what runs: a change restarts both.
        if (conf_)
            conf_.text += std::string("# port control: ") + port_control(port_.role) + "\n";
        std::string old;
        same_ = conf_ && read_small_file(hostapd_.config, old) && old == conf_.text;
        if (same_ && running_pid(hostapd_.pid) > 0 && running_pid(helper_.pid) > 0 && still_locked())
            return {};
        stop_daemon(helper_.pid);
        stop_daemon(hostapd_.pid);
        ++out_.daemon_reconfigs;
        touched_ = true;
        // Until a client is authorized only EAPOL passes, and a restart
        // drops every earlier authorization.
        if (auto err = close_port(port_.ifname, &out_.netlink_requests); !err.empty())
            return err;
        if (!conf_)
            return refused_line(port_, conf_);
        start_ = true;
        return {};
    }

    std::string start_authenticator()
    {
        if (!start_)
            return {};
        if (!same_) {
            if (auto err = write_private_file(hostapd_.config, conf_.text); !err.empty())
                return port_.ifname + ": " + err;
        }
        std::string err = start({find_program({"/usr/sbin/hostapd"}), "-B", "-t", "-P", hostapd_.pid, "-f",
                                 hostapd_.log, hostapd_.config});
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
    // another bridge) is a new bridge port: unlocked, its entries gone. A
    // lock that cannot be read counts as open. A multi-host port is open
    // while hostapd has a client authorized, and locked otherwise.
    bool still_locked()
    {
        BridgePort bp;
        if (!bp.open(port_.ifname).empty())
            return false;
        const auto locked = bp.locked();
        out_.netlink_requests += bp.requests();
        if (!locked)
            return false;
        if (*locked || port_.role != kRoleMultiHost)
            return *locked;
        CtrlClient ctrl;
        if (!ctrl.open(hostapd_.ctrl))
            return false;
        // A stopped hostapd's socket fills up; a send to it must not wait
        // for good.
        timeval send_timeout{1, 0};
        if (setsockopt(ctrl.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0)
            return false;
        const auto stations = authorized_stations(ctrl);
        return stations && !stations->empty();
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
        touched_ = true;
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
        touched_ = true;
        if (!same) {
            if (auto err = write_private_file(supplicant_.config, conf.text); !err.empty())
                return port_.ifname + ": " + err;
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
        touched_ = true;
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
    WriterResult conf_;    // hostapd's file, from close()
    bool same_ = false;    // the file on disk is conf_ already
    bool start_ = false;   // closed, its daemons to be started
    bool touched_ = false; // a daemon of the port was started or stopped
};

void add_notice(CommitOutcome &out, const std::string &text)
{
    for (const auto &n : out.notices) {
        if (n == text)
            return;
    }
    out.notices.push_back(text);
}

std::string refusal(std::optional<std::string_view> r) { return r ? std::string(*r) : std::string(); }

} // namespace

namespace {

// No daemon can be trusted with a state directory open to others: the
// authenticator ports close, and nothing starts.
void close_all(const std::vector<PortSettings> &ports, CommitOutcome &out)
{
    for (const PortSettings &port : ports) {
        if (!is_authenticator(port.role))
            continue;
        if (auto closed = close_port(port.ifname, &out.netlink_requests); !closed.empty())
            out.error += "; " + closed;
    }
}

void add_notices(const std::vector<PortSettings> &ports, CommitOutcome &out)
{
    for (const PortSettings &port : ports) {
        if (!is_authenticator(port.role))
            continue;
        if (port.mac_bypass)
            add_notice(out, "802.1X MAC authentication bypass is stored but not enforced on this platform");
        if (port.vlan_aware || port.guest_vid != 0)
            add_notice(out, "802.1X dynamic and guest VLANs are stored but not enforced on this kernel");
    }
}

} // namespace

CommitOutcome commit_ports(const HostContext &host, const std::vector<PortSettings> &ports)
{
    CommitOutcome out;
    if (auto err = check_state_dir(host.state_dir); !err.empty()) {
        out.error = err;
        close_all(ports, out);
        return out;
    }
    add_notices(ports, out);
    std::vector<PortCommit> commits;
    commits.reserve(ports.size());
    for (const PortSettings &port : ports)
        commits.emplace_back(host, port, out);
    std::vector<std::string> errors(ports.size());
    for (std::size_t i = 0; i < commits.size(); ++i)
        errors[i] = commits[i].close();
    // Only a port that closed is opened to its daemons.
    for (std::size_t i = 0; i < commits.size(); ++i) {
        if (errors[i].empty())
            errors[i] = commits[i].open();
    }
    for (std::size_t i = 0; i < commits.size(); ++i) {
        if (commits[i].daemons_touched())
            out.daemons_touched.push_back(ports[i].ifname);
        if (!errors[i].empty())
            out.error += (out.error.empty() ? "" : "; ") + errors[i];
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

std::string refusal_for_nas_id(const std::string &text)
{
    return refusal(check_line_value(text, kRadiusTextMax));
}
std::string refusal_for_secret(const std::string &text) { return refusal(check_line_value(text, 128)); }
std::string refusal_for_server_address(const std::string &text)
{
    return refusal(check_server_address(text));
}
std::string refusal_for_role(int role)
{
    return role < 0 || role > 4 ? std::string(kBadRole) : std::string();
}
std::string refusal_for_nas_id_type(int type)
{
    return type == kNasIdText || type == kNasIdMac ? std::string() : std::string(kBadNasIdType);
}
std::string refusal_for_nas_id_delimiter(int delimiter)
{
    return delimiter == kNasIdColon || delimiter == kNasIdHyphen ? std::string() : std::string(kBadDelimiter);
}

} // namespace portaccess
