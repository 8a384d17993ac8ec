#include "port_daemons.h"

#include "bridge_port.h"
#include "ctrl_client.h"
#include "daemon_paths.h"
#include "file_wait.h"
#include "hostapd_conf.h"
#include "learn_limit.h"
#include "mab_conf.h"
#include "nas_id_text.h"
#include "private_file.h"
#include "process.h"
#include "process_owner.h"
#include "radius_proxy.h"
#include "value_check.h"
#include "wpa_supplicant_conf.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace kvdlinux::portaccess {

namespace {

using kvdlinux::DaemonSetup;
using kvdlinux::ProcessScan;

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopGraceMs = 5000;
// hostapd adds or removes an interface within milliseconds; the wired
// driver's first steps (the socket, the group address) bound the rest.
constexpr int kGlobalReplyMs = 5000;
// The authorizer takes a new port set within one attach per port.
constexpr int kReloadTimeoutMs = 15000;

std::string leaf(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Ready once its control socket answers PING.
bool answers_ping(const std::string &ctrl_path)
{
    CtrlClient ctrl;
    if (!ctrl.open(ctrl_path))
        return false;
    const auto pong = ctrl.request("PING", 200);
    return pong && pong->rfind("PONG", 0) == 0;
}

// One request on hostapd's global socket; its reply, or nullopt.
std::optional<std::string> global_request(const std::string &state_dir, const std::string &cmd)
{
    CtrlClient ctrl;
    if (!ctrl.open(hostapd_global_socket(state_dir)))
        return std::nullopt;
    return ctrl.request(cmd, kGlobalReplyMs);
}

DaemonSetup setup_of(const std::string &state_dir, int dirfd, const DaemonPaths &paths,
                     std::vector<std::string> argv)
{
    DaemonSetup setup;
    setup.state_dir = state_dir;
    setup.state_dir_fd = dirfd;
    setup.record = leaf(paths.pid);
    setup.argv = std::move(argv);
    setup.log = leaf(paths.log);
    setup.ready_timeout_ms = kStartTimeoutMs;
    setup.stop_grace_ms = kStopGraceMs;
    return setup;
}

// The host's one hostapd: no interface of its own, every port added on
// its global socket. In the foreground (no -B, no pid file), output to
// its log; found by that socket, which only it names.
DaemonSetup hostapd_setup(const std::string &state_dir, int dirfd)
{
    const DaemonPaths p = daemon_paths(state_dir, Daemon::kHostapd, "");
    const std::string global = hostapd_global_socket(state_dir);
    DaemonSetup setup = setup_of(state_dir, dirfd, p, {daemon_program(Daemon::kHostapd), "-t", "-g", global});
    setup.marker_arg = global;
    setup.ready = [global](pid_t) { return answers_ping(global); };
    return setup;
}

DaemonSetup supplicant_setup(const std::string &state_dir, int dirfd, const std::string &ifname)
{
    const DaemonPaths p = daemon_paths(state_dir, Daemon::kWpaSupplicant, ifname);
    DaemonSetup setup =
        setup_of(state_dir, dirfd, p,
                 {daemon_program(Daemon::kWpaSupplicant), "-t", "-D", "wired", "-i", ifname, "-c", p.config});
    setup.marker_arg = p.config;
    setup.ready = [ctrl = p.ctrl](pid_t) { return answers_ping(ctrl); };
    return setup;
}

// The host's one authorizer, serving the ports its file names. Once it
// serves them it says so on descriptor 3; found by that file, which only
// it names (its guard is a child of it too).
DaemonSetup helper_setup(const std::string &state_dir, int dirfd)
{
    const DaemonPaths p = daemon_paths(state_dir, Daemon::kPortAuth, "");
    const std::string ports = portauth_ports_file(state_dir);
    DaemonSetup setup = setup_of(state_dir, dirfd, p,
                                 {daemon_program(Daemon::kPortAuth), "--ports-file", ports, "--served-file",
                                  portauth_served_file(state_dir), "--log", p.log, "--ready-fd", "3"});
    setup.marker_arg = ports;
    setup.ready_fd = true;
    return setup;
}

const char *port_control(int role) { return role == kRoleMultiHost ? "multi-host" : "per-client"; }

// The authorizer's port set: ifname -> "MODE STAMP". The stamp changes
// whenever hostapd takes the port afresh, so the authorizer attaches
// anew to that port (and to no other).
using PortSet = std::map<std::string, std::string>;

PortSet read_port_set(const HostContext &host, const std::string &path)
{
    PortSet set;
    std::string text;
    if (!read_dir_file(host.state_dir_fd, host.state_dir, path, text))
        return set;
    std::istringstream in(text);
    std::string ifname;
    std::string mode;
    std::string stamp;
    while (in >> ifname >> mode >> stamp)
        set[ifname] = mode.append(" ").append(stamp);
    return set;
}

std::string port_set_text(const PortSet &set)
{
    std::string text;
    for (const auto &[ifname, rest] : set)
        text.append(ifname).append(" ").append(rest).append("\n");
    return text;
}

std::string new_stamp()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    return std::to_string(ts.tv_sec) + std::to_string(1000000000L + ts.tv_nsec).substr(1);
}

// SIGHUP to the recorded authorizer, through a pidfd checked against its
// record: a recycled pid is never signalled.
bool ask_reload(const DaemonSetup &helper)
{
    kvdlinux::PidRecord rec;
    if (!kvdlinux::read_pid_record(helper, &rec))
        return false;
    const kvdlinux::ProcessHandle handle = kvdlinux::ProcessHandle::open(rec);
    if (!handle.valid())
        return false;
    return ::syscall(SYS_pidfd_send_signal, handle.fd(), SIGHUP, nullptr, 0U) == 0;
}

// Waits (bounded) until the authorizer has written back the set it
// serves (it writes the file whole, once per reload).
PortSet wait_served(const HostContext &host)
{
    const std::string path = portauth_served_file(host.state_dir);
    (void)kvdlinux::wait_for_file(host.state_dir_fd, leaf(path), kReloadTimeoutMs);
    return read_port_set(host, path);
}

struct Shared {
    bool dry = false;                        // a dry run: work out, do nothing
    std::shared_ptr<const ProcessScan> scan; // the commit's reading of /proc
    pid_t hostapd = 0;                       // the running hostapd at the start of the commit, or 0
    pid_t helper = 0;                        // the running authorizer, or 0
    PortSet served;                          // what the authorizer serves now
    Error hostapd_error;
};

// The pid that runs; a dry run only reads the record, adopting nothing.
pid_t settle(const DaemonSetup &setup, const Shared &shared)
{
    return shared.dry ? kvdlinux::daemon_pid(setup) : kvdlinux::settle_daemon(setup, *shared.scan);
}

// Stops a daemon (a dry run only says it would), with a line when
// something ran: "LABEL stopped (pid N)".
void stop_listed(const DaemonSetup &setup, const std::string &label, bool dry, const ProcessScan &scan,
                 std::vector<std::string> *actions)
{
    const pid_t pid = kvdlinux::daemon_pid(setup);
    const int stopped = dry ? 0 : kvdlinux::stop_daemon(setup, scan);
    if (actions == nullptr || (pid <= 0 && stopped <= 0))
        return;
    std::string line = label + " stopped";
    if (pid > 0 && !dry)
        line += " (pid " + std::to_string(pid) + ")";
    actions->push_back(line);
}

// Starts a daemon, with a line "LABEL started (pid N)".
Error start_process(const DaemonSetup &setup, const std::string &label, bool dry, const ProcessScan &scan,
                    CommitOutcome &out)
{
    if (setup.argv[0].empty())
        return Error(kInternal, "the daemon's program is not installed");
    if (dry) {
        out.actions.push_back(label + " started");
        return Error();
    }
    ++out.processes_spawned;
    kvdlinux::PidRecord rec;
    if (kvdlinux::Error e = kvdlinux::start_daemon(setup, scan, &rec); !e.ok())
        return e;
    out.actions.push_back(label + " started (pid " + std::to_string(rec.pid) + ")");
    return Error();
}

class PortCommit {
public:
    PortCommit(const HostContext &host, const PortSettings &port, CommitOutcome &out, Shared &shared)
        : host_(host), port_(port), out_(out), shared_(shared),
          hostapd_(daemon_paths(host.state_dir, Daemon::kHostapd, port.ifname)),
          supplicant_(daemon_paths(host.state_dir, Daemon::kWpaSupplicant, port.ifname))
    {}

