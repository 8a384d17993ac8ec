// Opening a host, and the values the kernel or the store hold.
#include "host.h"

#include <cstring>

#include <netlink/errno.h>

#include "bridge_port.h"
#include "dnsmasq.h"
#include "lldpd.h"
#include "port_settings.h"
#include "value_status.h"
#include "vlan_assignment.h"
#include "vlan_members.h"

namespace kvdlinux {

namespace {

constexpr const char *kVlanNotice = "VLAN membership is not enforced on this kernel";
// The VLAN of the bridge device itself, where the host's own traffic is.
constexpr int kHostVlan = 1;

bool is_switch(int v) { return v == 0 || v == 1; }

// Every port exists, and no bridge name belongs to an interface of another
// kind.
Error check_interfaces(const HostConfig &cfg, const Kernel &kernel, const std::string &host_file)
{
    for (const std::string &port : cfg.ports) {
        if (kernel.find(port) == nullptr)
            return Error(kNoSuchPort, std::string(host_file)
                                          .append(": port \"")
                                          .append(port)
                                          .append("\" does not exist in this network namespace"));
    }
    for (const auto &[number, name] : cfg.bridges) {
        const Link *br = kernel.find(name);
        if (br != nullptr && br->kind != "bridge")
            return Error(kNotABridge, std::string(host_file)
                                          .append(": bridge ")
                                          .append(std::to_string(number))
                                          .append(" \"")
                                          .append(name)
                                          .append("\" names an interface that is not a bridge"));
    }
    return Error();
}

} // namespace

Result<std::unique_ptr<Host>> Host::open(const std::string &host_file, int flags)
{
    std::unique_ptr<Host> h(new Host());
    h->read_only_ = (flags & KVD_LINUX_READ_ONLY) != 0;
    h->dry_run_ = !h->read_only_ && (flags & KVD_LINUX_DRY_RUN) != 0;
    // The sets change the model; the commit's plan changes the kernel.
    h->kernel_.set_model_only(true);

    auto cfg = load_host_config(host_file);
    if (!cfg.ok())
        return cfg.take_error();
    h->cfg_ = std::move(*cfg);
    // The lock first: a second apply that waited for it must read the
    // kernel as the first one left it.
    if (Error e = h->open_state(host_file); !e.ok())
        return e;
    const int rc = h->kernel_.open();
    Error e = rc != kOk ? Error(rc, host_file + ": cannot read the interfaces: " + status_text(rc))
                        : check_interfaces(h->cfg_, h->kernel_, host_file);
    // A tunnel to the host itself would loop; status still reads such a host.
    if (e.ok() && !h->read_only_)
        if (const auto own = tunnel_remote_is_own(h->cfg_.tunnels))
            e = Error(kInternal, host_file + ": " + *own);
    if (!e.ok()) {
        // An unusable host changes nothing, not even a state directory.
        if (h->state_)
            h->state_->discard_if_new();
        return e;
    }
    h->failed_.assign(h->cfg_.ports.size(), false);
    h->begun_ = h->store_;
    h->note_kernel_read();
    return h;
}

Error Host::open_state(const std::string &host_file)
{
    const std::string &dir = cfg_.state_dir;
    // A dry run reads as a read-only open does: no directory made, no lock.
    const bool inspect = read_only_ || dry_run_;
    auto opened = StateDir::open(dir, inspect ? StateDir::Access::Inspect : StateDir::Access::Create);
    if (!opened.ok())
        return Error(opened.error().status(), host_file + ": state_dir " + opened.error().message());
    state_ = std::move(*opened);
    if (!state_) {
        // Read-only and never applied: factory defaults.
        store_ = Store::defaults(cfg_.ports);
    } else {
        auto store = load_store(state_->fd(), dir, cfg_.ports);
        if (!store.ok())
            return store.take_error();
        store_ = std::move(*store);
    }
    saved_ = store_;
    return Error();
}

int Host::begin_transaction()
{
    // A dry run's changes live in the model only: a dump would undo them.
    if (kernel_current_ || dry_run_)
        return kOk;
    const int rc = kernel_.refresh();
    if (rc != kOk)
        return rc;
    kernel_current_ = true;
    note_kernel_read();
    return kOk;
}

Error Host::end_transaction()
{
    kernel_current_ = false;
    if (read_only_ || dry_run_ || state_ == nullptr || store_ == saved_)
        return Error();
    if (Error e = save_store(state_->fd(), state_->path(), store_); !e.ok())
        return e;
    ++store_writes_;
    saved_ = store_;
    return Error();
}

void Host::note_kernel_read()
{
    note_tunnels();
    adopt_kernel_bridges();
    note_stopped_daemons();
    if (kernel_.vlan_filtering() == VlanFiltering::Missing) {
        for (int i = 0; i < num_ports(); ++i) {
            int bridge = -1;
            if (attached_bridge(i, &bridge) == kOk && bridge >= 0) {
                notice(kVlanNotice);
                break;
            }
        }
    }
}

// The store is written at the end of a transaction, the kernel changed at
// each set: a run killed in between leaves a port in the bridge it was
// moved to while the store still names the old one. The plug-in compares
// with the kernel, so it would not set it again and the store would stay
// behind. A port in a numbered bridge other than its stored one therefore
// takes that bridge into the model (written at the end of the transaction);
// drift made by hand is still repaired, since the reads report the kernel.
void Host::adopt_kernel_bridges()
{
    if (read_only_)
        return;
    for (int i = 0; i < num_ports(); ++i) {
        int in_kernel = -1;
        if (attached_bridge(i, &in_kernel) != kOk || in_kernel < 0)
            continue;
        PortStore &p = store_.ports[static_cast<std::size_t>(i)];
        const int stored = p.attached_bridge != 0 ? p.attached_bridge : p.vlan.bridge;
        if (stored == in_kernel)
            continue;
        if (p.attached_bridge != 0 && in_kernel != 0) {
            p.attached_bridge = in_kernel;
        } else {
            p.attached_bridge = 0;
            p.vlan.bridge = in_kernel;
        }
    }
}

void Host::note_stopped_daemons()
{
    // Daemons that should run but do not: their "on" values read as off,
    // so the plug-in sets them again and the commit starts the daemon.
    if (store_.lldp.enabled == 1 && !lldpd_running(state_dir_fd(), nullptr)) {
        lldpd_down_ = true;
        notice("lldpd should run but does not: LLDP reads as off until it is started at commit");
    }
    dnscache_down_.assign(cfg_.ports.size(), false);
    bool cache_served = false;
    for (int i = 0; i < num_ports(); ++i) {
        int bridge = -1;
        (void)attached_bridge(i, &bridge);
        cache_served =
            cache_served || (store_.ports[static_cast<std::size_t>(i)].dnscache == 1 && bridge >= 0);
    }
    if (cache_served && !dnsmasq_running(state_dir_fd(), nullptr)) {
        for (std::size_t i = 0; i < store_.ports.size(); ++i)
            dnscache_down_[i] = store_.ports[i].dnscache == 1;
        notice("dnsmasq should run but does not: the DNS cache reads as off until it is started at commit");
    }
}

Host::~Host() = default;

int Host::port_index(const char *ifname) const
{
    if (ifname == nullptr)
        return -1;
    const std::string_view want(ifname, strnlen(ifname, KVD_IFNAME_LEN));
    for (std::size_t i = 0; i < cfg_.ports.size(); ++i)
        if (cfg_.ports[i] == want)
            return static_cast<int>(i);
    return -1;
}

std::string Host::base_mac() const
{
    if (cfg_.base_mac)
        return *cfg_.base_mac;
    const Link *first = kernel_.find(cfg_.ports.front());
    return first != nullptr ? first->mac : std::string();
}

void Host::notice(const std::string &text)
{
    for (const std::string &n : notices_)
        if (n == text)
            return;
    notices_.push_back(text);
}

KvdLinuxStats Host::stats() const
{
    KvdLinuxStats s{};
    s.netlink_requests = kernel_.requests() + extra_netlink_;
    s.processes_spawned = spawned_;
    s.store_writes = store_writes_;
    s.daemon_reconfigs = reconfigs_;
    return s;
}

// ---- kernel-held values ------------------------------------------------------

int Host::port_state(int index, int *state) const
{
    const Link *link = kernel_.find(port_name(index));
    if (link == nullptr)
        return kNoSuchDevice;
    *state = link->up() ? 1 : 0;
    return kOk;
}

int Host::set_port_state(int index, int state)
{
    if (const int st = port_state_status(state); st != kOk)
        return st;
    if (read_only_)
        return kReadOnly;
    const Link *link = kernel_.find(port_name(index));
    if (link == nullptr)
        return kNoSuchDevice;
    if (link->up() == (state == 1))
        return kOk;
    uncommitted_ = true;
    return kernel_.set_up(link->index, state == 1);
}

int Host::attached_bridge(int index, int *bridge) const
{
    const Link *link = kernel_.find(port_name(index));
    if (link == nullptr)
        return kNoSuchDevice;
    *bridge = -1;
    if (link->master != 0)
        if (const Link *master = kernel_.by_index(link->master))
            *bridge = cfg_.bridge_number(master->name);
    // A tunnel bridge whose tunnel is gone or not as HOST.json says leads
    // nowhere: the port is not where its setting puts it, so the plug-in
    // sets it again and the set makes the tunnel again.
    if (*bridge >= 0 && !tunnel_ready(*bridge))
        *bridge = -1;
    return kOk;
}

int Host::set_attached_bridge(int index, int bridge)
{
    const PortStore &p = store_.ports[static_cast<std::size_t>(index)];
    const int target = bridge != 0 ? bridge : p.vlan.bridge;
    if (bridge < 0 || cfg_.bridge_name(target) == nullptr)
        return kNoBridgeName;
    if (read_only_)
        return kReadOnly;
    const int rc =
        update([&](Store &s) { s.ports[static_cast<std::size_t>(index)].attached_bridge = bridge; });
    if (rc != kOk)
        return rc;
    return place_port(index);
}

int Host::set_vlan(int index, int bridge, int type, int untag_id, const char *members)
{
    if (const int st = vlan_type_status(type); st != kOk)
        return st;
    if (untag_id < 0 || untag_id > kVlanMax)
        return kBadVlanId;
    if (const int st = members_status(members); st != kOk)
        return st;
    const PortStore &p = store_.ports[static_cast<std::size_t>(index)];
    if (cfg_.bridge_name(bridge) == nullptr ||
        (p.attached_bridge != 0 && cfg_.bridge_name(p.attached_bridge) == nullptr))
        return kNoBridgeName;
    if (read_only_)
        return kReadOnly;
    const Vlan old = p.vlan;
    const Vlan next{bridge, type, untag_id, members};
    auto keep = [&](const Vlan &v) {
        return update([&](Store &s) { s.ports[static_cast<std::size_t>(index)].vlan = v; });
    };
    if (const int rc = keep(next); rc != kOk)
        return rc;
    // The kernel's VLANs are compared, not the stored tuple: drift made by
    // hand is repaired by the same set.
    int rc = place_port(index);
    if (rc == kOk) {
        const Link *port = kernel_.find(port_name(index));
        if (port != nullptr && port->master != 0)
            rc = enforce_vlan(port->index, port->master, next);
    }
    // The store keeps what the kernel holds: a refused tuple is not kept.
    if (rc != kOk)
        (void)keep(old);
    return rc;
}

Vlan Host::vlan(int index) const
{
    const Vlan &stored = store_.ports[static_cast<std::size_t>(index)].vlan;
    if (kernel_.vlan_filtering() != VlanFiltering::Supported)
        return stored;
    const Link *port = kernel_.find(port_name(index));
    const Link *br = port != nullptr && port->master != 0 ? kernel_.by_index(port->master) : nullptr;
    if (br == nullptr || cfg_.bridge_number(br->name) < 0)
        return stored;
    const auto members = parse_members(stored.members).value_or(std::vector<VlanRange>{});
    const VlanTable want = wanted_vlans(stored.type, stored.untag_id, members);
    // A bridge that does not filter enforces no VLAN at all.
    const VlanTable have = br->vlan_filtering ? port->vlans : VlanTable();
    if (have == want)
        return stored;
    // An 802.1X session's VLAN (dynamic or guest) is the port's while it lasts.
    if (const auto a = vlan_assignment(cfg_.state_dir, port_name(index));
        a && have == assigned_vlans(*a, stored.type, members))
        return stored;
    const int pvid = have.pvid();
    Vlan seen{stored.bridge, have.any_tagged() ? 1 : 0,
              pvid != 0 && (have.at(pvid) & VlanTable::kUntagged) != 0 ? pvid : 0, have.members_text()};
    // Flags no tuple can spell (a tagged PVID, an untagged id that is not
    // the PVID) may still read as the stored tuple: it must not, or the
    // drift would stay.
    if (seen == stored)
        seen.type = 1 - stored.type;
    return seen;
}

int Host::place_port(int index)
{
    const PortStore &p = store_.ports[static_cast<std::size_t>(index)];
    const int number = p.attached_bridge != 0 ? p.attached_bridge : p.vlan.bridge;
    const std::string *name = cfg_.bridge_name(number);
    if (name == nullptr)
        return kNoBridgeName;
    const Link *br = kernel_.find(*name);
    if (br == nullptr) {
        const int rc = kernel_.create_bridge(*name);
        if (rc != kOk)
            return rc;
        br = kernel_.find(*name);
        if (br == nullptr)
            return kNoSuchDevice;
    } else if (br->kind != "bridge") {
        return kNotABridge;
    } else if (!br->up()) {
        const int rc = kernel_.set_up(br->index, true);
        if (rc != kOk)
            return rc;
    }
    const int br_index = br->index;
    const Link *port = kernel_.find(port_name(index));
    if (port == nullptr)
        return kNoSuchDevice;
    // The plan makes the bridge's tunnel: the port is placed here.
    note_local_bridge(number);
    if (port->master == br_index) {
        // A set again for a tunnel that is gone: the plan makes it.
        if (!tunnel_ready(number))
            uncommitted_ = true;
        return kOk;
    }
    const int port_ifindex = port->index;
    uncommitted_ = true;
    const int rc = kernel_.set_master(port->index, br_index);
    if (rc != kOk)
        return rc;
    // A port that joins a bridge starts in its default VLAN only.
    return enforce_vlan(port_ifindex, br_index, p.vlan);
}

int Host::enforce_vlan(int port_ifindex, int bridge_ifindex, const Vlan &tuple)
{
    // The sets send no request for the kernel to refuse: they ask the
    // kernel's configuration instead.
    if (kernel_.model_only() && kernel_.vlan_filtering() == VlanFiltering::Unknown) {
        kernel_.set_vlan_filtering(kernel_config_vlan_filtering());
        // The commit learns it from the bridge it creates; a dry run never does.
        if (dry_run_ && kernel_.vlan_filtering() == VlanFiltering::Unknown)
            notice("VLAN filtering support of this kernel is not known before a bridge exists");
    }
    if (kernel_.vlan_filtering() == VlanFiltering::Missing) {
        notice(kVlanNotice);
        return kOk;
    }
    const Link *br = kernel_.by_index(bridge_ifindex);
    if (kernel_.vlan_filtering() != VlanFiltering::Supported || br == nullptr)
        return kOk;
    if (!br->vlan_filtering) {
        const int rc = kernel_.set_vlan_filtering(bridge_ifindex, true);
        if (rc == netlink_status(NLE_OPNOTSUPP)) {
            kernel_.set_vlan_filtering(VlanFiltering::Missing);
            notice(kVlanNotice);
            return kOk;
        }
        if (rc != kOk)
            return rc;
    }
    // The bridge device's own VLANs carry the host's traffic (the DNS
    // cache, management): VLAN 1 only, untagged and PVID, whatever the
    // ports carry, so a port reaches the host only from VLAN 1.
    if (const int rc = kernel_.set_vlans(bridge_ifindex, true, wanted_vlans(0, kHostVlan, {})); rc != kOk)
        return rc;
    const auto members = parse_members(tuple.members);
    return kernel_.set_vlans(
        port_ifindex, false,
        wanted_vlans(tuple.type, tuple.untag_id, members.value_or(std::vector<VlanRange>{})));
}

// ---- store-held values -------------------------------------------------------

int Host::lldp_enabled() const { return lldpd_down_ ? 0 : store_.lldp.enabled; }

int Host::set_lldp_enabled(int enable)
{
    if (!is_switch(enable))
        return kBadSwitch;
    if (read_only_)
        return kReadOnly;
    const int rc = update([&](Store &s) { s.lldp.enabled = enable; });
    if (rc == kOk)
        lldpd_down_ = false;
    return rc;
}

int Host::set_lldp_interval(int interval)
{
    if (const int st = lldp_interval_status(interval); st != kOk)
        return st;
    return update([&](Store &s) { s.lldp.interval = interval; });
}

int Host::set_lldp_holdtime(int holdtime)
{
    if (const int st = lldp_holdtime_status(holdtime); st != kOk)
        return st;
    return update([&](Store &s) { s.lldp.holdtime = holdtime; });
}

int Host::set_lldp_mgmt(int mgmt)
{
    if (!is_switch(mgmt))
        return kBadSwitch;
    return update([&](Store &s) { s.lldp.mgmt = mgmt; });
}

int Host::set_port_lldp(int index, int enable)
{
    if (!is_switch(enable))
        return kBadSwitch;
    return update([&](Store &s) { s.ports[static_cast<std::size_t>(index)].lldp = enable; });
}

int Host::dnscache(int index) const
{
    if (dnscache_down_[static_cast<std::size_t>(index)])
        return 0;
    return store_.ports[static_cast<std::size_t>(index)].dnscache;
}

int Host::set_dnscache(int index, int enable)
{
    if (!is_switch(enable))
        return kBadSwitch;
    if (read_only_)
        return kReadOnly;
    const int rc = update([&](Store &s) { s.ports[static_cast<std::size_t>(index)].dnscache = enable; });
    if (rc == kOk)
        dnscache_down_[static_cast<std::size_t>(index)] = false;
    return rc;
}

} // namespace kvdlinux
