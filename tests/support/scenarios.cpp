// Apply situations that together reach every step of the plug-in.
#include "scenarios.h"

#include <algorithm>
#include <cstring>

namespace ethtest {

void set_tunnel_slot(TunnelInfo &t, int slot, std::string_view id)
{
    char *dst = t.tunnel_ids[slot];
    std::memset(dst, 0, ETH_TUNNEL_ID_LEN);
    std::memcpy(dst, id.data(), std::min<std::size_t>(id.size(), ETH_TUNNEL_ID_LEN));
}

namespace {

void standard_slots(TunnelInfo &t)
{
    set_tunnel_slot(t, 0, "tun-alpha");
    set_tunnel_slot(t, 1, "tun-beta");
    set_tunnel_slot(t, 2, "tun-gamma");
}

void set_server(ConfigBuilder &c, AaaServer &s, const char *addr, const char *alt, int port,
                const char *secret)
{
    s.addr = addr ? c.str(addr) : nullptr;
    s.addr_alt = alt ? c.str(alt) : nullptr;
    s.has_port = port >= 0;
    s.port = port >= 0 ? port : 0;
    s.secret = secret ? c.str(secret) : nullptr;
}

void set_vlan(EthProfile &p, ConfigBuilder &c, int type, int untag, const char *members)
{
    p.has_type = 1;
    p.type = type;
    p.has_untag_id = 1;
    p.untag_id = untag;
    p.vlan_members = members ? c.str(members) : nullptr;
}

void set_access(EthProfile &p, ConfigBuilder &c, int type, const char *tunnel)
{
    p.has_access_network_type = 1;
    p.access_network_type = type;
    p.tunnel_id = tunnel ? c.str(tunnel) : nullptr;
}

void set_state(EthPort &port, int state)
{
    port.has_state = 1;
    port.state = state;
}

// Every access network type, the per-port VLAN override, port states, the
// per-port LLDP switch turned on and every global LLDP setting changed.
Scenario vlan_and_access_networks()
{
    Scenario s{"vlan_and_access_networks", kvdsim::ApState::factory(4)};
    s.start.ports[1].attached_bridge = 17;
    s.start.ports[2].attached_bridge = 8;
    s.start.ports[2].vlan = {0, 1, 5, "5"};
    s.start.lldp = {0, 30, 120, 0};
    standard_slots(*s.tunnels);
    ConfigBuilder &c = *s.cfg;

    EthProfile &p0 = c.profile(0, 10); // tunnel in slot 2: bridge 18
    set_access(p0, c, 1, "tun-gamma");
    set_vlan(p0, c, 2, 100, "100,200-210");
    p0.has_nas_id_delimiter = 1;
    p0.nas_id_delimiter = 1;
    set_state(c.port(0, 10), 2);

    EthProfile &p1 = c.profile(1, 11); // off tunnel 17 onto the local bridge
    set_access(p1, c, 0, nullptr);
    set_vlan(p1, c, 1, 20, "20");
    EthPort &port1 = c.port(1, 11);
    port1.vlan_override = 1;
    port1.has_untag_id = 1;
    port1.untag_id = 30;
    port1.vlan_members = c.str("30-39");
    set_state(port1, 1);

    EthProfile &p2 = c.profile(2, 12); // off tunnel 8 onto bridge 1
    set_access(p2, c, 2, "tun-alpha");
    set_vlan(p2, c, 1, 5, "5");
    c.port(2, 12);

    EthProfile &p3 = c.profile(3, 13); // a tunnel id no slot holds: bridge 8
    set_access(p3, c, 1, "tun-unknown");
    set_vlan(p3, c, 3, 4094, "1-4094");
    set_state(c.port(3, 13), 0);

    LldpSettings &l = c.lldp();
    l.has_enable = 1;
    l.enable = 1;
    l.has_interval = 1;
    l.interval = 60;
    l.has_holdtime = 1;
    l.holdtime = 240;
    l.has_mgmt = 1;
    l.mgmt = 1;
    return s;
}

// The option roles 2, 3 and 4 with AAA servers and the local proxy, MAC
// bypass, VLAN awareness and guest VLAN, the NAS-ID from the base MAC and
// user-defined, supplicant credentials of both modes, and the mesh
// interface's DNS cache.
Scenario authenticators_and_servers()
{
    Scenario s{"authenticators_and_servers", kvdsim::ApState::factory(4)};
    kvdsim::Dot1x &d0 = s.start.ports[0].dot1x;
    d0.role = 3;
    d0.vlan_aware = 1;
    d0.nas_id = "old-nas";
    d0.auth_servers[2] = {"10.9.9.9", 1812, "stale"};
    kvdsim::Dot1x &d1 = s.start.ports[1].dot1x;
    d1.profile_id = 5;
    d1.guest_vid = 1;
    s.start.ports[2].dot1x.role = 2;
    s.start.ports[3].dot1x.acct_servers[1] = {"10.8.8.8", 1813, "old"};
    s.start.mesh = {1, "wlan2", 0};
    s.start.lldp = {1, 30, 120, 1};
    ConfigBuilder &c = *s.cfg;

    AaaProfile &main = c.aaa(0, "aaa-main");
    main.addr_type = 0;
    set_server(c, main.servers[0], "10.0.0.1", "fd00::1", 1812, "s3cret-main");
    set_server(c, main.servers[1], "10.0.0.2", nullptr, 1645, "s3cret-backup");
    AaaProfile &alt = c.aaa(3, "aaa-alt");
    alt.addr_type = 2;
    set_server(c, alt.servers[0], "10.1.0.1", "fd00::10", 1813, "alt-secret");
    set_server(c, alt.servers[1], nullptr, "fd00::11", -1, nullptr);

    EthProfile &p0 = c.profile(0, 20);
    p0.has_auth_role = 1;
    p0.auth_role = 2; // no dvlan: VLAN awareness that is on goes off
    p0.has_authenticator = 1;
    p0.authenticator.auth_profile_id = c.str("aaa-main");
    p0.authenticator.has_acct_proxy = 1;
    p0.authenticator.acct_proxy = 1;
    p0.authenticator.acct_profile_id = c.str("proxy-acct");
    p0.authenticator.has_mac_bypass = 1;
    p0.authenticator.mac_bypass = 1;
    p0.has_nas_id_type = 1;
    p0.nas_id_type = 0;
    p0.has_role_supplicant = 1;
    p0.role_supplicant.has_mode = 1;
    p0.role_supplicant.mode = 0;
    p0.has_nas_id_delimiter = 1;
    p0.nas_id_delimiter = 1;
    c.port(0, 20);

    EthProfile &p1 = c.profile(1, 21);
    p1.has_auth_role = 1;
    p1.auth_role = 3;
    p1.has_authenticator = 1;
    p1.authenticator.has_auth_proxy = 1;
    p1.authenticator.auth_proxy = 1;
    p1.authenticator.auth_profile_id = c.str("proxy-auth");
    p1.authenticator.acct_profile_id = c.str("aaa-alt");
    p1.authenticator.has_mac_bypass = 1;
    p1.authenticator.mac_bypass = 0;
    p1.has_dvlan = 1;
    p1.dvlan = 1;
    p1.has_guest_vid = 1;
    p1.guest_vid = 77;
    p1.has_nas_id_type = 1;
    p1.nas_id_type = 1;
    p1.user_defined_nas_id = c.str("nas-user-1");
    p1.has_role_supplicant = 1;
    p1.role_supplicant.has_mode = 1;
    p1.role_supplicant.mode = 1;
    p1.role_supplicant.user = c.str("alice");
    p1.role_supplicant.password = c.str("wonderland");
    c.port(1, 21);

    EthProfile &p2 = c.profile(2, 22);
    p2.has_auth_role = 1;
    p2.auth_role = 4;
    p2.has_supplicant_acct = 1;
    p2.supplicant_acct.acct_profile_id = c.str("aaa-main");
    p2.has_dvlan = 1;
    p2.dvlan = 0;
    p2.has_guest_vid = 1;
    p2.guest_vid = 5;
    p2.has_role_supplicant = 1;
    p2.role_supplicant.has_mode = 1;
    p2.role_supplicant.mode = 1;
    p2.role_supplicant.user = c.str("bob");
    c.port(2, 22);

    EthProfile &p3 = c.profile(3, 23);
    p3.has_auth_role = 1;
    p3.auth_role = 4;
    p3.has_supplicant_acct = 1;
    p3.supplicant_acct.has_acct_proxy = 1;
    p3.supplicant_acct.acct_proxy = 1;
    p3.supplicant_acct.acct_profile_id = c.str("proxy");
    p3.has_nas_id_type = 1;
    p3.nas_id_type = 1; // no text: the platform's NAS-ID is cleared
    p3.has_nas_id_delimiter = 1;
    p3.nas_id_delimiter = 0;
    c.port(3, 23);

    LldpSettings &l = c.lldp(); // on, no management flag: turned off each run
    l.has_enable = 1;
    l.enable = 1;
    l.has_interval = 1;
    l.interval = 30;
    l.has_holdtime = 1;
    l.holdtime = 100;
    return s;
}

// Roles 0 and 1 (VLAN awareness off, then the role), cleared supplicant
// credentials, an access network type of no bridge of its own, and LLDP
// configured off while the platform has it on.
Scenario role_only_and_lldp_off()
{
    Scenario s{"role_only_and_lldp_off", kvdsim::ApState::factory(4)};
    for (int i : {0, 1}) {
        s.start.ports[static_cast<std::size_t>(i)].dot1x.role = 2;
        s.start.ports[static_cast<std::size_t>(i)].dot1x.vlan_aware = 1;
    }
    s.start.ports[0].dot1x.eap_identity = "olduser";
    s.start.ports[0].dot1x.eap_password = "oldpass";
    s.start.ports[2].dot1x.role = 1;
    s.start.ports[3].attached_bridge = 16;
    s.start.lldp = {1, 30, 120, 1};
    s.start.mesh = {1, "wlan1", 1};
    ConfigBuilder &c = *s.cfg;

    EthProfile &p0 = c.profile(0, 30);
    p0.has_auth_role = 1;
    p0.auth_role = 0;
    p0.has_role_supplicant = 1; // no mode: both texts empty
    c.port(0, 30);

    EthProfile &p1 = c.profile(1, 31);
    p1.has_auth_role = 1;
    p1.auth_role = 1;
    c.port(1, 31);
    c.port(2, 31);

    EthProfile &p2 = c.profile(2, 32);
    set_access(p2, c, 3, "tun-alpha"); // leaves tunnel 16, no bridge of its own
    set_state(c.port(3, 32), 2);

    LldpSettings &l = c.lldp();
    l.has_enable = 1;
    l.enable = 0;
    l.has_interval = 1;
    l.interval = 99;
    return s;
}

// A gateway AP in DWPD mode AUTO: the handlers' settings are made, the rest
// of every port is left alone; no LLDP section.
Scenario gateway_in_dwpd_auto()
{
    Scenario s{"gateway_in_dwpd_auto", kvdsim::ApState::factory(4)};
    s.start.wan_detect_mode = 1;
    s.start.ports[1].attached_bridge = 16;
    s.gateway = 1;
    standard_slots(*s.tunnels);
    ConfigBuilder &c = *s.cfg;

    EthProfile &p0 = c.profile(0, 40);
    set_access(p0, c, 1, "tun-alpha");
    set_vlan(p0, c, 1, 40, "40");
    p0.has_role_supplicant = 1;
    p0.role_supplicant.has_mode = 1;
    p0.role_supplicant.mode = 1;
    p0.role_supplicant.user = c.str("carol");
    p0.role_supplicant.password = c.str("pw");
    p0.has_nas_id_type = 1;
    p0.nas_id_type = 1;
    p0.user_defined_nas_id = c.str("gw-nas");
    p0.has_auth_role = 1;
    p0.auth_role = 3;
    p0.has_nas_id_delimiter = 1;
    p0.nas_id_delimiter = 1;
    set_state(c.port(0, 40), 2);
    c.port(1, 40);

    EthProfile &p1 = c.profile(1, 41);
    set_access(p1, c, 0, nullptr);
    c.port(2, 41);
    c.port(3, 41);
    return s;
}

// DNS cache off on ports and mesh, and an LLDP section without an on/off
// switch: LLDP is turned off unconditionally.
Scenario dns_cache_and_lldp_without_switch()
{
    Scenario s{"dns_cache_and_lldp_without_switch", kvdsim::ApState::factory(4)};
    s.start.ports[0].dnscache = 1;
    s.start.mesh = {1, "wlan0", 0};
    s.start.lldp.enabled = 1;
    ConfigBuilder &c = *s.cfg;

    EthProfile &p0 = c.profile(0, 50);
    set_vlan(p0, c, 0, 1, "");
    p0.has_nas_id_type = 1;
    p0.nas_id_type = 0;
    c.port(0, 50);
    c.port(3, 50);

    LldpSettings &l = c.lldp();
    l.has_interval = 1;
    l.interval = 10;
    l.has_mgmt = 1;
    l.mgmt = 1;
    return s;
}

} // namespace

std::vector<Scenario> reach_all_scenarios()
{
    std::vector<Scenario> out;
    out.push_back(vlan_and_access_networks());
    out.push_back(authenticators_and_servers());
    out.push_back(role_only_and_lldp_off());
    out.push_back(gateway_in_dwpd_auto());
    out.push_back(dns_cache_and_lldp_without_switch());
    return out;
}

} // namespace ethtest
