// HOST.json: which interfaces are the ports, which bridge numbers have which
// Linux names, where the state lives, and the host's own facts. See
// README.md for the keys.
#ifndef KVD_LINUX_HOST_CONFIG_H
#define KVD_LINUX_HOST_CONFIG_H

#include "port_settings.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "tunnel_config.h"

namespace kvdlinux {

struct HostConfig {
    std::string file;      // the HOST.json path as given
    std::string state_dir; // absolute
    std::vector<std::string> ports;
    std::map<int, std::string> bridges; // bridge number -> Linux bridge name
    std::optional<std::string> base_mac;
    int wan_detect_mode = 0;
    std::vector<std::string> dns_upstream;
    std::map<std::string, std::string> dns_hosts; // name -> address
    std::optional<std::string> nas_ip;
    // The CA (PEM file, absolute) a supplicant port checks the RADIUS
    // server's certificate against; none: the server is not verified.
    std::optional<std::string> ca_cert;
    int eap_reauth_period = 3600; // seconds between 802.1X reauthentications; 0: none
    // The name the RADIUS server's certificate must carry for a supplicant
    // port (wpa_supplicant's domain_match); none: the name is not checked.
    std::optional<std::string> server_name;
    int mab_learn_limit = portaccess::kMabLearnLimitDefault;
    // The local RADIUS proxy's upstream servers (radius_proxy.upstreams).
    std::vector<portaccess::ProxyUpstream> proxy_upstreams;
    // Tunnel bridges that lead to the controller (bridge number -> tunnel).
    std::map<int, TunnelSpec> tunnels;

    // The number of a bridge name, or -1.
    int bridge_number(const std::string &name) const;
    // The name of a bridge number, or null.
    const std::string *bridge_name(int number) const;
};

// Reads and checks a HOST.json (not the interfaces: the caller checks that
// the ports exist). On failure one line that names the file.
Result<HostConfig> load_host_config(const std::string &path);

// Parses HOST.json text; `path` only names the file in messages and
// anchors a relative state_dir.
Result<HostConfig> parse_host_config(const std::string &path, const std::string &text);

// A usable interface name here: 1..15 printable bytes, none of
// / : " ' \ , * ? ! [ ] and no whitespace, not "." or "..".
bool valid_ifname(const std::string &name);

} // namespace kvdlinux

#endif
