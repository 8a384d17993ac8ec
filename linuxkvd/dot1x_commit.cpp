// 802.1X at commit: the stored role, servers, NAS-ID and credentials of
// every port become its daemons (hostapd and the port-authorization helper
// for an authenticator, wpa_supplicant for a supplicant) and its bridge
// port's locked flag. The work is in dot1x/; this maps the store onto it.
#include "dot1x_commit.h"

#include "host.h"
#include "port_daemons.h"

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

} // namespace

Error commit_dot1x(Host &host, std::vector<std::string> *touched)
{
    const bool dry = host.dry_run();
    const HostConfig &cfg = host.config();
    const portaccess::HostContext ctx{cfg.state_dir,         cfg.nas_ip.value_or(""),
                                      host.base_mac(),       cfg.ca_cert.value_or(""),
                                      cfg.eap_reauth_period, cfg.proxy_upstreams};
    std::vector<portaccess::PortSettings> ports;
    ports.reserve(static_cast<std::size_t>(host.num_ports()));
    for (int i = 0; i < host.num_ports(); ++i)
        ports.push_back(
            port_settings(host.port_name(i), host.store().ports[static_cast<std::size_t>(i)].dot1x));
    const portaccess::CommitOutcome out =
        dry ? portaccess::plan_ports(ctx, ports) : portaccess::commit_ports(ctx, ports);
    for (const std::string &n : out.notices)
        host.notice(n);
    for (const std::string &a : out.actions)
        host.action(a);
    host.count_activity(out.netlink_requests, out.processes_spawned, out.daemon_reconfigs);
    if (touched != nullptr)
        *touched = out.daemons_touched;
    if (out.error.empty())
        return Error();
    return Error(kInternal, "802.1X: " + out.error);
}

void down_dot1x(const std::string &state_dir, std::vector<std::string> *actions)
{
    portaccess::stop_ports(state_dir, actions);
}

} // namespace kvdlinux