    // Before anything changes: whether the port is to be taken afresh by
    // hostapd, or let go of port control.
    void decide()
    {
        if (is_authenticator(port_.role)) {
            decide_authenticator();
            return;
        }
        std::string old;
        leaving_ = read_dir_file(host_.state_dir_fd, host_.state_dir, hostapd_.config, old) ||
                   shared_.served.contains(port_.ifname) ||
                   read_dir_file(host_.state_dir_fd, host_.state_dir,
                                 boot_lock_mark(host_.state_dir, port_.ifname), old);
    }
    bool lets_go() const { return afresh_ || leaving_ || moving_; }
    // The port moves to another bridge: the authorizer lets go of it
    // before the move and takes it back after, so that it never acts on a
    // port between two bridges.
    void moves() { moving_ = true; }

    // The close stage: an authenticator port that hostapd takes afresh is
    // taken out of hostapd before anything is written or started
    // anywhere; the caller has it locked (or out of its bridge) before
    // anything else changes, so a failure later on (a refused value, a
    // full disk, a hostapd that does not start) leaves it closed.
    Error close() { return afresh_ ? close_authenticator() : Error(); }

    // The second pass: files written, the port added to hostapd, the
    // supplicant started or stopped.
    Error open()
    {
        Failures failures;
        failures.add(is_authenticator(port_.role) ? start_authenticator() : leave_authenticator());
        failures.add(vlan_policy());
        failures.add(is_supplicant(port_.role) ? supplicant() : leave_supplicant());
        return failures.result();
    }

