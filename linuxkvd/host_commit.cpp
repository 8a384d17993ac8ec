// The commit: each daemon brought to the store once, and only when it
// differs; and the down that stops them.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "atomic_file.h"
#include "dnsmasq.h"
#include "dot1x_commit.h"
#include "down_marker.h"
#include "host.h"
#include "lldpd.h"
#include "nft_rules.h"
#include "preflight.h"
#include "state_dir.h"

namespace kvdlinux {

namespace {

std::string read_applied(int dirfd, const char *name)
{
    std::string text;
    if (read_file_at(dirfd, name, 1 << 20, &text) != 0)
        return {};
    return text;
}

// Every failure of a commit is told, not only the first: one line, each
// text once.
class Failures {
public:
    void add(const Error &e)
    {
        if (e.ok())
            return;
        failed_ = true;
        const std::string &text = e.message();
        if (text.empty() || text_.find(text) != std::string::npos)
            return;
        if (!text_.empty())
            text_.append("; ");
        text_.append(text);
    }
    Error result() const { return failed_ ? Error(kInternal, text_) : Error(); }

private:
    bool failed_ = false;
    std::string text_;
};

std::string pid_note(pid_t pid) { return pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string(); }

// The firewall table as the commands name it ("bridge ethcfg_...").
std::string table_text(const std::string &dir) { return "firewall table bridge " + nft_table_name(dir); }

LldpdSettings lldpd_settings_of(const Store &store)
{
    LldpdSettings s;
    s.interval = store.lldp.interval.value_or(30);
    s.hold = lldp_hold_multiplier(s.interval, store.lldp.holdtime.value_or(s.interval * 4));
    s.mgmt = store.lldp.mgmt.value_or(0);
    for (const PortStore &p : store.ports)
        if (p.lldp == 1)
            s.ports.push_back(p.name);
    return s;
}

// down's stops: lldpd, dnsmasq and the 802.1X daemons, a line for each
// one that ran.
std::vector<std::string> stop_all(const std::string &dir, int dirfd)
{
    std::vector<std::string> done;
    PidRecord rec;
    if (lldpd_running(dir, dirfd, &rec))
        done.push_back("lldpd stopped" + pid_note(rec.pid));
    lldpd_stop(dir, dirfd);
    rec = PidRecord{};
    if (dnsmasq_running(dir, dirfd, &rec))
        done.push_back("dnsmasq stopped" + pid_note(rec.pid));
    dnsmasq_stop(dir, dirfd);
    down_dot1x(dir, dirfd, &done);
    return done;
}

} // namespace

Error Host::commit_lldpd()
{
    const std::string &dir = cfg_.state_dir;
    const bool want = store_.lldp.enabled == 1;
    PidRecord rec;
    const bool alive = lldpd_running(dir, state_dir_fd(), &rec);
    if (!want) {
        // Also one whose stop was cut short (not counted as running).
        if (!dry_run_) {
            lldpd_stop(dir, state_dir_fd());
            if (alive)
                ++reconfigs_;
        }
        if (alive)
            action("lldpd stopped" + pid_note(dry_run_ ? 0 : rec.pid));
        return Error();
    }
    const LldpdSettings s = lldpd_settings_of(store_);

    const bool differs = alive && read_applied(state_dir_fd(), kLldpdApplied) != lldpd_settings_text(s);
    if (dry_run_) {
        if (!alive)
            action("lldpd started");
        else if (differs)
            action("lldpd reconfigured");
        return Error();
    }
    Error e;
    if (!alive) {
        ++spawned_;
        ++reconfigs_;
        e = lldpd_start(dir, state_dir_fd(), s, &rec);
        if (e.ok())
            action("lldpd started" + pid_note(rec.pid));
    } else if (differs) {
        ++reconfigs_;
        e = lldpd_configure(dir, state_dir_fd(), s);
        if (e.ok())
            action("lldpd reconfigured" + pid_note(rec.pid));
    }
    if (e.ok())
        lldpd_down_ = false;
    return e;
}

Error Host::commit_dnsmasq()
{
    const std::string &dir = cfg_.state_dir;
    DnsmasqSettings s;
    s.upstream = cfg_.dns_upstream;
    s.hosts = cfg_.dns_hosts;
    for (int i = 0; i < num_ports(); ++i) {
        int bridge = -1;
        if (store_.ports[static_cast<std::size_t>(i)].dnscache == 1 && attached_bridge(i, &bridge) == kOk &&
            bridge >= 0)
            s.bridges.push_back(*cfg_.bridge_name(bridge));
    }
    std::sort(s.bridges.begin(), s.bridges.end());
    s.bridges.erase(std::unique(s.bridges.begin(), s.bridges.end()), s.bridges.end());

    PidRecord was;
    const bool alive = dnsmasq_running(dir, state_dir_fd(), &was);
    if (s.bridges.empty()) {
        if (alive)
            action("dnsmasq stopped" + pid_note(dry_run_ ? 0 : was.pid));
        if (dry_run_)
            return Error();
        // Also one whose stop was cut short (not counted as running).
        dnsmasq_stop(dir, state_dir_fd());
        if (alive)
            ++reconfigs_;
        (void)remove_file_at(state_dir_fd(), kDnsmasqConf);
        return Error();
    }
    auto config = dnsmasq_config(dir, s);
    if (!config.ok())
        return config.take_error();
    if (alive && read_applied(state_dir_fd(), kDnsmasqConf) == *config)
        return Error();
    const std::string done = alive ? "dnsmasq restarted" : "dnsmasq started";
    if (dry_run_) {
        action(done);
        return Error();
    }
    ++spawned_;
    ++reconfigs_;
    PidRecord rec;
    Error e = dnsmasq_start(dir, state_dir_fd(), *config, &rec);
    if (e.ok()) {
        action(done + pid_note(rec.pid));
        std::fill(dnscache_down_.begin(), dnscache_down_.end(), false);
    }
    return e;
}

Error Host::commit_nft()
{
    const std::string &dir = cfg_.state_dir;
    std::vector<std::string> blocked;
    for (const PortStore &p : store_.ports)
        if (p.dnscache != 1)
            blocked.push_back(p.name);
    auto ruleset = nft_ruleset(dir, blocked);
    if (!ruleset.ok())
        return ruleset.take_error();
    const std::string &rules = *ruleset;
    const std::string applied = read_applied(state_dir_fd(), kNftApplied);
    if (applied == rules) {
        if (blocked.empty())
            return Error();
        ++extra_netlink_;
        if (nft_table_exists(dir))
            return Error();
    }
    // A table with rules in it is what the record holds after an add.
    const bool had = applied.find('{') != std::string::npos && applied != rules;
    const std::string done = table_text(dir) + (blocked.empty() ? " removed" : had ? " replaced" : " added");
    // The record says nothing of a table that was never there.
    const bool tell = !blocked.empty() || had;
    if (dry_run_) {
        if (tell)
            action(done);
        return Error();
    }
    ++extra_netlink_;
    if (Error e = nft_run(rules); !e.ok()) {
        (void)remove_file_at(state_dir_fd(), kNftApplied);
        return e;
    }
    if (tell)
        action(done);
    std::string what;
    if (const int rc = write_file_at(state_dir_fd(), dir, kNftApplied, rules, &what, Sync::kReplaceOnly);
        rc != 0)
        return Error::from_errno(kInternal, rc, what);
    return Error();
}

Error Host::commit()
{
    if (read_only_)
        return Error();
    // Strays of every daemon are looked for in one read of /proc.
    const ProcessScanScope scan;
    Failures failures;
    // The host is up again from here on, also when a start fails.
    if (!dry_run_)
        (void)remove_file_at(state_dir_fd(), kDownMarker);
    failures.add(commit_tunnels());
    failures.add(commit_lldpd());
    failures.add(commit_dnsmasq());
    failures.add(commit_nft());
    if (dry_run_) {
        // No daemon starts, so no admin state needs putting back.
        failures.add(commit_dot1x(*this, nullptr));
        return failures.result();
    }
    // The admin state each port has now is the one the configuration gave
    // it; hostapd and wpa_supplicant bring a port up when they start and
    // may take it down when they stop.
    std::vector<bool> up(static_cast<std::size_t>(num_ports()));
    for (int i = 0; i < num_ports(); ++i) {
        int state = 0;
        up[static_cast<std::size_t>(i)] = port_state(i, &state) == kOk && state == 1;
    }
    std::vector<std::string> touched;
    failures.add(commit_dot1x(*this, &touched));
    failures.add(restore_admin_state(touched, up));
    return failures.result();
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
