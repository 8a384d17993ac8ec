// 802.1X at commit: the stored role, servers, NAS-ID and credentials of
// every port become its daemons (hostapd and the port-authorization helper
// for an authenticator, wpa_supplicant for a supplicant) and its bridge
// port's locked flag. The work is in portaccess/; this maps the store onto it.
#include "dot1x_commit.h"

#include "host.h"
#include "port_daemons.h"
#include "vlan_members.h"
#include "vlan_table.h"

namespace kvdlinux {

namespace {

portaccess::AaaServer server_of(const Server &s) { return portaccess::AaaServer{s.addr, s.port, s.secret}; }

portaccess::PortSettings port_settings(const std::string &ifname, const Dot1x &d)
{
    portaccess::PortSettings p;
    p.ifname = ifname;
    p.role = d.role;
    p.mac_bypass = d.mac_bypass != 0;
    p.vlan_aware = d.vlan_aware != 0;
    p.guest_vid = d.guest_vid;
    p.nas_id_type = d.nas_id_type;
    p.nas_id_delimiter = d.nas_id_delimiter;
    p.nas_id = d.nas_id;
    p.eap_identity = d.eap_identity;
    p.eap_password = d.eap_password;
    for (std::size_t i = 0; i < p.auth.size(); ++i) {
        p.auth[i] = server_of(d.auth_servers[i]);
        p.acct[i] = server_of(d.acct_servers[i]);
    }
    return p;
}

// Where the kernel filters VLANs, what dynamic and guest VLANs need: the
// port's bridge and configured VLANs, and the VLANs that bridge carries
// (every port's tuple in it), which are those a RADIUS server may assign;
// the port's own tagged members excepted, so that an assignment never
// takes a tagged VLAN of the port away.
void add_vlans(const Host &host, int index, portaccess::PortSettings &p)
{
    const Kernel &k = host.kernel();
    const Link *port = k.find(host.port_name(index));
    const Link *br = port != nullptr && port->master != 0 ? k.by_index(port->master) : nullptr;
    if (k.vlan_filtering() != VlanFiltering::Supported || br == nullptr || !br->vlan_filtering)
        return;
    const auto tuple_of = [&](int i) {
        const Vlan &v = host.store().ports[static_cast<std::size_t>(i)].vlan;
        return wanted_vlans(v.type, v.untag_id, parse_members(v.members).value_or(std::vector<VlanRange>{}));
    };
    VlanTable carried;
    for (int i = 0; i < host.num_ports(); ++i) {
        const Link *other = k.find(host.port_name(i));
        if (other == nullptr || other->master != port->master)
            continue;
        const VlanTable t = tuple_of(i);
        for (int v = kVlanMin; v <= kVlanMax; ++v) {
            if (t.at(v) != 0)
                carried.add(v, 0);
        }
    }
    const Vlan &own = host.store().ports[static_cast<std::size_t>(index)].vlan;
    const VlanTable mine = tuple_of(index);
    std::vector<std::pair<int, int>> ranges;
    for (int v = kVlanMin; v <= kVlanMax; ++v) {
        const bool tagged_here = mine.at(v) != 0 && (mine.at(v) & VlanTable::kUntagged) == 0;
        if (carried.at(v) == 0 || tagged_here)
            continue;
        if (!ranges.empty() && ranges.back().second == v - 1)
            ranges.back().second = v;
        else
            ranges.emplace_back(v, v);
    }
    p.vlans_enforced = true;
    p.bridge = br->name;
    p.untag_id = own.untag_id;
    p.tagged = own.type == 1 ? own.members : std::string();
    p.dynamic_vlans = std::move(ranges);
}

} // namespace

std::shared_ptr<portaccess::PortsCommit> plan_dot1x(const Host &host, std::shared_ptr<const ProcessScan> scan)
{
    const HostConfig &cfg = host.config();
    const portaccess::HostContext ctx{
        cfg.state_dir,         cfg.nas_ip.value_or(""), host.base_mac(),     cfg.ca_cert.value_or(""),
        cfg.eap_reauth_period, cfg.proxy_upstreams,     host.state_dir_fd(), cfg.server_name.value_or(""),
        cfg.mab_learn_limit};
    std::vector<portaccess::PortSettings> ports;
    ports.reserve(static_cast<std::size_t>(host.num_ports()));
    for (int i = 0; i < host.num_ports(); ++i) {
        ports.push_back(
            port_settings(host.port_name(i), host.store().ports[static_cast<std::size_t>(i)].dot1x));
        add_vlans(host, i, ports.back());
    }
    return std::make_shared<portaccess::PortsCommit>(ctx, std::move(ports), host.dry_run(), std::move(scan));
}

Error finish_dot1x(Host &host, portaccess::PortsCommit &dot1x, std::vector<std::string> *touched)
{
    const portaccess::CommitOutcome out = dot1x.finish();
    for (const std::string &n : out.notices)
        host.notice(n);
    for (const std::string &a : out.actions)
        host.action(a);
    host.count_activity(out.netlink_requests, out.processes_spawned, out.daemon_reconfigs);
    if (touched != nullptr)
        *touched = out.daemons_touched;
    if (out.error.ok())
        return Error();
    return out.error.about("802.1X");
}

void down_dot1x(const std::string &state_dir, int dirfd, std::vector<std::string> *actions)
{
    portaccess::stop_ports(state_dir, dirfd, actions);
}

} // namespace kvdlinux