    bool daemons_touched() const { return touched_; }
    bool readded() const { return start_; }
    bool left() const { return left_; }
    bool afresh() const { return afresh_; }
    bool leaving() const { return leaving_; }
    const PortSettings &port() const { return port_; }

private:
    // A failure of this port: one line that names it.
    Error fault(const std::string &why) const { return Error(kInternal, port_.ifname + ": " + why); }

    void decide_authenticator()
    {
        conf_ = hostapd_config(port_, host_);
        // The authorizer's mode is part of what runs: a change takes the
        // port afresh.
        if (conf_.ok())
            *conf_ += std::string("# port control: ") + port_control(port_.role) + "\n";
        // MAC bypass is the authorizer's: its settings are part of what
        // runs, so a change takes this port (alone) afresh.
        if (conf_.ok() && port_.mac_bypass) {
            mab_ = mab_config(port_, host_);
            if (!mab_.ok())
                conf_ = mab_.error();
            else
                *conf_ += "# MAC bypass: on\n";
        }
        std::string old;
        same_ = conf_.ok() && read_dir_file(host_.state_dir_fd, host_.state_dir, hostapd_.config, old) &&
                old == *conf_;
        // A port left as it is: same file, hostapd serving it, the
        // authorizer (when it runs) serving it in the same mode, and the
        // bridge port still locked.
        const auto served = shared_.served.find(port_.ifname);
        const bool helper_ok = shared_.helper == 0 ||
                               (served != shared_.served.end() &&
                                served->second.rfind(std::string(port_control(port_.role)) + " ", 0) == 0);
        afresh_ =
            !(same_ && shared_.hostapd != 0 && answers_ping(hostapd_.ctrl) && helper_ok && still_locked());
    }

    Error close_authenticator()
    {
        if (shared_.hostapd != 0 && !shared_.dry)
            (void)global_request(host_.state_dir, "REMOVE " + port_.ifname);
        ++out_.daemon_reconfigs;
        touched_ = true;
        if (!conf_.ok())
            return conf_.error().about(port_.ifname);
        start_ = true;
        return Error();
    }

    // The authorizer reads it when it takes the port (a fresh stamp).
    std::string write_mab_file() const
    {
        const std::string path = mab_file(host_.state_dir, port_.ifname);
        if (!port_.mac_bypass) {
            remove_dir_file(host_.state_dir_fd, host_.state_dir, path);
            return {};
        }
        return write_dir_file(host_.state_dir_fd, host_.state_dir, path, *mab_);
    }

