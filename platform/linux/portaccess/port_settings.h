// A port's 802.1X settings as the platform holds them, and what the host
// file adds: the values the daemon writers turn into configuration files.
#ifndef PORTACCESS_PORT_SETTINGS_H
#define PORTACCESS_PORT_SETTINGS_H

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace kvdlinux::portaccess {

// Role coding of the Linux platform (README.md beside this file).
enum Role : int {
    kRoleOpen = 0,       // 0 and 1: no port control
    kRolePerClient = 2,  // authenticator; each client authenticates for itself
    kRoleMultiHost = 3,  // authenticator; the first authorized client opens the port
    kRoleSupplicant = 4, // the port logs in to the switch above it
};

bool is_authenticator(int role);
bool is_supplicant(int role);

// NAS-ID type coding: the text as stored, or the MAC form.
enum NasIdType : int { kNasIdText = 0, kNasIdMac = 2 };
// NAS-ID delimiter coding: the separator between the MAC form's octets.
enum NasIdDelimiter : int { kNasIdColon = 0, kNasIdHyphen = 1 };

struct AaaServer {
    std::string addr; // empty: the slot is unused
    int port = 0;     // 0: the RADIUS default (1812 authentication, 1813 accounting)
    std::string secret;
};

struct PortSettings {
    std::string ifname;
    int role = kRoleOpen;
    bool mac_bypass = false;
    bool vlan_aware = false;
    int guest_vid = 0;
    int nas_id_type = kNasIdText;
    int nas_id_delimiter = kNasIdColon;
    std::string nas_id;
    std::string eap_identity;
    std::string eap_password;
    std::array<AaaServer, 3> auth{};
    std::array<AaaServer, 3> acct{};
    // Dynamic and guest VLANs, filled only where the kernel filters VLANs
    // (vlans_enforced): the port's bridge, its configured untagged VLAN
    // and tagged members, and the VLANs a RADIUS server may put it in.
    bool vlans_enforced = false;
    std::string bridge;
    int untag_id = 0;
    std::string tagged;                             // "20,30-31"; "" on an access port
    std::vector<std::pair<int, int>> dynamic_vlans; // the VLANs its bridge carries, as ranges

    bool operator==(const PortSettings &) const = default;
};

// hostapd's reauthentication period (HOST.json eap_reauth_period): 0, or
// one minute to one day; an hour, as switches do by default.
constexpr int kReauthPeriodDefault = 3600;
// Addresses the bridge of a MAC-bypass port may learn (the kernel bounds a
// bridge, not a port): room for the hosts of a small office on all its
// ports, far below what would make each reconcile's table dump slow.
constexpr int kMabLearnLimitDefault = 256;
constexpr int kMabLearnLimitMax = 4096;
constexpr int kReauthPeriodMin = 60;
constexpr int kReauthPeriodMax = 86400;

// An upstream server of the local RADIUS proxy (HOST.json radius_proxy):
// RADIUS over UDP with a shared secret, or RadSec (RADIUS over TLS) with a
// CA and a client certificate.
struct ProxyUpstream {
    std::string addr;
    bool tls = false;
    int auth_port = 1812; // tls: the one RadSec port (2083)
    int acct_port = 1813;
    std::string secret; // udp; tls: "radsec"
    std::string ca_cert, client_cert, client_key;
    // tls: the name the server's certificate must carry; empty: addr.
    std::string server_name;

    bool operator==(const ProxyUpstream &) const = default;
};

// What comes from the host file rather than from the plug-in.
struct HostContext {
    std::string state_dir;
    std::string nas_ip;   // source and NAS-IP-Address of RADIUS requests; empty: the kernel's choice
    std::string base_mac; // "02:00:00:00:00:01"
    std::string ca_cert;  // PEM CA file a supplicant checks the server against; empty: none
    int eap_reauth_period = kReauthPeriodDefault; // seconds; 0: no reauthentication
    std::vector<ProxyUpstream> proxy_upstreams;   // where the local RADIUS proxy forwards to
    // The open state directory, which its files are written relative to
    // and the daemons' records, logs and ready files reached through; -1:
    // none held (a dry run of a host never applied, a down of a directory
    // others may write): no record is trusted, other files go by path.
    int state_dir_fd = -1;
    // The name a supplicant's server certificate must carry (domain_match);
    // empty: not checked.
    std::string server_name = {};
    // The most addresses a MAC-bypass port's bridge learns.
    int mab_learn_limit = kMabLearnLimitDefault;
};

} // namespace kvdlinux::portaccess

#endif
