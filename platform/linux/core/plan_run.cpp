// The commit's plan carried out: the real runner does each action in the
// plan's order, the dry runner lists it. Both list the same lines.
#include <algorithm>

#include "bridge_port.h"
#include "dnsmasq.h"
#include "dot1x_commit.h"
#include "host.h"
#include "lldpd.h"
#include "nft_rules.h"
#include "port_daemons.h"
#include "private_file.h"
#include "process.h"

namespace kvdlinux {

namespace {

std::string pid_note(pid_t pid) { return pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string(); }

bool is_start(ActionKind k)
{
    return k == ActionKind::StartLldpd || k == ActionKind::ReconfigureLldpd || k == ActionKind::StartDnsmasq;
}

} // namespace

// A port with a refused set is served by no daemon: it stays closed.
void Host::keep_failed_closed(Plan &plan) const
{
    for (int i = 0; i < num_ports(); ++i) {
        if (failed_[static_cast<std::size_t>(i)] && authenticator(i))
            plan.dot1x->fail(static_cast<std::size_t>(i),
                             port_name(i) + ": not served: a value for it was refused");
    }
}

// A dry run lists what the real one would do, in the same order, and
// works out the 802.1X daemons' lines without touching them.
Error Host::run_plan_dry(Plan &plan, Stage last)
{
    Failures failures;
    for (const Action &a : plan.actions) {
        if (stage_of(a.kind) > last || (a.kind == ActionKind::ReleasePorts && last < Stage::Daemons))
            continue;
        for (const std::string &line : action_lines(a, cfg_.state_dir))
            action(line);
        if (a.kind == ActionKind::Tunnels) {
            for (const TunnelAction &t : plan.tunnels)
                action(t.text());
        } else if (a.kind == ActionKind::ReleasePorts) {
            for (const std::string &line : plan.dot1x->release())
                action(line);
        } else if (a.kind == ActionKind::Dot1xDaemons) {
            keep_failed_closed(plan);
            failures.add(finish_dot1x(*this, *plan.dot1x, nullptr));
        } else if (a.kind == ActionKind::Refused)
            failures.add(Error(kInternal, a.text));
    }
    return failures.result();
}

// The admin state the sets gave each port, which the daemons' stage puts
// back (hostapd and wpa_supplicant bring a port up when they start and may
// take it down when they stop).
std::vector<bool> Host::admin_states() const
{
    std::vector<bool> up(static_cast<std::size_t>(num_ports()));
    for (int i = 0; i < num_ports(); ++i) {
        int state = 0;
        up[static_cast<std::size_t>(i)] = port_state(i, &state) == kOk && state == 1;
    }
    return up;
}

// lldpd reconfigured at once; lldpd and dnsmasq started in the background
// of the rest of the daemons' stage, and awaited by await_starts.
void Host::begin_host_daemon(const Action &a, const ProcessScan &scan, PlanProgress &run, Failures &failures)
{
    ++reconfigs_;
    const std::string &dir = cfg_.state_dir;
    const int dirfd = state_dir_fd();
    if (a.kind == ActionKind::ReconfigureLldpd) {
        PidRecord rec;
        (void)lldpd_running(dirfd, &rec);
        const Error e = lldpd_configure(dir, dirfd, lldpd_settings_of(store_));
        if (e.ok()) {
            action("lldpd reconfigured" + pid_note(rec.pid));
            lldpd_down_ = false;
        }
        failures.add(e);
        return;
    }
    ++spawned_;
    const bool lldpd = a.kind == ActionKind::StartLldpd;
    const char *line = lldpd ? "lldpd started" : a.flag ? "dnsmasq restarted" : "dnsmasq started";
    run.starts.push_back({lldpd ? lldpd_begin(dir, dirfd, lldpd_settings_of(store_), scan)
                                : dnsmasq_begin(dir, dirfd, a.text, scan),
                          lldpd, line, actions().size()});
}

// The starts under way, awaited together; each one's line goes where the
// plan lists it, so the real run lists what the dry one does.
void Host::await_starts(PlanProgress &run, Failures &failures)
{
    std::size_t inserted = 0;
    for (StartUnderWay &s : run.starts) {
        PidRecord rec;
        const Error e = s.start.finish(&rec);
        failures.add(e);
        if (!e.ok())
            continue;
        actions_.insert(actions_.begin() + static_cast<std::ptrdiff_t>(s.at + inserted++),
                        s.line + pid_note(rec.pid));
        if (s.lldpd)
            lldpd_down_ = false;
        else
            std::fill(dnscache_down_.begin(), dnscache_down_.end(), false);
    }
    run.starts.clear();
}

namespace {

// Without the daemons' stage the daemons keep the ports they have; a port
// whose close or move failed goes no further.
bool skipped(const Action &a, Stage last, const PlanProgress &run)
{
    if (a.kind == ActionKind::ReleasePorts && last < Stage::Daemons)
        return true;
    const bool port_step =
        a.kind == ActionKind::MovePort || a.kind == ActionKind::PortVlans || a.kind == ActionKind::OpenPort;
    return port_step && !a.name.empty() &&
           std::find(run.failed_ports.begin(), run.failed_ports.end(), a.name) != run.failed_ports.end();
}

} // namespace

// One action of a real run, and what its failure closes.
void Host::run_step(const Action &a, Plan &plan, PlanProgress &run, Failures &failures)
{
    if (is_start(a.kind)) {
        begin_host_daemon(a, *plan.scan, run, failures);
        return;
    }
    if (a.kind == ActionKind::Dot1xDaemons) {
        // A port that failed its close or its move is served by nobody.
        for (const std::string &name : run.failed_ports) {
            if (const int i = port_index(name.c_str()); i >= 0)
                plan.dot1x->fail(static_cast<std::size_t>(i),
                                 name + ": not served: its close or move failed");
        }
        keep_failed_closed(plan);
    }
    Error e = run_action(a, plan, run.touched);
    if (!e.ok() && !a.name.empty() && stage_of(a.kind) != Stage::Daemons) {
        run.failed_ports.push_back(a.name);
        // A port whose step failed is closed, or out of its bridge.
        if (a.kind != ActionKind::ClosePort && a.kind != ActionKind::MovePort)
            failures.add(close_port_now(a.name));
    }
    failures.add(e);
    if (a.kind == ActionKind::Dot1xDaemons)
        failures.add(restore_admin_state(run.touched, run.up));
}

// The stages in order, each stage's actions and the ports a failure
// closes: kept in one place so that the order can be read as one.
Error Host::run_plan(Plan &plan, Stage last)
{
    if (dry_run_)
        return run_plan_dry(plan, last);
    Failures failures;
    PlanProgress run;
    run.up = admin_states();
    kernel_.set_model_only(false);
    // The memberships are sent against the kernel as it is now: the
    // model's changes are in the plan.
    if (last >= Stage::Members && plan.has(Stage::Members)) {
        if (const int rc = kernel_.refresh(); rc != kOk)
            failures.add(
                Error(rc, std::string("cannot read the interfaces: ") + std::string(status_text(rc))));
    }
    for (const Action &a : plan.actions) {
        if (stage_of(a.kind) > last)
            break;
        if (!skipped(a, last, run))
            run_step(a, plan, run, failures);
    }
    await_starts(run, failures);
    kernel_.set_model_only(true);
    return failures.result();
}

// A bridge made, or set up.
Error Host::bridge_now(const Action &a)
{
    if (a.kind == ActionKind::CreateBridge) {
        const int rc = kernel_.create_bridge(a.name);
        if (rc != kOk)
            return Error(rc, "bridge " + a.name + ": cannot create it: " + std::string(status_text(rc)));
        action("bridge " + a.name + " created");
        return Error();
    }
    const Link *br = kernel_.find(a.name);
    const int rc = br == nullptr ? kNoSuchDevice : kernel_.set_up(br->index, true);
    if (rc != kOk)
        return Error(rc, "bridge " + a.name + ": cannot set it up: " + std::string(status_text(rc)));
    action("bridge " + a.name + " set up");
    return Error();
}

// A port's VLANs in its bridge, or its admin state.
Error Host::port_now(const Action &a)
{
    const Link *port = kernel_.find(a.name);
    if (a.kind == ActionKind::PortAdmin) {
        const int rc = port == nullptr ? kNoSuchDevice : kernel_.set_up(port->index, a.flag);
        if (rc != kOk)
            return Error(rc, a.name + ": cannot set its admin state: " + std::string(status_text(rc)));
        return Error();
    }
    const Link *br = kernel_.find(a.target);
    if (port == nullptr || br == nullptr || port->master != br->index)
        return Error();
    const int rc = enforce_vlan(port->index, br->index, a.vlan);
    if (rc != kOk)
        return Error(rc, a.name + ": the kernel refused its VLANs: " + std::string(status_text(rc)));
    return Error();
}

// lldpd or dnsmasq stopped, also one whose stop was cut short (not counted
// as running).
Error Host::stop_host_daemon(const Action &a, const ProcessScan &scan)
{
    const std::string &dir = cfg_.state_dir;
    const int dirfd = state_dir_fd();
    const bool lldpd = a.kind == ActionKind::StopLldpd;
    PidRecord rec;
    const bool alive = lldpd ? lldpd_running(dirfd, &rec) : dnsmasq_running(dirfd, &rec);
    if (lldpd)
        lldpd_stop(dir, dirfd, scan);
    else
        dnsmasq_stop(dir, dirfd, scan);
    if (alive) {
        ++reconfigs_;
        action(std::string(lldpd ? "lldpd" : "dnsmasq") + " stopped" + pid_note(rec.pid));
    }
    if (!lldpd)
        (void)remove_file_at(dirfd, kDnsmasqConf);
    return Error();
}

// The ruleset loaded, and kept as what is applied.
Error Host::firewall_now(const Action &a)
{
    const std::string &dir = cfg_.state_dir;
    const int dirfd = state_dir_fd();
    ++extra_netlink_;
    if (Error e = nft_run(a.text); !e.ok()) {
        (void)remove_file_at(dirfd, kNftApplied);
        return e;
    }
    for (const std::string &line : action_lines(a, dir))
        action(line);
    std::string what;
    if (const int rc = write_file_at(dirfd, dir, kNftApplied, a.text, &what, Sync::kReplaceOnly); rc != 0)
        return Error::from_errno(kInternal, rc, what);
    return Error();
}

// One case per kind of action.
Error Host::run_action(const Action &a, Plan &plan, std::vector<std::string> &touched)
{
    switch (a.kind) {
    case ActionKind::ReleasePorts:
        for (const std::string &line : plan.dot1x->release())
            action(line);
        return Error();
    case ActionKind::ClosePort: {
        Error e = close_port_now(a.name);
        if (e.ok() && a.flag)
            action(a.name + " locked (802.1X)");
        return e;
    }
    case ActionKind::CreateBridge:
    case ActionKind::BridgeUp: return bridge_now(a);
    case ActionKind::MovePort: return move_port_now(a);
    case ActionKind::PortVlans:
    case ActionKind::PortAdmin: return port_now(a);
    case ActionKind::Tunnels: return run_tunnels(plan);
    case ActionKind::StopLldpd:
    case ActionKind::StopDnsmasq: return stop_host_daemon(a, *plan.scan);
    case ActionKind::Refused: return Error(kInternal, a.text);
    case ActionKind::SetFirewall: return firewall_now(a);
    case ActionKind::Dot1xDaemons: return finish_dot1x(*this, *plan.dot1x, &touched);
    case ActionKind::RestoreAdmin: return Error(); // with the 802.1X daemons
    case ActionKind::OpenPort: return open_port_now(a.name);
    default: return Error();
    }
}

// Locked with learning off, the lock read back, the entries flushed; a
// port the kernel does not hold locked leaves its bridge.
Error Host::close_port_now(const std::string &name)
{
    const Link *port = kernel_.find(name);
    if (port == nullptr || port->master == 0)
        return Error(); // in no bridge: it forwards nothing
    unsigned long requests = 0;
    Error e = portaccess::close_port(name, &requests);
    extra_netlink_ += requests;
    // It may have left its bridge.
    (void)kernel_.refresh(name);
    if (!e.ok())
        notice("802.1X: " + e.message());
    return e;
}

// A closed port is moved down and locked in its new bridge before it is
// up again: the kernel unlocks a port and turns learning on when it joins
// a bridge, and an up port would forward meanwhile.
Error Host::move_port_now(const Action &a)
{
    const Link *port = kernel_.find(a.name);
    const Link *br = kernel_.find(a.target);
    if (port == nullptr || br == nullptr)
        return Error(kNoSuchDevice, a.name + ": cannot move it to " + a.target + ": " +
                                        std::string(status_text(kNoSuchDevice)));
    const int moving = port->index;
    const int into = br->index;
    const bool was_up = port->up();
    if (a.flag && was_up) {
        if (const int rc = kernel_.set_up(moving, false); rc != kOk)
            return Error(rc, a.name + ": cannot take it down to move it: " + std::string(status_text(rc)));
    }
    // The port into the bridge.
    const int rc = kernel_.set_master(moving, into);
    Error e;
    if (rc != kOk) {
        e = Error(rc, a.name + ": cannot move it to " + a.target + ": " + std::string(status_text(rc)));
    } else {
        action(a.name + " moved to " + a.target);
        if (a.flag) {
            // The authorizer let go of the port before the move (the
            // plan's release), so nothing takes it out of its new bridge.
            e = close_port_now(a.name);
            if (e.ok())
                action(a.name + " locked (802.1X)");
        }
    }
    // Up again only closed, or out of every bridge.
    if (a.flag && was_up) {
        if (const int up = kernel_.set_up(moving, true); up != kOk && e.ok())
            e = Error(up, a.name + ": cannot set it up again: " + std::string(status_text(up)));
    }
    return e;
}

Error Host::open_port_now(const std::string &name)
{
    const Link *port = kernel_.find(name);
    if (port == nullptr || port->master == 0)
        return Error();
    portaccess::BridgePort bp;
    std::string err = bp.open(name);
    if (err.empty())
        err = bp.set_locked(false);
    if (err.empty())
        err = bp.forget_all();
    extra_netlink_ += bp.requests();
    if (!err.empty())
        return Error(kInternal, err);
    action(name + " unlocked (802.1X off)");
    return Error();
}

Error Host::settle_kernel()
{
    if (read_only_ || dry_run_ || !uncommitted_)
        return Error();
    Plan plan = make_plan(std::make_shared<const ProcessScan>(ProcessScan::take()));
    return run_plan(plan, Stage::Members);
}

} // namespace kvdlinux