    Error start_authenticator()
    {
        if (!start_)
            return Error();
        if (shared_.dry) {
            out_.actions.push_back(port_.ifname + ": added to hostapd");
            return Error();
        }
        if (!same_) {
            if (auto err = write_dir_file(host_.state_dir_fd, host_.state_dir, hostapd_.config, *conf_);
                !err.empty())
                return fault(err);
        }
        if (auto err = write_mab_file(); !err.empty())
            return fault(err);
        if (uses_dynamic_vlan(port_)) {
            const Result<std::string> vlans = hostapd_vlan_file(port_);
            if (!vlans.ok())
                return vlans.error().about(port_.ifname);
            if (auto err = write_dir_file(host_.state_dir_fd, host_.state_dir,
                                          hostapd_vlan_file_path(host_.state_dir, port_.ifname), *vlans);
                !err.empty())
                return fault(err);
        }
        if (!shared_.hostapd_error.ok())
            return shared_.hostapd_error.about(port_.ifname);
        const auto reply =
            global_request(host_.state_dir, "ADD bss_config=" + port_.ifname + ":" + hostapd_.config);
        if (!reply || reply->rfind("OK", 0) != 0) {
            // Half added, it must not linger.
            (void)global_request(host_.state_dir, "REMOVE " + port_.ifname);
            return fault("hostapd did not take the port: " +
                         kvdlinux::last_log_line(hostapd_setup(host_.state_dir, host_.state_dir_fd)));
        }
        out_.actions.push_back(port_.ifname + ": added to hostapd");
        return Error();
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
        // In its guest VLAN the authorizer keeps the port open, in that VLAN alone.
        std::string assigned;
        if (!*locked &&
            read_dir_file(host_.state_dir_fd, host_.state_dir,
                          portauth_vlan_assigned_path(host_.state_dir, port_.ifname), assigned) &&
            assigned.rfind("guest ", 0) == 0 && !portauth_vlan_policy(port_).empty())
            return true;
        if (*locked || port_.role != kRoleMultiHost)
            return *locked;
        // A multi-host port may be open for a device MAC bypass let in,
        // which hostapd does not list: the authorizer's list of them.
        if (port_.mac_bypass && mab_clients_listed())
            return true;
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

    // Whether the authorizer lists a client MAC bypass let in on this port.
    bool mab_clients_listed() const
    {
        std::string text;
        if (!read_dir_file(host_.state_dir_fd, host_.state_dir,
                           mab_file(host_.state_dir, port_.ifname) + "-clients", text))
            return false;
        std::istringstream in(text);
        std::string word;
        while (in >> word) {
            if (parse_mac(word))
                return true;
        }
        return false;
    }

    // The authorizer's policy for dynamic and guest VLANs, re-read at each
    // of its passes: written when it changes, removed when there is none.
    Error vlan_policy()
    {
        if (shared_.dry)
            return Error();
        const std::string path = portauth_vlan_policy_path(host_.state_dir, port_.ifname);
        const std::string text = portauth_vlan_policy(port_);
        std::string old;
        const bool had = read_dir_file(host_.state_dir_fd, host_.state_dir, path, old);
        if (text.empty()) {
            if (had)
                remove_dir_file(host_.state_dir_fd, host_.state_dir, path);
            return Error();
        }
        if (had && old == text)
            return Error();
        if (auto err = write_dir_file(host_.state_dir_fd, host_.state_dir, path, text); !err.empty())
            return fault(err);
        return Error();
    }

    Error leave_authenticator()
    {
        if (!leaving_)
            return Error();
        ++out_.daemon_reconfigs;
        touched_ = true;
        left_ = true;
        if (shared_.dry)
            return Error();
        if (shared_.hostapd != 0)
            (void)global_request(host_.state_dir, "REMOVE " + port_.ifname);
        remove_dir_file(host_.state_dir_fd, host_.state_dir, hostapd_.config);
        remove_dir_file(host_.state_dir_fd, host_.state_dir,
                        hostapd_vlan_file_path(host_.state_dir, port_.ifname));
        remove_dir_file(host_.state_dir_fd, host_.state_dir, boot_lock_mark(host_.state_dir, port_.ifname));
        // No port control any more: the caller opens the port once the
        // authorizer has let it go.
        return Error();
    }

    Error supplicant()
    {
        const Result<std::string> conf = wpa_supplicant_config(port_, host_);
        if (!conf.ok())
            return conf.error().about(port_.ifname);
        std::string old;
        const bool same =
            read_dir_file(host_.state_dir_fd, host_.state_dir, supplicant_.config, old) && old == *conf;
        const DaemonSetup daemon = supplicant_setup(host_.state_dir, host_.state_dir_fd, port_.ifname);
        if (same && settle(daemon, shared_) != 0)
            return Error();
        stop_listed(daemon, port_.ifname + ": wpa_supplicant", shared_.dry, *shared_.scan, &out_.actions);
        ++out_.daemon_reconfigs;
        touched_ = true;
        if (!same && !shared_.dry) {
            if (auto err = write_dir_file(host_.state_dir_fd, host_.state_dir, supplicant_.config, *conf);
                !err.empty())
                return fault(err);
        }
        if (Error e =
                start_process(daemon, port_.ifname + ": wpa_supplicant", shared_.dry, *shared_.scan, out_);
            !e.ok())
            return e.about(port_.ifname);
        return Error();
    }

    Error leave_supplicant()
    {
        const DaemonSetup daemon = supplicant_setup(host_.state_dir, host_.state_dir_fd, port_.ifname);
        std::string old;
        if (!read_dir_file(host_.state_dir_fd, host_.state_dir, supplicant_.config, old) &&
            settle(daemon, shared_) == 0)
            return Error();
        stop_listed(daemon, port_.ifname + ": wpa_supplicant", shared_.dry, *shared_.scan, &out_.actions);
        if (!shared_.dry)
            remove_dir_file(host_.state_dir_fd, host_.state_dir, supplicant_.config);
        ++out_.daemon_reconfigs;
        touched_ = true;
        return Error();
    }

    const HostContext &host_;
    const PortSettings &port_;
    CommitOutcome &out_;
    Shared &shared_;
    DaemonPaths hostapd_, supplicant_;
    // hostapd's file and the authorizer's MAC-bypass file (when on), from
    // decide(); refused until then.
    Result<std::string> conf_ = Error(kInternal, "hostapd's file: not decided");
    Result<std::string> mab_ = Error(kInternal, "MAC-bypass file: not decided");
    bool same_ = false;    // the file on disk is conf_ already
    bool start_ = false;   // closed, to be added to hostapd afresh
    bool touched_ = false; // the port was taken afresh or let go
    bool left_ = false;    // no port control any more
    bool afresh_ = false;  // an authenticator port hostapd takes afresh
    bool moving_ = false;  // an authenticator port moved to another bridge
    bool leaving_ = false; // a port that leaves port control
};

void add_notice(CommitOutcome &out, const std::string &text)
{
    for (const auto &n : out.notices) {
        if (n == text)
            return;
    }
    out.notices.push_back(text);
}

void add_notices(const std::vector<PortSettings> &ports, CommitOutcome &out)
{
    for (const PortSettings &port : ports) {
        if (!is_authenticator(port.role))
            continue;
        if ((port.vlan_aware || port.guest_vid != 0) && !port.vlans_enforced)
            add_notice(out, "802.1X dynamic and guest VLANs are stored but not enforced on this kernel");
    }
}

// Brings the authorizer to `wanted` (its previous set in shared.served):
// a new set is written and the running authorizer told to re-read it, or
// one is started. Returns the set it serves afterwards (a dry run: the
// set it would serve).
PortSet settle_helper(const HostContext &host, const PortSet &wanted, Shared &shared, CommitOutcome &out,
                      Error &err, bool stop_when_empty = true)
{
    const std::string &state_dir = host.state_dir;
    const int dirfd = host.state_dir_fd;
    const DaemonSetup helper = helper_setup(state_dir, dirfd);
    if (wanted.empty() && stop_when_empty) {
        if (shared.helper != 0 || !shared.served.empty())
            stop_listed(helper, "eth-portauth", shared.dry, *shared.scan, &out.actions);
        if (!shared.dry) {
            remove_dir_file(dirfd, state_dir, portauth_ports_file(state_dir));
            remove_dir_file(dirfd, state_dir, portauth_served_file(state_dir));
        }
        return {};
    }
    if (shared.helper != 0 && wanted == shared.served)
        return wanted;
    if (helper.argv[0].empty()) {
        err = Error(kInternal, "eth-portauth: not found beside the platform library");
        return {};
    }
    if (shared.dry) {
        out.actions.push_back(shared.helper != 0 ? "eth-portauth reloaded" : "eth-portauth started");
        return wanted;
    }
    if (auto e = write_dir_file(dirfd, state_dir, portauth_ports_file(state_dir), port_set_text(wanted));
        !e.empty()) {
        err = Error(kInternal, e);
        return {};
    }
    remove_dir_file(dirfd, state_dir, portauth_served_file(state_dir));
    if (shared.helper != 0 && ask_reload(helper)) {
        out.actions.push_back("eth-portauth reloaded (pid " + std::to_string(shared.helper) + ")");
        return wait_served(host);
    }
    // An authorizer of this state directory without a record (one per
    // port, as an older backend ran them) would fight over the ports.
    (void)kvdlinux::stop_strays(state_dir, {helper.argv[0]}, *shared.scan);
    if (Error e = start_process(helper, "eth-portauth", false, *shared.scan, out); !e.ok()) {
        err = std::move(e);
        return {};
    }
    return read_port_set(host, portauth_served_file(state_dir));
}

// The authorizer lets go of every port about to be taken afresh or let go
// before hostapd does: a removed interface's stations leave with an event
// each, which must not read as their logoff (the authorizer would forget
// whom to ask back). Letting go closes the port.
void let_go_first(const HostContext &host, const std::vector<PortCommit> &commits, Shared &shared,
                  CommitOutcome &out)
{
    if (shared.helper == 0 || shared.dry)
        return;
    PortSet keep = shared.served;
    for (const PortCommit &c : commits) {
        if (c.lets_go())
            keep.erase(c.port().ifname);
    }
    if (keep != shared.served) {
        Error ignored;
        // It keeps running with no port: the ports come back to it.
        shared.served = settle_helper(host, keep, shared, out, ignored, false);
    }
}

// One hostapd for every port that hostapd takes afresh; a hostapd that
// did not run has none of them, so every port was taken afresh.
void start_hostapd_if_needed(const HostContext &host, const DaemonSetup &hostapd,
                             const std::vector<PortCommit> &commits, Shared &shared, CommitOutcome &out)
{
    const bool needed =
        std::any_of(commits.begin(), commits.end(), [](const PortCommit &c) { return c.readded(); });
    if (!needed || shared.hostapd != 0)
        return;
    // A hostapd of this state directory without a record (one per port, as
    // an older backend ran them) would hold the ports' sockets.
    if (!shared.dry)
        (void)kvdlinux::stop_strays(host.state_dir, {daemon_program(Daemon::kHostapd)}, *shared.scan);
    if (Error e = start_process(hostapd, "hostapd", shared.dry, *shared.scan, out); !e.ok())
        shared.hostapd_error = e.about("hostapd");
}

// The authorizer serves every authenticator port that hostapd serves: a
// port it does not serve afterwards is a failure of that port.
void serve_authorized_ports(const HostContext &host, const std::vector<PortSettings> &ports,
                            const std::vector<PortCommit> &commits, Shared &shared, CommitOutcome &out,
                            std::vector<Error> &errors)
{
    PortSet wanted;
    for (std::size_t i = 0; i < commits.size(); ++i) {
        const PortSettings &port = ports[i];
        if (!is_authenticator(port.role) || !errors[i].ok())
            continue;
        const auto was = shared.served.find(port.ifname);
        if (!commits[i].readded() && was != shared.served.end())
            wanted[port.ifname] = was->second;
        else
            wanted[port.ifname] = std::string(port_control(port.role)).append(" ").append(new_stamp());
    }
    Error helper_err;
    const PortSet served = settle_helper(host, wanted, shared, out, helper_err);
    for (std::size_t i = 0; i < commits.size(); ++i) {
        const PortSettings &port = ports[i];
        if (!is_authenticator(port.role) || !errors[i].ok())
            continue;
        const auto it = served.find(port.ifname);
        if (it == served.end() || it->second != wanted[port.ifname])
            errors[i] =
                (helper_err.ok() ? Error(kInternal, "eth-portauth does not serve the port") : helper_err)
                    .about(port.ifname);
    }
}

// The local proxy before any port is opened to its daemons: a proxy that
// is not ours (or cannot run) leaves every port that sends to it closed.
// The proxy's own failure, if any.
Error settle_proxy_first(const HostContext &host, const std::vector<PortSettings> &ports,
                         const Error &secret_error, const Shared &shared, CommitOutcome &out,
                         std::vector<Error> &errors)
{
    const bool dry = shared.dry;
    Error err = secret_error.ok() ? settle_radius_proxy(host, ports, dry, *shared.scan, out) : secret_error;
    if (err.ok())
        return err;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!uses_local_proxy(ports[i]) || !errors[i].ok())
            continue;
        std::string line = ports[i].ifname + ": kept closed: the local RADIUS proxy is not running as ours";
        if (!dry) {
            if (const Error left = close_port(ports[i].ifname, &out.netlink_requests); !left.ok())
                line += "; " + left.message();
        }
        errors[i] = Error(kInternal, line);
    }
    return err;
}

