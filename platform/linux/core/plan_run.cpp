// The commit's plan carried out: the real runner does each action in the
// plan's order, the dry runner lists it. Both list the same lines.
#include <algorithm>

#include "private_file.h"
#include "bridge_port.h"
#include "dnsmasq.h"
#include "dot1x_commit.h"
#include "host.h"
#include "lldpd.h"
#include "nft_rules.h"
#include "port_daemons.h"
#include "process.h"

namespace kvdlinux {

namespace {

std::string pid_note(pid_t pid) { return pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string(); }

Started start_lldpd(const std::string &dir, int dirfd, const LldpdSettings &s, bool reconfigure)
{
    Started out;
    if (reconfigure) {
        PidRecord rec;
        (void)lldpd_running(dir, dirfd, &rec);
        out.error = lldpd_configure(dir, dirfd, s);
        if (out.error.ok())
            out.line = "lldpd reconfigured" + pid_note(rec.pid);
        return out;
    }
    PidRecord rec;
    out.spawned = 1;
    out.error = lldpd_start(dir, dirfd, s, &rec);
    if (out.error.ok())
        out.line = "lldpd started" + pid_note(rec.pid);
    return out;
}

Started start_dnsmasq(const std::string &dir, int dirfd, const std::string &config, bool restart)
{
    Started out;
    PidRecord rec;
    out.spawned = 1;
    out.error = dnsmasq_start(dir, dirfd, config, &rec);
    if (out.error.ok())
        out.line = (restart ? "dnsmasq restarted" : "dnsmasq started") + pid_note(rec.pid);
    return out;
}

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

// The stages in order, each stage's actions and the ports a failure
// closes: kept in one place so that the order can be read as one.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
Error Host::run_plan(Plan &plan, Stage last)
{
    Failures failures;
    const std::string &dir = cfg_.state_dir;
    if (dry_run_) {
        for (const Action &a : plan.actions) {
            if (stage_of(a.kind) > last || (a.kind == ActionKind::ReleasePorts && last < Stage::Daemons))
                continue;
            for (const std::string &line : action_lines(a, dir))
                action(line);
            if (a.kind == ActionKind::Tunnels) {
                for (const TunnelAction &t : plan.tunnels)
                    action(t.text());
            } else if (a.kind == ActionKind::ReleasePorts) {
                plan.dot1x->release();
            } else if (a.kind == ActionKind::Dot1xDaemons) {
                keep_failed_closed(plan);
                failures.add(finish_dot1x(*this, *plan.dot1x, nullptr));
            } else if (a.kind == ActionKind::Refused)
                failures.add(Error(kInternal, a.text));
        }
        return failures.result();
    }
    // The admin state the sets gave each port, which the daemons' stage
    // puts back (hostapd and wpa_supplicant bring a port up when they
    // start and may take it down when they stop).
    std::vector<bool> up(static_cast<std::size_t>(num_ports()));
    for (int i = 0; i < num_ports(); ++i) {
        int state = 0;
        up[static_cast<std::size_t>(i)] = port_state(i, &state) == kOk && state == 1;
    }
    kernel_.set_model_only(false);
    // The memberships are sent against the kernel as it is now: the
    // model's changes are in the plan.
    if (last >= Stage::Members && plan.has(Stage::Members)) {
        if (const int rc = kernel_.refresh(); rc != kOk)
            failures.add(
                Error(rc, std::string("cannot read the interfaces: ") + std::string(status_text(rc))));
    }
    std::vector<std::string> failed_ports;
    const auto port_failed_here = [&](const std::string &name) {
        return std::find(failed_ports.begin(), failed_ports.end(), name) != failed_ports.end();
    };
    std::vector<std::string> touched;
    for (std::size_t k = 0; k < plan.actions.size(); ++k) {
        const Action &a = plan.actions[k];
        if (stage_of(a.kind) > last)
            break;
        // Without the daemons' stage the daemons keep the ports they have.
        if (a.kind == ActionKind::ReleasePorts && last < Stage::Daemons)
            continue;
        if (!a.name.empty() && port_failed_here(a.name) &&
            (a.kind == ActionKind::MovePort || a.kind == ActionKind::PortVlans ||
             a.kind == ActionKind::OpenPort))
            continue;
        if (is_start(a.kind)) {
            // One after the other: the process layer's starts share the
            // process's descriptors while they fork, so two at once could
            // each hold the other's readiness channel open.
            ++reconfigs_;
            std::vector<Started> done;
            if (a.kind == ActionKind::StartDnsmasq)
                done.push_back(start_dnsmasq(dir, state_dir_fd(), a.text, a.flag));
            else
                done.push_back(start_lldpd(dir, state_dir_fd(), lldpd_settings_of(store_),
                                           a.kind == ActionKind::ReconfigureLldpd));
            failures.add(took_starts(done));
            continue;
        }
        if (a.kind == ActionKind::Dot1xDaemons) {
            // A port that failed its close or its move is served by nobody.
            for (const std::string &name : failed_ports) {
                if (const int i = port_index(name.c_str()); i >= 0)
                    plan.dot1x->fail(static_cast<std::size_t>(i),
                                     name + ": not served: its close or move failed");
            }
            keep_failed_closed(plan);
        }
        Error e = run_action(a, plan, touched);
        if (!e.ok() && !a.name.empty() && stage_of(a.kind) != Stage::Daemons) {
            failed_ports.push_back(a.name);
            // A port whose step failed is closed, or out of its bridge.
            if (a.kind != ActionKind::ClosePort && a.kind != ActionKind::MovePort)
                failures.add(close_port_now(a.name));
        }
        failures.add(e);
        if (a.kind == ActionKind::Dot1xDaemons)
            failures.add(restore_admin_state(touched, up));
    }
    kernel_.set_model_only(true);
    return failures.result();
}

// What the daemons' starts did: counted, listed in the plan's order.
Error Host::took_starts(std::vector<Started> &starts)
{
    Failures failures;
    for (Started &done : starts) {
        spawned_ += done.spawned;
        failures.add(done.error);
        if (!done.error.ok())
            continue;
        action(done.line);
        if (done.line.rfind("lldpd", 0) == 0)
            lldpd_down_ = false;
        if (done.line.rfind("dnsmasq", 0) == 0)
            std::fill(dnscache_down_.begin(), dnscache_down_.end(), false);
    }
    return failures.result();
}

// One case per kind of action.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
Error Host::run_action(const Action &a, Plan &plan, std::vector<std::string> &touched)
{
    const std::string &dir = cfg_.state_dir;
    const int dirfd = state_dir_fd();
    switch (a.kind) {
    case ActionKind::ReleasePorts: plan.dot1x->release(); return Error();
    case ActionKind::ClosePort: {
        Error e = close_port_now(a.name);
        if (e.ok() && a.flag)
            action(a.name + " locked (802.1X)");
        return e;
    }
    case ActionKind::CreateBridge: {
        const int rc = kernel_.create_bridge(a.name);
        if (rc != kOk)
            return Error(rc, "bridge " + a.name + ": cannot create it: " + std::string(status_text(rc)));
        action("bridge " + a.name + " created");
        return Error();
    }
    case ActionKind::BridgeUp: {
        const Link *br = kernel_.find(a.name);
        const int rc = br == nullptr ? kNoSuchDevice : kernel_.set_up(br->index, true);
        if (rc != kOk)
            return Error(rc, "bridge " + a.name + ": cannot set it up: " + std::string(status_text(rc)));
        action("bridge " + a.name + " set up");
        return Error();
    }
    case ActionKind::MovePort: return move_port_now(a);
    case ActionKind::PortVlans: {
        const Link *port = kernel_.find(a.name);
        const Link *br = kernel_.find(a.target);
        if (port == nullptr || br == nullptr || port->master != br->index)
            return Error();
        const int rc = enforce_vlan(port->index, br->index, a.vlan);
        if (rc != kOk)
            return Error(rc, a.name + ": the kernel refused its VLANs: " + std::string(status_text(rc)));
        return Error();
    }
    case ActionKind::Tunnels: return run_tunnels(plan);
    case ActionKind::PortAdmin: {
        const Link *port = kernel_.find(a.name);
        const int rc = port == nullptr ? kNoSuchDevice : kernel_.set_up(port->index, a.flag);
        if (rc != kOk)
            return Error(rc, a.name + ": cannot set its admin state: " + std::string(status_text(rc)));
        return Error();
    }
    case ActionKind::StopLldpd: {
        PidRecord rec;
        const bool alive = lldpd_running(dir, dirfd, &rec);
        // Also one whose stop was cut short (not counted as running).
        lldpd_stop(dir, dirfd);
        if (alive) {
            ++reconfigs_;
            action("lldpd stopped" + pid_note(rec.pid));
        }
        return Error();
    }
    case ActionKind::StopDnsmasq: {
        PidRecord rec;
        const bool alive = dnsmasq_running(dir, dirfd, &rec);
        dnsmasq_stop(dir, dirfd);
        if (alive) {
            ++reconfigs_;
            action("dnsmasq stopped" + pid_note(rec.pid));
        }
        (void)remove_file_at(dirfd, kDnsmasqConf);
        return Error();
    }
    case ActionKind::Refused: return Error(kInternal, a.text);
    case ActionKind::SetFirewall: {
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
    const std::string err = portaccess::close_port(name, &requests);
    extra_netlink_ += requests;
    // It may have left its bridge.
    (void)kernel_.refresh(name);
    if (err.empty())
        return Error();
    notice("802.1X: " + err);
    return Error(kPortNotLocked, err);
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
    const int port_index = port->index;
    const int br_index = br->index;
    const bool was_up = port->up();
    if (a.flag && was_up) {
        if (const int rc = kernel_.set_up(port_index, false); rc != kOk)
            return Error(rc, a.name + ": cannot take it down to move it: " + std::string(status_text(rc)));
    }
    // The port into the bridge (the check takes the bridge's index for a port's).
    // NOLINTNEXTLINE(readability-suspicious-call-argument)
    const int rc = kernel_.set_master(port_index, br_index);
    Error e;
    if (rc != kOk) {
        e = Error(rc, a.name + ": cannot move it to " + a.target + ": " + std::string(status_text(rc)));
    } else {
        action(a.name + " moved to " + a.target);
        if (a.flag) {
            e = close_port_now(a.name);
            // The authorizer that still watched the port may have taken it
            // out of the bridge as it left the old one: once more, closed.
            if (!e.ok() && kernel_.refresh(a.name) == kOk && kernel_.find(a.name) != nullptr &&
                kernel_.find(a.name)->master != br_index && kernel_.set_master(port_index, br_index) == kOk)
                e = close_port_now(a.name);
            if (e.ok())
                action(a.name + " locked (802.1X)");
        }
    }
    // Up again only closed, or out of every bridge.
    if (a.flag && was_up) {
        if (const int up = kernel_.set_up(port_index, true); up != kOk && e.ok())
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
    const ProcessScanScope scan;
    Plan plan = make_plan();
    return run_plan(plan, Stage::Members);
}

} // namespace kvdlinux
