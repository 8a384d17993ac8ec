/*
 * Builds and reads back the MAC-bypass file of a port. mab_config turns the port's servers,
 * NAS-ID, NAS-IP and session length into "key value" lines, and mab_file gives the path under the
 * state directory. parse_mab_config reads such text back into MabSettings. The writer checks each
 * value before it emits anything. The reader skips blank and '#' lines and ignores unknown keys.
 * It rejects the whole text on a line without a space, a bad number, a fourth server, or no server
 * at all.
 */
#include "mab_conf.h"

#include "nas_id_text.h"
#include "value_check.h"

#include <charconv>
#include <sstream>

namespace kvdlinux::portaccess {

namespace {

constexpr Refusal kMabSecret{kInternal, "MAC bypass needs a RADIUS secret without spaces or commas"};

// Succeeds only when every character is consumed, so "12a", "" and " 12" all fail and leave the
// text unused.
bool to_int(const std::string &text, int &out)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::string mab_file(const std::string &state_dir, const std::string &ifname)
{
    return state_dir + "/eth-portauth-" + ifname + ".mab";
}

Result<std::string> mab_config(const PortSettings &port, const HostContext &host)
{
    Result<std::string> nas_id = render_nas_id(port, host.base_mac);
    if (!nas_id.ok())
        return nas_id.take_error();
    if (auto refused = check_server_address(host.nas_ip))
        return refuse(*refused, "nas_ip");
    std::string text = "# MAC bypass of " + port.ifname + ", written by the platform backend.\n";
    if (!nas_id->empty())
        text += "nas_identifier " + *nas_id + "\n";
    if (!host.nas_ip.empty())
        text += "nas_ip " + host.nas_ip + "\n";
    // Without reauthentication a MAC is still asked again once an hour.
    const int session = host.eap_reauth_period > 0 ? host.eap_reauth_period : kReauthPeriodDefault;
    text += "session " + std::to_string(session) + "\n";
    for (std::size_t i = 0; i < port.auth.size(); ++i) {
        const AaaServer &s = port.auth[i];
        // The label is numbered from 1, so the second entry is refused as "auth server 2 ...".
        const std::string field = "auth server " + std::to_string(i + 1);
        if (auto refused = check_server(s.addr, s.port, s.secret))
            return refuse(refused->first, field + " " + refused->second);
        // An entry with no address passes check_server but writes no line.
        if (s.addr.empty())
            continue;
        // radcli's server list is split at these.
        if (s.secret.empty() || s.secret.find_first_of(" \t,") != std::string::npos)
            return refuse(kMabSecret, field + " secret");
        // A port of 0 is written as 1812, so the file always carries an explicit port.
        text +=
            "server " + s.addr + " " + std::to_string(s.port != 0 ? s.port : 1812) + " " + s.secret + "\n";
    }
    return text;
}

std::optional<MabSettings> parse_mab_config(const std::string &text)
{
    MabSettings out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The key ends at the first space; for nas_identifier and nas_ip, the rest of the line
        // (spaces included) is the value.
        const std::size_t sp = line.find(' ');
        if (sp == std::string::npos)
            return std::nullopt;
        const std::string key = line.substr(0, sp);
        const std::string rest = line.substr(sp + 1);
        if (key == "nas_identifier") {
            out.nas_identifier = rest;
        } else if (key == "nas_ip") {
            out.nas_ip = rest;
        } else if (key == "session") {
            if (!to_int(rest, out.session_seconds) || out.session_seconds < 1)
                return std::nullopt;
        } else if (key == "server") {
            const std::size_t a = rest.find(' ');
            // The second space is searched for only when a first exists, so npos carries through
            // to the check below.
            const std::size_t b = a == std::string::npos ? a : rest.find(' ', a + 1);
            MabServer s;
            if (b == std::string::npos || !to_int(rest.substr(a + 1, b - a - 1), s.port) || s.port < 1 ||
                s.port > 65535 || out.servers.size() >= 3)
                return std::nullopt;
            s.addr = rest.substr(0, a);
            s.secret = rest.substr(b + 1);
            out.servers.push_back(std::move(s));
        }
    }
    if (out.servers.empty())
        return std::nullopt;
    return out;
}

} // namespace kvdlinux::portaccess