// What a MAC-bypass port's unauthenticated devices can make its bridge
// learn is bounded before the port is opened to its daemons; a bound the
// kernel refuses keeps the port closed.
void bound_mab_learning(const HostContext &host, const std::vector<PortSettings> &ports, bool dry,
                        CommitOutcome &out, std::vector<Error> &errors)
{
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!is_authenticator(ports[i].role) || !ports[i].mac_bypass || !errors[i].ok())
            continue;
        const LearnLimit l = dry ? plan_learning_bound(ports[i].ifname, host.mab_learn_limit)
                                 : bound_learning(ports[i].ifname, host.mab_learn_limit);
        out.netlink_requests += l.requests;
        if (!l.notice.empty())
            out.notices.push_back(l.notice);
        errors[i] = l.error;
    }
}

// A process of another user that copies one of our daemons is left alone,
// and said.
void name_strangers(const DaemonSetup &setup, const char *label, const ProcessScan &scan, CommitOutcome &out)
{
    for (const pid_t pid : kvdlinux::strangers_like(setup, scan))
        out.notices.push_back(std::string("a process not ours (pid ") + std::to_string(pid) + ") runs " +
                              label + " with this host's arguments: not adopted, not signalled");
}

} // namespace

struct PortsCommit::State {
    HostContext host;
    std::vector<PortSettings> ports;
    CommitOutcome out;
    Shared shared;
    std::vector<PortCommit> commits;
    std::vector<Error> errors;
    Error refused;      // the state directory's: nothing of 802.1X runs
    Error secret_error; // the local proxy's secret could not be had
    DaemonSetup hostapd;
};

