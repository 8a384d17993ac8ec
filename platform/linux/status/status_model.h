// What `ethcfg status` reports of a Linux host: per port the link, the
// bridge, the 802.1X role with its authorized clients or the supplicant's
// state, the LLDP neighbours; and every daemon the backend runs.
#ifndef HOST_STATUS_MODEL_H
#define HOST_STATUS_MODEL_H

#include <optional>
#include <string>
#include <vector>

namespace kvdlinux::status {

struct Neighbor {
    std::string chassis_id;
    std::string chassis_name;
    std::string port_id;
    std::string port_descr;
};

struct Supplicant {
    bool answered = false;            // the daemon replied to STATUS
    std::string port_status;          // suppPortStatus: Authorized / Unauthorized
    std::string pae_state;            // Supplicant PAE state
    std::string eap_state;            // EAP state
    std::string eap_method;           // selectedMethod
    bool server_verified = false;     // its file names a CA for the RADIUS server's certificate
    bool server_name_checked = false; // and the name that certificate must carry (domain_match)
};

// A station an authenticator's hostapd knows: authorized or not.
struct Client {
    std::string mac;
    bool authorized = false;
    std::string identity;                // the EAP identity it gave (dot1xAuthSessionUserName)
    std::string state;                   // the authenticator PAE state ("authenticated", "held"...)
    std::optional<long> session_seconds; // dot1xAuthSessionTime
    std::optional<long> failures;        // authentications refused or timed out since it appeared
};

struct Port {
    std::string name;
    bool present = false; // the kernel has the interface
    bool admin_up = false;
    bool carrier = false;
    std::string bridge; // empty: in no bridge
    int role = 0;
    std::string role_name;
    std::optional<bool> locked;       // the bridge port's locked flag as the kernel reports it
    bool clients_known = false;       // hostapd answered
    std::vector<std::string> clients; // client MACs hostapd authorized, and those MAC bypass let in
    std::vector<std::string> mac_bypass_clients; // MACs the RADIUS server accepted without 802.1X
    std::vector<Client> stations;                // every station hostapd knows, with its 802.1X state
    // The bridge's forwarding entries on the port (static or learned, not
    // the port's own): who gets through as the kernel sees it.
    std::vector<std::string> forwarding;
    // Those of them the bridge learned (not added): on a locked port each
    // one passes the lock, whoever it belongs to.
    std::vector<std::string> learned;
    // The VLAN the authorizer moved the port to: one a RADIUS server
    // assigned, or the guest VLAN (open to it alone); 0: the configured one.
    int assigned_vlan = 0;
    bool guest_vlan = false;
    std::optional<Supplicant> supplicant;
    std::vector<Neighbor> neighbors;
    // What keeps the port's clients from being checked at all: a RADIUS
    // socket hostapd could not bind, servers that never answered.
    std::vector<std::string> radius_faults;
};

struct Daemon {
    std::string name;
    std::string port; // empty for the host-wide ones
    int pid = 0;      // 0: not running
    bool wanted = false;
};

// An upstream server of the local RADIUS proxy (HOST.json radius_proxy).
struct ProxyUpstream {
    std::string name; // radsecproxy's name for it: upstream1..
    std::string addr;
    std::string transport; // "udp" or "tls"
    int port = 0;
    std::string state; // "answers", "does not answer", "not heard from yet", "proxy not running"
};

// A tunnel of HOST.json `tunnels`: what the entry says, and the kernel's
// interface (named after its bridge number) as it is.
struct Tunnel {
    std::string name;   // tun16
    std::string bridge; // its bridge's name
    std::string type;   // "vxlan" or "gretap"
    std::string remote;
    std::optional<long> vni;
    std::optional<long> key;
    bool present = false;           // the interface exists
    bool up = false;                // administratively up
    bool as_configured = false;     // its kind and parameters are the entry's, and it is in its bridge
    std::vector<std::string> ports; // HOST.json ports in the bridge
};

struct Host {
    std::string host_file;
    std::string state_dir;
    // `ethcfg down` stopped the host and no apply has run since: nothing
    // should run, and a daemon that does not is no problem.
    bool down = false;
    bool lldp_known = false; // lldpd answered
    std::vector<Port> ports;
    std::vector<Daemon> daemons;
    std::vector<ProxyUpstream> proxy_upstreams;
    std::vector<Tunnel> tunnels;
    // Where what runs disagrees with what should: one line each. Any one
    // makes `ethcfg status` exit nonzero.
    std::vector<std::string> problems;
};

} // namespace kvdlinux::status

#endif
