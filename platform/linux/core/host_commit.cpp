// The commit: its plan worked out and run (plan_build.cpp, plan_run.cpp);
// and the down that stops what it started.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dnsmasq.h"
#include "dot1x_commit.h"
#include "down_marker.h"
#include "host.h"
#include "lldpd.h"
#include "nft_rules.h"
#include "preflight.h"
#include "private_file.h"
#include "state_dir.h"

namespace kvdlinux {

namespace {

std::string pid_note(pid_t pid) { return pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string(); }

// The firewall table as the commands name it ("bridge ethcfg_...").
std::string table_text(const std::string &dir) { return "firewall table bridge " + nft_table_name(dir); }

// down's stops: lldpd, dnsmasq and the 802.1X daemons, a line for each
// one that ran. dirfd -1: a state directory whose records are not
// trusted; the daemons are found by their markers alone. Each stop reads
// /proc afresh: a daemon's child forked meanwhile is found by the next.
std::vector<std::string> stop_all(const std::string &dir, int dirfd)
{
    std::vector<std::string> done;
    PidRecord rec;
    if (lldpd_running(dirfd, &rec))
        done.push_back("lldpd stopped" + pid_note(rec.pid));
    lldpd_stop(dir, dirfd, ProcessScan::take());
    rec = PidRecord{};
    if (dnsmasq_running(dirfd, &rec))
        done.push_back("dnsmasq stopped" + pid_note(rec.pid));
    dnsmasq_stop(dir, dirfd, ProcessScan::take());
    down_dot1x(dir, dirfd, &done);
    return done;
}

} // namespace

Error Host::commit()
{
    if (read_only_)
        return Error();
    // Strays of every daemon are looked for in one read of /proc.
    auto scan = std::make_shared<const ProcessScan>(ProcessScan::take());
    // The host is up again from here on, also when a step fails.
    if (!dry_run_)
        (void)remove_file_at(state_dir_fd(), kDownMarker);
    Plan plan = make_plan(std::move(scan));
    Error e = run_plan(plan, Stage::Open);
    // The next transaction starts from here.
    failed_.assign(failed_.size(), false);
    begun_ = store_;
    uncommitted_ = false;
    return e;
}

Error Host::restore_admin_state(const std::vector<std::string> &ports, const std::vector<bool> &up)
{
    Failures failures;
    for (const std::string &name : ports) {
        const int index = port_index(name.c_str());
        if (index < 0)
            continue;
        const bool want = up[static_cast<std::size_t>(index)];
        int st = kernel_.refresh(name);
        const Link *link = kernel_.find(name);
        if (st == kOk && link != nullptr && link->up() != want)
            st = kernel_.set_up(link->index, want);
        if (st != kOk)
            failures.add(Error(st, name + ": cannot put the port's admin state back: " + status_text(st)));
    }
    return failures.result();
}

Error Host::down(const std::string &host_file, std::vector<std::string> *actions)
{
    auto cfg = load_host_config(host_file);
    if (!cfg.ok())
        return cfg.take_error();
    // Checked before anything is stopped: one line, not a failure per daemon.
    if (Error e = privilege_check(host_file, "stopping its daemons and removing its firewall rules"); !e.ok())
        return e;
    const std::string &dir = cfg->state_dir;
    // A state directory that is no longer private has records nobody can
    // vouch for: they are not read (the daemons are still found by their
    // arguments and sockets, and stopped), and down reports it. A private
    // one is locked as an open locks it: a down never runs in the middle of
    // an apply, and waits for it as a second apply would.
    std::string open_dir;
    const bool exists = ::access(dir.c_str(), F_OK) == 0;
    const bool private_dir = !exists || check_private_dir(dir, &open_dir) == 0;
    std::unique_ptr<StateDir> state;
    if (exists && private_dir) {
        auto opened = StateDir::open(dir, StateDir::Access::Existing);
        if (!opened.ok())
            return Error(opened.error().status(), host_file + ": state_dir " + opened.error().message());
        state = std::move(*opened);
    }
    std::vector<std::string> done;
    if (exists)
        done = stop_all(dir, state ? state->fd() : -1);
    if (Error e = remove_tunnels(*cfg, state ? state->fd() : -1, &done); !e.ok()) {
        if (actions != nullptr)
            *actions = done;
        return Error(e.status(), host_file + ": " + e.message());
    }
    if (state)
        (void)state->remove(kDnsmasqConf);
    const bool table = nft_table_exists(dir);
    if (Error e = nft_remove(dir); !e.ok()) {
        if (actions != nullptr)
            *actions = done;
        return Error(e.status(), host_file + ": " + e.message());
    }
    if (table)
        done.push_back(table_text(dir) + " removed");
    if (actions != nullptr)
        *actions = done;
    if (state) {
        (void)state->remove(kNftApplied);
        (void)state->write(kDownMarker, "");
    }
    if (!private_dir)
        return Error(kInternal, host_file + ": state_dir " + open_dir + " (its records were not trusted)");
    return Error();
}

} // namespace kvdlinux