PortsCommit::PortsCommit(const HostContext &host, std::vector<PortSettings> ports, bool dry,
                         std::shared_ptr<const ProcessScan> scan)
    : s_(std::make_unique<State>())
{
    State &st = *s_;
    st.host = host;
    st.ports = std::move(ports);
    st.errors.resize(st.ports.size());
    st.shared.dry = dry;
    st.shared.scan = std::move(scan);
    // A dry run of a host never applied has no directory yet: the commit
    // would make it.
    const bool dir_exists = access(host.state_dir.c_str(), F_OK) == 0;
    if (!dry || dir_exists) {
        if (auto err = check_state_dir(host.state_dir); !err.empty()) {
            st.refused = Error(kInternal, err);
            return;
        }
    }
    add_notices(st.ports, st.out);
    // Every client of the local proxy uses this host's own secret.
    if (std::any_of(st.ports.begin(), st.ports.end(), uses_local_proxy)) {
        Result<std::string> secret = proxy_host_secret(host, dry);
        if (!secret.ok())
            st.secret_error = secret.take_error();
        st.ports = with_proxy_secret(std::move(st.ports), secret.ok() ? *secret : std::string());
    }
    st.hostapd = hostapd_setup(host.state_dir, host.state_dir_fd);
    if (std::any_of(st.ports.begin(), st.ports.end(),
                    [](const PortSettings &p) { return is_authenticator(p.role); })) {
        name_strangers(st.hostapd, "hostapd", *st.shared.scan, st.out);
        name_strangers(helper_setup(host.state_dir, host.state_dir_fd), "eth-portauth", *st.shared.scan,
                       st.out);
    }
    st.shared.hostapd = settle(st.hostapd, st.shared);
    st.shared.helper = settle(helper_setup(host.state_dir, host.state_dir_fd), st.shared);
    st.shared.served = read_port_set(host, st.shared.helper != 0 ? portauth_served_file(host.state_dir)
                                                                 : portauth_ports_file(host.state_dir));
    st.commits.reserve(st.ports.size());
    for (const PortSettings &port : st.ports)
        st.commits.emplace_back(st.host, port, st.out, st.shared);
    for (PortCommit &c : st.commits)
        c.decide();
}

