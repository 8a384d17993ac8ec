#include "hostapd_conf.h"

#include "daemon_paths.h"
#include "nas_id_text.h"
#include "value_check.h"

namespace portaccess {

namespace {

// RADIUS shared secrets: hostapd takes any length; 128 is the longest the
// RADIUS servers we know accept.
constexpr std::size_t kSecretMax = 128;

constexpr std::string_view kBadReauthPeriod = "reauthentication period must be 0 or 60 to 86400 seconds";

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
// stops answering.
std::optional<WriterResult> add_servers(Lines &out, const std::array<AaaServer, 3> &servers, const char *kind,
                                        int default_port)
{
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const AaaServer &s = servers[i];
        const std::string field = std::string(kind) + " server " + std::to_string(i + 1);
        if (auto refused = check_server_address(s.addr))
            return WriterResult::refuse(*refused, field + " address");
        if (s.addr.empty())
            continue;
        if (s.port < 0 || s.port > 65535)
            return WriterResult::refuse(kBadPort, field + " port");
        if (auto refused = check_line_value(s.secret, kSecretMax))
            return WriterResult::refuse(*refused, field + " secret");
        const std::string k(kind);
        out.add((k + "_server_addr").c_str(), s.addr);
        out.add((k + "_server_port").c_str(), std::to_string(s.port != 0 ? s.port : default_port));
        out.add((k + "_server_shared_secret").c_str(), s.secret);
    }
    return std::nullopt;
}

} // namespace

WriterResult hostapd_config(const PortSettings &port, const HostContext &host)
{
    if (!is_authenticator(port.role))
        return WriterResult::refuse(kBadRole, "802.1X role");
    WriterResult nas_id = render_nas_id(port, host.base_mac);
    if (!nas_id)
        return nas_id;
    if (auto refused = check_server_address(host.nas_ip))
        return WriterResult::refuse(*refused, "nas_ip");
    const DaemonPaths paths = daemon_paths(host.state_dir, Daemon::kHostapd, port.ifname);
    if (auto refused = check_line_value(paths.ctrl_dir, 4000))
        return WriterResult::refuse(*refused, "state directory");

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
        return WriterResult::refuse(kBadReauthPeriod, "eap_reauth_period");
    // A device that takes over an authorized client's MAC passes only
    // until the next reauthentication.
    out.add("eap_reauth_period", std::to_string(host.eap_reauth_period));
    if (!nas_id.text.empty())
        out.add("nas_identifier", nas_id.text);
    if (!host.nas_ip.empty()) {
        out.add("own_ip_addr", host.nas_ip);
        out.add("radius_client_addr", host.nas_ip);
    }
    if (auto refused = add_servers(out, port.auth, "auth", 1812))
        return *refused;
    if (auto refused = add_servers(out, port.acct, "acct", 1813))
        return *refused;
    return WriterResult::ok(std::move(out.text));
}

} // namespace portaccess
