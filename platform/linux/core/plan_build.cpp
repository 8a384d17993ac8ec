// The commit's plan worked out from the sets' models (the store's and the
// kernel's) and the kernel as last read: nothing is changed here.
#include <algorithm>

#include "dnsmasq.h"
#include "dot1x_commit.h"
#include "host.h"
#include "lldpd.h"
#include "nft_rules.h"
#include "port_daemons.h"
#include "port_settings.h"
#include "private_file.h"

namespace kvdlinux {

namespace {

std::string read_applied(int dirfd, const char *name)
{
    std::string text;
    if (read_file_at(dirfd, name, 1 << 20, &text) != 0)
        return {};
    return text;
}

// The name of a link's master: in the model, or as the kernel last said.
std::string master_name(const Kernel &k, const Link *link, bool seen)
{
    if (link == nullptr || link->master == 0)
        return {};
    const Link *m = seen ? k.seen_by_index(link->master) : k.by_index(link->master);
    return m != nullptr ? m->name : std::string();
}

} // namespace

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

bool Host::authenticator(int index) const
{
    return portaccess::is_authenticator(store_.ports[static_cast<std::size_t>(index)].dot1x.role);
}

void Host::port_failed(int index)
{
    if (index >= 0 && static_cast<std::size_t>(index) < failed_.size())
        failed_[static_cast<std::size_t>(index)] = true;
}

Plan Host::make_plan(std::shared_ptr<const ProcessScan> scan)
{
    Plan plan;
    plan.scan = std::move(scan);
    plan.dot1x = plan_dot1x(*this, plan.scan);
    const portaccess::PortsCommit &dot1x = *plan.dot1x;
    const auto n = static_cast<std::size_t>(num_ports());
    // Closed first: every port that will be an authenticator port and is
    // not left as it is (taken afresh by hostapd, or moved), every port
    // whose 802.1X settings this transaction changed or that leaves port
    // control, every port with a refused set.
    std::vector<bool> closing(n);
    std::vector<bool> moves(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int idx = static_cast<int>(i);
        const std::string &name = port_name(idx);
        const std::string want = master_name(kernel_, kernel_.find(name), false);
        moves[i] = !want.empty() && want != master_name(kernel_, kernel_.seen(name), true);
        const bool changed = store_.ports[i].dot1x != begun_.ports[i].dot1x;
        closing[i] = failed_[i] || changed || dot1x.afresh(i) || dot1x.leaves(i) ||
                     (authenticator(idx) && (moves[i] || dot1x.refused_whole()));
        if (moves[i])
            plan.dot1x->moves(i);
    }
    if (dot1x.releases())
        plan.actions.push_back({ActionKind::ReleasePorts, {}, {}, false, {}, {}});
    for (std::size_t i = 0; i < n; ++i) {
        const std::string &name = port_name(static_cast<int>(i));
        const Link *seen = kernel_.seen(name);
        // Out of every bridge is closed already; a moved port is listed
        // once, locked in its new bridge.
        if (closing[i] && seen != nullptr && seen->master != 0)
            plan.actions.push_back({ActionKind::ClosePort, name, {}, !moves[i], {}, {}});
    }
    plan_members(plan, closing);
    plan_daemons(plan);
    for (std::size_t i = 0; i < n; ++i) {
        const int idx = static_cast<int>(i);
        const std::string &name = port_name(idx);
        const Link *seen = kernel_.seen(name);
        const bool locked = seen != nullptr && seen->port_locked.value_or(false);
        const bool bridged = !master_name(kernel_, kernel_.find(name), false).empty();
        if (bridged && !authenticator(idx) && !failed_[i] && !dot1x.refused_whole() &&
            (closing[i] || dot1x.leaves(i) || locked))
            plan.actions.push_back({ActionKind::OpenPort, name, {}, false, {}, {}});
    }
    return plan;
}

void Host::plan_members(Plan &plan, const std::vector<bool> &closing)
{
    for (const auto &[number, name] : cfg_.bridges) {
        const Link *want = kernel_.find(name);
        const Link *seen = kernel_.seen(name);
        if (want == nullptr || want->kind != "bridge")
            continue;
        if (seen == nullptr)
            plan.actions.push_back({ActionKind::CreateBridge, name, {}, false, {}, {}});
        else if (want->up() && !seen->up())
            plan.actions.push_back({ActionKind::BridgeUp, name, {}, false, {}, {}});
    }
    for (int i = 0; i < num_ports(); ++i) {
        const std::string &name = port_name(i);
        const Link *want = kernel_.find(name);
        const Link *seen = kernel_.seen(name);
        if (want == nullptr || seen == nullptr)
            continue;
        const std::string to = master_name(kernel_, want, false);
        const bool moved = !to.empty() && to != master_name(kernel_, seen, true);
        if (moved)
            plan.actions.push_back({ActionKind::MovePort,
                                    name,
                                    to,
                                    closing[static_cast<std::size_t>(i)] || authenticator(i),
                                    {},
                                    {}});
        // The VLANs where the kernel may filter them: a moved port starts
        // in the bridge's default VLAN only.
        if (!to.empty() && kernel_.vlan_filtering() != VlanFiltering::Missing &&
            (moved || want->vlans != seen->vlans))
            plan.actions.push_back(
                {ActionKind::PortVlans, name, to, false, {}, store_.ports[static_cast<std::size_t>(i)].vlan});
        if (want->up() != seen->up())
            plan.actions.push_back({ActionKind::PortAdmin, name, {}, want->up(), {}, {}});
    }
    // The tunnels in their bridges, before any daemon serves them.
    plan_tunnels(plan);
}

// lldpd: started, reconfigured when its applied settings differ, or
// stopped (also one whose stop was cut short, not counted as running).
void Host::plan_lldpd(Plan &plan)
{
    const int dirfd = state_dir_fd();
    const bool alive = lldpd_running(dirfd, nullptr);
    if (store_.lldp.enabled != 1)
        plan.actions.push_back({ActionKind::StopLldpd, {}, {}, alive, {}, {}});
    else if (!alive)
        plan.actions.push_back({ActionKind::StartLldpd, {}, {}, false, {}, {}});
    else if (read_applied(dirfd, kLldpdApplied) != lldpd_settings_text(lldpd_settings_of(store_)))
        plan.actions.push_back({ActionKind::ReconfigureLldpd, {}, {}, false, {}, {}});
}

// dnsmasq: for the bridges of the ports whose DNS cache is on; started
// again when its configuration differs, stopped when no bridge wants it.
void Host::plan_dnsmasq(Plan &plan)
{
    const std::string &dir = cfg_.state_dir;
    DnsmasqSettings dns;
    dns.upstream = cfg_.dns_upstream;
    dns.hosts = cfg_.dns_hosts;
    for (int i = 0; i < num_ports(); ++i) {
        int bridge = -1;
        if (store_.ports[static_cast<std::size_t>(i)].dnscache == 1 && attached_bridge(i, &bridge) == kOk &&
            bridge >= 0)
            dns.bridges.push_back(*cfg_.bridge_name(bridge));
    }
    std::sort(dns.bridges.begin(), dns.bridges.end());
    dns.bridges.erase(std::unique(dns.bridges.begin(), dns.bridges.end()), dns.bridges.end());
    const bool alive = dnsmasq_running(state_dir_fd(), nullptr);
    if (dns.bridges.empty()) {
        plan.actions.push_back({ActionKind::StopDnsmasq, {}, {}, alive, {}, {}});
    } else if (auto config = dnsmasq_config(dir, dns); !config.ok()) {
        // Refused text: the daemons' stage reports it.
        plan.actions.push_back({ActionKind::Refused, {}, {}, false, config.error().message(), {}});
    } else if (!alive || read_applied(state_dir_fd(), kDnsmasqConf) != *config) {
        plan.actions.push_back({ActionKind::StartDnsmasq, {}, {}, alive, *config, {}});
    }
}

// The firewall that keeps the DNS cache from ports whose cache is off:
// loaded when the applied ruleset differs, or when the table is gone.
void Host::plan_firewall(Plan &plan)
{
    const std::string &dir = cfg_.state_dir;
    std::vector<std::string> blocked;
    for (const PortStore &p : store_.ports)
        if (p.dnscache != 1)
            blocked.push_back(p.name);
    auto ruleset = nft_ruleset(dir, blocked);
    if (!ruleset.ok()) {
        plan.actions.push_back({ActionKind::Refused, {}, {}, false, ruleset.error().message(), {}});
        return;
    }
    const std::string &rules = *ruleset;
    const std::string applied = read_applied(state_dir_fd(), kNftApplied);
    bool steady = false;
    if (applied == rules) {
        steady = blocked.empty();
        if (!steady) {
            ++extra_netlink_;
            steady = nft_table_exists(dir);
        }
    }
    if (steady)
        return;
    // A table with rules in it is what the record holds after an add; the
    // record says nothing of a table that was never there.
    const bool had = applied.find('{') != std::string::npos && applied != rules;
    const char *what = "";
    if (!blocked.empty() || had)
        what = blocked.empty() ? "removed" : had ? "replaced" : "added";
    plan.actions.push_back({ActionKind::SetFirewall, {}, what, false, rules, {}});
}

// Every daemon's reasons to start, reconfigure or stop, then the 802.1X
// daemons' step and the admin states they may have changed.
void Host::plan_daemons(Plan &plan)
{
    plan_lldpd(plan);
    plan_dnsmasq(plan);
    plan_firewall(plan);
    plan.actions.push_back({ActionKind::Dot1xDaemons, {}, {}, false, {}, {}});
    plan.actions.push_back({ActionKind::RestoreAdmin, {}, {}, false, {}, {}});
}

} // namespace kvdlinux