PortsCommit::~PortsCommit() = default;

bool PortsCommit::afresh(std::size_t i) const { return i < s_->commits.size() && s_->commits[i].afresh(); }

bool PortsCommit::leaves(std::size_t i) const { return i < s_->commits.size() && s_->commits[i].leaving(); }

void PortsCommit::moves(std::size_t i)
{
    if (i < s_->commits.size() && is_authenticator(s_->ports[i].role))
        s_->commits[i].moves();
}

bool PortsCommit::refused_whole() const { return !s_->refused.ok(); }

bool PortsCommit::releases() const
{
    return std::any_of(s_->commits.begin(), s_->commits.end(),
                       [](const PortCommit &c) { return c.lets_go(); });
}

bool PortsCommit::failed(std::size_t i) const
{
    return !s_->refused.ok() || (i < s_->errors.size() && !s_->errors[i].ok());
}

void PortsCommit::fail(std::size_t i, const std::string &why)
{
    if (i < s_->errors.size() && s_->errors[i].ok())
        s_->errors[i] = Error(kInternal, why);
}

std::vector<std::string> PortsCommit::release()
{
    State &st = *s_;
    if (!st.refused.ok())
        return {};
    const std::size_t before = st.out.actions.size();
    let_go_first(st.host, st.commits, st.shared, st.out);
    for (std::size_t i = 0; i < st.commits.size(); ++i)
        st.errors[i] = st.commits[i].close();
    // Listed where they happen, before the ports move.
    std::vector<std::string> lines(st.out.actions.begin() + static_cast<std::ptrdiff_t>(before),
                                   st.out.actions.end());
    st.out.actions.resize(before);
    return lines;
}

