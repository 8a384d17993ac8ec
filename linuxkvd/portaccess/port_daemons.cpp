#include "port_daemons.h"

#include "bridge_port.h"
#include "ctrl_client.h"
#include "daemon_paths.h"
#include "hostapd_conf.h"
#include "nas_id_text.h"
#include "private_file.h"
#include "process.h"
#include "value_check.h"
#include "wpa_supplicant_conf.h"

#include <algorithm>
#include <dirent.h>
#include <dlfcn.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace portaccess {

namespace {

using kvdlinux::DaemonSetup;

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopGraceMs = 5000;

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
    return kvdlinux::first_executable(
        {dir + "eth-portauth", dir + "../eth-portauth", "/usr/libexec/ethcfg/eth-portauth"});
}

std::string leaf(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// "hostapd" of hostapd-eth1.pid: the daemon's name even when its program
// is not installed.
std::string daemon_label(const kvdlinux::DaemonSetup &setup, const std::string &port)
{
    const std::size_t cut = port.size() + 1 + std::string_view(".pid").size();
    return setup.record.size() > cut ? setup.record.substr(0, setup.record.size() - cut) : setup.record;
}

// Ready once its control socket answers PING.
bool answers_ping(const std::string &ctrl_path)
{
    CtrlClient ctrl;
    if (!ctrl.open(ctrl_path))
        return false;
    const auto pong = ctrl.request("PING", 200);
    return pong && pong->rfind("PONG", 0) == 0;
}

DaemonSetup setup_of(const DaemonPaths &paths, std::vector<std::string> argv)
{
    DaemonSetup setup;
    setup.state_dir = paths.config.substr(0, paths.config.rfind('/'));
    setup.record = leaf(paths.pid);
    setup.argv = std::move(argv);
    setup.log = leaf(paths.log);
    setup.ready_timeout_ms = kStartTimeoutMs;
    setup.stop_grace_ms = kStopGraceMs;
    return setup;
}

// In the foreground (no -B, no pid file), output to its log; found by its
// configuration file. No secret in an argument.
DaemonSetup hostapd_setup(const std::string &state_dir, const std::string &ifname)
{
    const DaemonPaths p = daemon_paths(state_dir, Daemon::kHostapd, ifname);
    DaemonSetup setup = setup_of(p, {kvdlinux::first_executable({"/usr/sbin/hostapd"}), "-t", p.config});
    setup.marker_arg = p.config;
    setup.ready = [ctrl = p.ctrl](pid_t) { return answers_ping(ctrl); };
    return setup;
}

DaemonSetup supplicant_setup(const std::string &state_dir, const std::string &ifname)
{
    const DaemonPaths p = daemon_paths(state_dir, Daemon::kWpaSupplicant, ifname);
    DaemonSetup setup =
        setup_of(p, {kvdlinux::first_executable({"/usr/sbin/wpa_supplicant", "/sbin/wpa_supplicant"}), "-t",
                     "-D", "wired", "-i", ifname, "-c", p.config});
    setup.marker_arg = p.config;
    setup.ready = [ctrl = p.ctrl](pid_t) { return answers_ping(ctrl); };
    return setup;
}

// Attached to its hostapd, it says so on descriptor 3; found by that
// hostapd's socket, which only it names (a guard child of it too).
DaemonSetup helper_setup(const std::string &state_dir, const std::string &ifname, const char *mode)
{
    const DaemonPaths p = daemon_paths(state_dir, Daemon::kPortAuth, ifname);
    const DaemonPaths hostapd = daemon_paths(state_dir, Daemon::kHostapd, ifname);
    DaemonSetup setup = setup_of(p, {helper_path(), "--ctrl", hostapd.ctrl, "--port", ifname, "--mode", mode,
                                     "--log", p.log, "--foreground", "--ready-fd", "3"});
    setup.marker_arg = hostapd.ctrl;
    setup.ready_fd = true;
    return setup;
}

const char *port_control(int role) { return role == kRoleMultiHost ? "multi-host" : "per-client"; }

std::string refused_line(const PortSettings &port, const WriterResult &r)
{
    return port.ifname + ": " + r.field + ": " + std::string(*r.refused);
}

class PortCommit {
public:
    PortCommit(const HostContext &host, const PortSettings &port, CommitOutcome &out, bool dry)
        : host_(host), port_(port), out_(out), dry_(dry),
          hostapd_(daemon_paths(host.state_dir, Daemon::kHostapd, port.ifname)),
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
        const DaemonSetup hostapd = hostapd_setup(host_.state_dir, port_.ifname);
        const DaemonSetup helper = helper_setup(host_.state_dir, port_.ifname, port_control(port_.role));
        if (same_ && settle(hostapd) != 0 && settle(helper) != 0 && still_locked())
            return {};
        stop(helper);
        stop(hostapd);
        ++out_.daemon_reconfigs;
        touched_ = true;
        // Until a client is authorized only EAPOL passes, and a restart
        // drops every earlier authorization.
        if (!dry_) {
            if (auto err = close_port(port_.ifname, &out_.netlink_requests); !err.empty())
                return err;
        }
        out_.actions.push_back(port_.ifname + " locked (802.1X)");
        if (!conf_)
            return refused_line(port_, conf_);
        start_ = true;
        return {};
    }

    std::string start_authenticator()
    {
        if (!start_)
            return {};
        if (!same_ && !dry_) {
            if (auto err = write_private_file(hostapd_.config, conf_.text); !err.empty())
                return port_.ifname + ": " + err;
        }
        const DaemonSetup hostapd = hostapd_setup(host_.state_dir, port_.ifname);
        const DaemonSetup helper = helper_setup(host_.state_dir, port_.ifname, port_control(port_.role));
        std::string err = start(hostapd);
        if (!err.empty())
            return port_.ifname + ": " + err;
        if (helper.argv[0].empty())
            return port_.ifname + ": eth-portauth: not found beside the platform library";
        err = start(helper);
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
        const DaemonSetup hostapd = hostapd_setup(host_.state_dir, port_.ifname);
        const DaemonSetup helper = helper_setup(host_.state_dir, port_.ifname, port_control(port_.role));
        std::string old;
        if (!read_small_file(hostapd_.config, old) && settle(hostapd) == 0 && settle(helper) == 0)
            return {};
        stop(helper);
        stop(hostapd);
        ++out_.daemon_reconfigs;
        touched_ = true;
        out_.actions.push_back(port_.ifname + " unlocked (802.1X off)");
        if (dry_)
            return {};
        unlink(hostapd_.config.c_str());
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
        const DaemonSetup daemon = supplicant_setup(host_.state_dir, port_.ifname);
        if (same && settle(daemon) != 0)
            return {};
        stop(daemon);
        ++out_.daemon_reconfigs;
        touched_ = true;
        if (!same && !dry_) {
            if (auto err = write_private_file(supplicant_.config, conf.text); !err.empty())
                return port_.ifname + ": " + err;
        }
        const std::string err = start(daemon);
        return err.empty() ? err : port_.ifname + ": " + err;
    }

    std::string leave_supplicant()
    {
        const DaemonSetup daemon = supplicant_setup(host_.state_dir, port_.ifname);
        std::string old;
        if (!read_small_file(supplicant_.config, old) && settle(daemon) == 0)
            return {};
        stop(daemon);
        if (!dry_)
            unlink(supplicant_.config.c_str());
        ++out_.daemon_reconfigs;
        touched_ = true;
        return {};
    }

    std::string start(const DaemonSetup &setup)
    {
        if (setup.argv[0].empty())
            return "the daemon's program is not installed";
        const std::string what = port_.ifname + ": " + daemon_label(setup, port_.ifname) + " started";
        if (dry_) {
            out_.actions.push_back(what);
            return {};
        }
        ++out_.processes_spawned;
        std::string err;
        kvdlinux::PidRecord rec;
        if (kvdlinux::start_daemon(setup, &rec, &err) != 0)
            return err;
        out_.actions.push_back(what + " (pid " + std::to_string(rec.pid) + ")");
        return {};
    }

    // The pid that runs; a dry run only reads the record, adopting nothing.
    pid_t settle(const DaemonSetup &setup) const
    {
        return dry_ ? kvdlinux::daemon_pid(host_.state_dir, setup.record) : kvdlinux::settle_daemon(setup);
    }

    void stop(const DaemonSetup &setup)
    {
        const pid_t pid = kvdlinux::daemon_pid(host_.state_dir, setup.record);
        const std::string what = port_.ifname + ": " + daemon_label(setup, port_.ifname) + " stopped";
        if (dry_) {
            if (pid > 0)
                out_.actions.push_back(what);
            return;
        }
        const int stopped = kvdlinux::stop_daemon(setup);
        if (pid > 0)
            out_.actions.push_back(what + " (pid " + std::to_string(pid) + ")");
        else if (stopped > 0)
            out_.actions.push_back(what);
    }

    const HostContext &host_;
    const PortSettings &port_;
    CommitOutcome &out_;
    bool dry_; // plan_ports: work out, do nothing
    DaemonPaths hostapd_, supplicant_;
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

namespace {

CommitOutcome run_ports(const HostContext &host, const std::vector<PortSettings> &ports, bool dry)
{
    CommitOutcome out;
    // A dry run of a host never applied has no directory yet: the commit
    // would make it.
    const bool dir_exists = access(host.state_dir.c_str(), F_OK) == 0;
    if (!dry || dir_exists) {
        if (auto err = check_state_dir(host.state_dir); !err.empty()) {
            out.error = err;
            if (!dry)
                close_all(ports, out);
            return out;
        }
    }
    add_notices(ports, out);
    std::vector<PortCommit> commits;
    commits.reserve(ports.size());
    for (const PortSettings &port : ports)
        commits.emplace_back(host, port, out, dry);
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

} // namespace

CommitOutcome commit_ports(const HostContext &host, const std::vector<PortSettings> &ports)
{
    return run_ports(host, ports, false);
}

CommitOutcome plan_ports(const HostContext &host, const std::vector<PortSettings> &ports)
{
    return run_ports(host, ports, true);
}

namespace {

// Stops one daemon of a port, saying so when something ran.
void stop_listed(const DaemonSetup &setup, const std::string &port, std::vector<std::string> *actions)
{
    const pid_t pid = kvdlinux::daemon_pid(setup.state_dir, setup.record);
    const int stopped = kvdlinux::stop_daemon(setup);
    if (actions == nullptr || (pid <= 0 && stopped <= 0))
        return;
    std::string line = port + ": " + daemon_label(setup, port) + " stopped";
    if (pid > 0)
        line += " (pid " + std::to_string(pid) + ")";
    actions->push_back(line);
}

} // namespace

std::string stop_ports(const std::string &state_dir, std::vector<std::string> *actions)
{
    // The ports named by any file of their daemons: a record may be gone
    // while its configuration or log is still there.
    std::vector<std::string> ports;
    if (DIR *dir = opendir(state_dir.c_str())) {
        while (const dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            const std::size_t dot = name.rfind('.');
            if (dot == std::string::npos)
                continue;
            for (const Daemon d : {Daemon::kHostapd, Daemon::kPortAuth, Daemon::kWpaSupplicant}) {
                const std::string prefix = std::string(daemon_name(d)) + "-";
                if (name.rfind(prefix, 0) == 0 && dot > prefix.size()) {
                    const std::string port = name.substr(prefix.size(), dot - prefix.size());
                    if (std::find(ports.begin(), ports.end(), port) == ports.end())
                        ports.push_back(port);
                }
            }
        }
        closedir(dir);
    }
    // Helpers first, so none sees its hostapd vanish.
    for (const auto &port : ports)
        stop_listed(helper_setup(state_dir, port, port_control(kRolePerClient)), port, actions);
    for (const auto &port : ports) {
        stop_listed(hostapd_setup(state_dir, port), port, actions);
        stop_listed(supplicant_setup(state_dir, port), port, actions);
    }
    // Whatever still names this state directory (no file left to find it by).
    int strays = kvdlinux::stop_strays(state_dir, {helper_path()});
    strays += kvdlinux::stop_strays(
        state_dir, {kvdlinux::first_executable({"/usr/sbin/hostapd"}),
                    kvdlinux::first_executable({"/usr/sbin/wpa_supplicant", "/sbin/wpa_supplicant"})});
    if (actions != nullptr && strays > 0)
        actions->push_back(std::to_string(strays) + " unrecorded 802.1X processes stopped");
    return {};
}

} // namespace portaccess
