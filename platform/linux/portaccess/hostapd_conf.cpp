#include "hostapd_conf.h"

#include "daemon_paths.h"
#include "nas_id_text.h"
#include "value_check.h"

namespace kvdlinux::portaccess {

namespace {

constexpr Refusal kBadReauthPeriod{kInternal, "reauthentication period must be 0 or 60 to 86400 seconds"};
constexpr Refusal kBadDynamicVlan{kInternal, "VLAN ids must be 1..4094"};

struct Lines {
    std::string text;
    void add(const char *key, std::string_view value)
    {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
};

// One server list, in order: hostapd fails over to the next entry when one
// stops answering. A refusal names the server and its part.
Error add_servers(Lines &out, const std::array<AaaServer, 3> &servers, const char *kind, int default_port)
{
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const AaaServer &s = servers[i];
        const std::string field = std::string(kind) + " server " + std::to_string(i + 1);
        if (auto refused = check_server(s.addr, s.port, s.secret))
            return refuse(refused->first, field + " " + refused->second);
        if (s.addr.empty())
            continue;
        const std::string k(kind);
        out.add((k + "_server_addr").c_str(), s.addr);
        out.add((k + "_server_port").c_str(), std::to_string(s.port != 0 ? s.port : default_port));
        out.add((k + "_server_shared_secret").c_str(), s.secret);
    }
    return Error();
}

} // namespace

Result<std::string> hostapd_config(const PortSettings &port, const HostContext &host)
{
    if (!is_authenticator(port.role))
        return refuse(kBadRole, "802.1X role");
    Result<std::string> nas_id = render_nas_id(port, host.base_mac);
    if (!nas_id.ok())
        return nas_id.take_error();
    if (auto refused = check_server_address(host.nas_ip))
        return refuse(*refused, "nas_ip");
    const DaemonPaths paths = daemon_paths(host.state_dir, Daemon::kHostapd, port.ifname);
    if (auto refused = check_line_value(paths.ctrl_dir, 4000))
        return refuse(*refused, "state directory");

    Lines out;
    out.text = "# hostapd for 802.1X on " + port.ifname + ", written by the platform backend.\n";
    out.add("interface", port.ifname);
    out.add("driver", "wired");
    // No ctrl_interface_group: the directory and socket get hostapd's own
    // group (root) all the same, and naming one makes hostapd look it up
    // through NSS, which maps libnss_systemd and its libraries into it for
    // good (about 300 kB).
    out.add("ctrl_interface", paths.ctrl_dir);
    out.add("logger_syslog", "0");
    out.add("logger_stdout", "-1");
    out.add("logger_stdout_level", "2");
    out.add("ieee8021x", "1");
    out.add("eapol_version", "2");
    // Per client, every exchange goes to its own MAC: behind a hub, group
    // addressed frames reach every supplicant, which then answer each
    // other's requests and only the first is ever authorized. Multi-host
    // opens the port for the whole segment with one authorization, so the
    // group address (what switches send) stays: it reaches a supplicant
    // whose MAC hostapd has not yet seen.
    out.add("use_pae_group_addr", port.role == kRolePerClient ? "0" : "1");
    if (host.eap_reauth_period < 0 || host.eap_reauth_period > kReauthPeriodMax ||
        (host.eap_reauth_period > 0 && host.eap_reauth_period < kReauthPeriodMin))
        return refuse(kBadReauthPeriod, "eap_reauth_period");
    // A device that takes over an authorized client's MAC passes only
    // until the next reauthentication.
    out.add("eap_reauth_period", std::to_string(host.eap_reauth_period));
    if (!nas_id->empty())
        out.add("nas_identifier", *nas_id);
    if (!host.nas_ip.empty()) {
        out.add("own_ip_addr", host.nas_ip);
        out.add("radius_client_addr", host.nas_ip);
    }
    if (Error e = add_servers(out, port.auth, "auth", 1812); !e.ok())
        return e;
    if (Error e = add_servers(out, port.acct, "acct", 1813); !e.ok())
        return e;
    if (uses_dynamic_vlan(port)) {
        // Optional: a client the server gives no VLAN stays in the port's own.
        out.add("dynamic_vlan", "1");
        out.add("vlan_file", hostapd_vlan_file_path(host.state_dir, port.ifname));
        // The file's content is part of what hostapd runs: a change takes
        // the port afresh.
        std::string ids;
        for (const auto &[first, last] : port.dynamic_vlans) {
            if (!ids.empty())
                ids += ',';
            ids += std::to_string(first);
            if (last != first)
                ids.append("-").append(std::to_string(last));
        }
        out.text.append("# dynamic VLANs: ").append(ids).append(" in ").append(port.bridge).append("\n");
    }
    return std::move(out.text);
}

bool uses_dynamic_vlan(const PortSettings &port)
{
    return port.vlans_enforced && port.vlan_aware && !port.bridge.empty() && !port.dynamic_vlans.empty();
}

std::string hostapd_vlan_file_path(const std::string &state_dir, const std::string &ifname)
{
    return state_dir + "/hostapd-" + ifname + ".vlan";
}

Result<std::string> hostapd_vlan_file(const PortSettings &port)
{
    // The names come from the host file and were checked there; the ids
    // from the backend's own VLAN coding.
    if (auto refused = check_line_value(port.bridge, 15))
        return refuse(*refused, "bridge");
    std::string text;
    for (const auto &[first, last] : port.dynamic_vlans) {
        if (first < 1 || last > 4094 || first > last)
            return refuse(kBadDynamicVlan, "dynamic VLANs");
        for (int v = first; v <= last; ++v)
            text += std::to_string(v) + " " + port.ifname + " " + port.bridge + "\n";
    }
    return text;
}

std::string portauth_vlan_policy_path(const std::string &state_dir, const std::string &ifname)
{
    return state_dir + "/eth-portauth-" + ifname + ".vlan";
}

std::string portauth_vlan_assigned_path(const std::string &state_dir, const std::string &ifname)
{
    return state_dir + "/eth-portauth-" + ifname + ".assigned";
}

std::string portauth_vlan_policy(const PortSettings &port)
{
    if (!port.vlans_enforced || !is_authenticator(port.role) ||
        (!uses_dynamic_vlan(port) && port.guest_vid <= 0))
        return {};
    return "untagged=" + std::to_string(port.untag_id) +
           " tagged=" + (port.tagged.empty() ? "-" : port.tagged) +
           " dynamic=" + (uses_dynamic_vlan(port) ? "1" : "0") + " guest=" + std::to_string(port.guest_vid) +
           "\n";
}

} // namespace kvdlinux::portaccess