CommitOutcome PortsCommit::finish()
{
    State &st = *s_;
    if (!st.refused.ok()) {
        st.out.error = st.refused;
        return st.out;
    }
    const bool dry = st.shared.dry;
    const bool any_authenticator = std::any_of(
        st.ports.begin(), st.ports.end(), [](const PortSettings &p) { return is_authenticator(p.role); });
    // Before any port is opened to its daemons: the local proxy ours, the
    // learning of MAC-bypass ports bounded.
    Failures failures;
    failures.add(settle_proxy_first(st.host, st.ports, st.secret_error, st.shared, st.out, st.errors));
    bound_mab_learning(st.host, st.ports, dry, st.out, st.errors);
    start_hostapd_if_needed(st.host, st.hostapd, st.commits, st.shared, st.out);
    // Only a port that closed is opened to its daemons.
    for (std::size_t i = 0; i < st.commits.size(); ++i) {
        if (st.errors[i].ok())
            st.errors[i] = st.commits[i].open();
    }
    serve_authorized_ports(st.host, st.ports, st.commits, st.shared, st.out, st.errors);
    // No port left to hostapd: it goes too.
    if (!any_authenticator)
        stop_listed(st.hostapd, "hostapd", dry, *st.shared.scan, &st.out.actions);
    for (std::size_t i = 0; i < st.commits.size(); ++i) {
        if (st.commits[i].daemons_touched())
            st.out.daemons_touched.push_back(st.ports[i].ifname);
        failures.add(st.errors[i]);
    }
    st.out.error = failures.result();
    return st.out;
}

void stop_ports(const std::string &state_dir, int dirfd, std::vector<std::string> *actions)
{
    // The supplicant ports named by any file of theirs: a record may be
    // gone while its configuration or log is still there.
    std::vector<std::string> ports;
    if (DIR *dir = opendir(state_dir.c_str())) {
        while (const dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            const std::size_t dot = name.rfind('.');
            const std::string prefix = std::string(daemon_name(Daemon::kWpaSupplicant)) + "-";
            if (dot != std::string::npos && name.rfind(prefix, 0) == 0 && dot > prefix.size()) {
                const std::string port = name.substr(prefix.size(), dot - prefix.size());
                if (std::find(ports.begin(), ports.end(), port) == ports.end())
                    ports.push_back(port);
            }
        }
        closedir(dir);
    }
    // The authorizer first, so it does not see hostapd vanish.
    stop_listed(helper_setup(state_dir, dirfd), "eth-portauth", false, ProcessScan::take(), actions);
    stop_radius_proxy(state_dir, dirfd, ProcessScan::take(), actions);
    stop_listed(hostapd_setup(state_dir, dirfd), "hostapd", false, ProcessScan::take(), actions);
    for (const auto &port : ports)
        stop_listed(supplicant_setup(state_dir, dirfd, port), port + ": wpa_supplicant", false,
                    ProcessScan::take(), actions);
    // Whatever still names this state directory (no file left to find it by).
    int strays = kvdlinux::stop_strays(state_dir, {daemon_program(Daemon::kPortAuth)}, ProcessScan::take());
    strays += kvdlinux::stop_strays(
        state_dir, {daemon_program(Daemon::kHostapd), daemon_program(Daemon::kWpaSupplicant)},
        ProcessScan::take());
    if (actions != nullptr && strays > 0)
        actions->push_back(std::to_string(strays) + " unrecorded 802.1X processes stopped");
}

} // namespace kvdlinux::portaccess
