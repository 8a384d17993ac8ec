/*
 * Renders a status Host for people and for scripts. status_table builds text sections for ports,
 * daemons, proxy upstreams, tunnels, clients and problems, each made of rows of cells aligned by
 * table. status_json writes the same host as one JSON document. Per-port helpers turn link,
 * 802.1X, client and neighbor fields into cell text or JSON objects, and values the host could not
 * learn become - or a phrase in the table and null in JSON. Text a client sent has its control
 * bytes replaced before it reaches the terminal.
 */
#include "status_report.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "status_model_json.h"

namespace ethcfg::status {

using kvdlinux::status::Client;
using kvdlinux::status::ProxyUpstream;
using kvdlinux::status::Supplicant;
using kvdlinux::status::Tunnel;

namespace {

// A HOST.json tunnel's line: what it is, and how the kernel has it.
std::vector<std::string> tunnel_row(const Tunnel &t)
{
    // The VNI is preferred, then the key, else -; for example, vni 100 shows as VNI 100.
    std::string id = t.vni ? "VNI " + std::to_string(*t.vni) : t.key ? "key " + std::to_string(*t.key) : "-";
    std::string state = !t.present ? "absent" : t.up ? "up" : "down";
    // Only a present tunnel that differs from HOST.json gets the note; an absent one shows just
    // absent.
    if (t.present && !t.as_configured)
        state += ", not as HOST.json says";
    std::string ports;
    for (const std::string &p : t.ports)
        ports += (ports.empty() ? "" : " ") + p;
    // Ports are joined by single spaces, and an empty list shows as -.
    return {t.name, t.bridge, t.type, t.remote, id, state, ports.empty() ? "-" : ports};
}

std::string link_text(const Port &p)
{
    if (!p.present)
        return "absent";
    std::string s = p.admin_up ? "up" : "down";
    // A down link shows just down, with no carrier part.
    if (p.admin_up)
        s += p.carrier ? ", carrier" : ", no carrier";
    return s;
}

std::string dot1x_text(const Port &p)
{
    std::string s = p.role_name;
    // An unknown lock adds lock unknown on an authenticator and nothing on other roles; for
    // example, an authenticator with locked false reads authenticator, open.
    if (p.locked)
        s += *p.locked ? ", locked" : ", open";
    else if (p.role == 2 || p.role == 3)
        s += ", lock unknown";
    // A guest VLAN takes precedence; otherwise a non-zero assigned_vlan such as 20 shows as VLAN
    // 20 (RADIUS).
    if (p.guest_vlan)
        s += ", guest VLAN " + std::to_string(p.assigned_vlan);
    else if (p.assigned_vlan != 0)
        s += ", VLAN " + std::to_string(p.assigned_vlan) + " (RADIUS)";
    return s;
}

// Supplicant ports are described by wpa_supplicant's state, authenticator ports by hostapd's
// clients beside the bridge's forwarding entries, and any other role shows -.
std::string clients_text(const Port &p)
{
    if (p.supplicant) {
        const Supplicant &s = *p.supplicant;
        // A CA alone lets any server certificate it signed through.
        const std::string server = !s.server_verified       ? ", server not verified"
                                   : !s.server_name_checked ? ", server's name not checked"
                                                            : "";
        // The server note is appended even when wpa_supplicant does not answer.
        if (!s.answered)
            return "wpa_supplicant does not answer" + server;
        // For example: Authorized (AUTHENTICATED, EAP SUCCESS), with any server note placed inside
        // the brackets.
        return s.port_status + " (" + s.pae_state + ", EAP " + s.eap_state + server + ")";
    }
    if (p.role != 2 && p.role != 3)
        return "-";
    std::string s = "hostapd: ";
    if (!p.clients_known)
        s += "does not answer";
    else if (p.clients.empty())
        s += "no authorized client";
    // Every client and forwarding entry is followed by a space, so one client and no bridge entry
    // gives hostapd: MAC ; bridge: no entry, with a space kept before the semicolon.
    for (const auto &c : p.clients)
        s += c + " ";
    // Beside it, what the kernel lets through.
    s += "; bridge: ";
    if (p.forwarding.empty())
        s += "no entry";
    for (const auto &m : p.forwarding)
        s += m + " ";
    // Strips the space left after the last listed entry.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// An identity is what a client sent: no control byte reaches the terminal.
std::string printable_text(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Control bytes become ?, whereas quoted escapes them; bytes of 0x80 and above pass
        // through.
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

std::string neighbors_text(const Port &p)
{
    std::string s;
    for (const auto &n : p.neighbors) {
        s += s.empty() ? "" : "; ";
        // The chassis name is preferred and the chassis id is the fallback; neighbors are
        // separated by "; ".
        s += (n.chassis_name.empty() ? n.chassis_id : n.chassis_name) + " port " + n.port_id;
    }
    return s.empty() ? "-" : s;
}

// Columns padded to their widest cell.
std::string table(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<std::size_t> width;
    for (const auto &r : rows) {
        // The width list grows to the longest row, so rows may have different cell counts.
        width.resize(std::max(width.size(), r.size()));
        for (std::size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    }
    std::ostringstream out;
    for (const auto &r : rows) {
        // Each line starts with two spaces, and every cell but the last is padded to its column
        // width plus one more space. For example, with a first-column width of 4, the row ab, c
        // gives "  ab    c", and no line ends in spaces.
        std::string line = " ";
        for (std::size_t i = 0; i < r.size(); ++i) {
            line += " " + r[i];
            if (i + 1 < r.size())
                line += std::string(width[i] - r[i].size() + 1, ' ');
        }
        out << line << "\n";
    }
    return out.str();
}

// Per 802.1X client: who it said it is, where its authentication stands,
// for how long, and how often it failed.
std::string clients_table(const Host &host)
{
    std::vector<std::vector<std::string>> rows = {
        {"PORT", "CLIENT", "IDENTITY", "STATE", "AUTHORIZED", "SESSION", "FAILURES"}};
    for (const Port &p : host.ports)
        for (const Client &c : p.stations)
            rows.push_back({p.name, c.mac, c.identity.empty() ? "-" : printable_text(c.identity),
                            c.state.empty() ? "-" : c.state, c.authorized ? "yes" : "no",
                            c.session_seconds ? std::to_string(*c.session_seconds) + " s" : "-",
                            c.failures ? std::to_string(*c.failures) : "-"});
    // Only the header row means no port has a station, so the whole section is left out.
    if (rows.size() == 1)
        return "";
    return "\n802.1X clients\n" + table(rows);
}

// Every station of an authenticator port, authorized or not.
nlohmann::json clients_json(const Port &p)
{
    // An unknown session time or failure count becomes null rather than zero.
    const auto opt = [](const std::optional<long> &v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    nlohmann::json out = nlohmann::json::array();
    for (const Client &c : p.stations) {
        out.push_back({{"mac", c.mac},
                       {"authorized", c.authorized},
                       {"identity", c.identity},
                       {"state", c.state},
                       {"session_seconds", opt(c.session_seconds)},
                       {"failures", opt(c.failures)}});
    }
    return out;
}

} // namespace

namespace {

// HOST.json's tunnels, when it names any.
std::string tunnels_table(const Host &host)
{
    // Returning empty text adds no heading to the table output.
    if (host.tunnels.empty())
        return {};
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "BRIDGE", "TYPE", "REMOTE", "VNI / KEY", "STATE", "PORTS"}};
    for (const Tunnel &t : host.tunnels)
        rows.push_back(tunnel_row(t));
    return "\nTunnels\n" + table(rows);
}

// The daemons with their state, or that none runs.
std::string daemons_table(const Host &host)
{
    // An empty list prints none running instead of a header with no rows.
    if (host.daemons.empty())
        return "  none running\n";
    std::vector<std::vector<std::string>> daemons = {{"NAME", "PORT", "PID", "STATE"}};
    for (const Daemon &d : host.daemons) {
        std::string state = d.pid > 0 ? "running" : "not running";
        // Marks a mismatch between running and wanted: for example, wanted with pid 0 shows not
        // running (should run).
        if (d.wanted && d.pid == 0)
            state += " (should run)";
        else if (!d.wanted && d.pid > 0)
            state += " (not needed)";
        daemons.push_back(
            {d.name, d.port.empty() ? "-" : d.port, d.pid > 0 ? std::to_string(d.pid) : "-", state});
    }
    return table(daemons);
}

} // namespace

std::string status_table(const Host &host)
{
    std::ostringstream out;
    out << "Status of the host of " << host.host_file << " (state in " << host.state_dir << ")\n\n";
    if (host.down)
        out << "The host is down (ethcfg down): its daemons stay stopped until the next apply.\n\n";
    std::vector<std::vector<std::string>> ports = {
        {"PORT", "LINK", "BRIDGE", "802.1X", "CLIENTS / SUPPLICANT", "LLDP NEIGHBOR"}};
    for (const Port &p : host.ports) {
        ports.push_back({p.name, link_text(p), p.bridge.empty() ? "-" : p.bridge, dot1x_text(p),
                         clients_text(p), host.lldp_known ? neighbors_text(p) : "lldpd not running"});
    }
    out << table(ports) << "\nDaemons\n" << daemons_table(host);
    // The proxy section appears only when there are upstreams.
    if (!host.proxy_upstreams.empty()) {
        out << "\nLocal RADIUS proxy upstreams\n";
        std::vector<std::vector<std::string>> ups = {{"NAME", "ADDRESS", "TRANSPORT", "PORT", "STATE"}};
        for (const ProxyUpstream &u : host.proxy_upstreams)
            ups.push_back({u.name, u.addr, u.transport, std::to_string(u.port), u.state});
        out << table(ups);
    }
    // Both return empty text when they have nothing to show, so no heading is printed.
    out << tunnels_table(host) << clients_table(host);
    if (!host.problems.empty()) {
        out << "\nProblems\n";
        for (const std::string &line : host.problems)
            out << "  " << line << "\n";
    }
    return out.str();
}

namespace {

nlohmann::json upstreams_json(const Host &host)
{
    nlohmann::json out = nlohmann::json::array();
    for (const ProxyUpstream &u : host.proxy_upstreams) {
        out.push_back({{"name", u.name},
                       {"addr", u.addr},
                       {"transport", u.transport},
                       {"port", u.port},
                       {"state", u.state}});
    }
    return out;
}

} // namespace

namespace {

// The port's 802.1X part: its role, and what the authenticator or the
// supplicant says of it.
nlohmann::json dot1x_json(const Port &p)
{
    // locked is written only when known; for authenticators it is then set to null when unknown,
    // so scripts always find the key there.
    nlohmann::json dot1x = {{"role", p.role}, {"role_name", p.role_name}};
    if (p.locked)
        dot1x["locked"] = *p.locked;
    if (p.role == 2 || p.role == 3) {
        // null means hostapd did not answer, while an empty array means it answered with no
        // authorized client.
        dot1x["authorized_clients"] = p.clients_known ? nlohmann::json(p.clients) : nlohmann::json(nullptr);
        dot1x["forwarding"] = p.forwarding;
        dot1x["mac_bypass_clients"] = p.mac_bypass_clients;
        dot1x["clients"] = clients_json(p);
        // The VLAN the port's session moved it to; null: its configured one.
        dot1x["assigned_vlan"] =
            p.assigned_vlan != 0 ? nlohmann::json(p.assigned_vlan) : nlohmann::json(nullptr);
        dot1x["guest_vlan"] = p.guest_vlan;
        dot1x["radius_faults"] = p.radius_faults;
        if (!p.locked)
            dot1x["locked"] = nlohmann::json(nullptr);
    }
    if (p.supplicant) {
        const Supplicant &s = *p.supplicant;
        dot1x["supplicant"] = {{"answered", s.answered},
                               {"authorized", s.port_status == "Authorized"},
                               {"port_status", s.port_status},
                               {"pae_state", s.pae_state},
                               {"eap_state", s.eap_state},
                               {"eap_method", s.eap_method},
                               {"server_verified", s.server_verified},
                               {"server_name_checked", s.server_name_checked}};
    }
    return dot1x;
}

nlohmann::json port_json(const Host &host, const Port &p)
{
    nlohmann::json port = {{"name", p.name},
                           {"present", p.present},
                           {"admin_up", p.admin_up},
                           {"carrier", p.carrier},
                           {"bridge", p.bridge.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.bridge)}};
    port["dot1x"] = dot1x_json(p);
    nlohmann::json neighbors = nlohmann::json::array();
    for (const auto &n : p.neighbors) {
        neighbors.push_back({{"chassis_id", n.chassis_id},
                             {"chassis_name", n.chassis_name},
                             {"port_id", n.port_id},
                             {"port_descr", n.port_descr}});
    }
    // null when lldpd's neighbors are unknown, as opposed to an empty array for no neighbors.
    port["lldp_neighbors"] = host.lldp_known ? neighbors : nlohmann::json(nullptr);
    return port;
}

} // namespace

std::string status_json(const Host &host)
{
    nlohmann::json doc;
    doc["host_file"] = host.host_file;
    doc["state_dir"] = host.state_dir;
    doc["down"] = host.down;
    doc["ports"] = nlohmann::json::array();
    for (const Port &p : host.ports)
        doc["ports"].push_back(port_json(host, p));
    doc["daemons"] = nlohmann::json::array();
    for (const Daemon &d : host.daemons) {
        // port and pid are null when there is none, and running is derived from the pid alone.
        doc["daemons"].push_back({{"name", d.name},
                                  {"port", d.port.empty() ? nlohmann::json(nullptr) : nlohmann::json(d.port)},
                                  {"pid", d.pid > 0 ? nlohmann::json(d.pid) : nlohmann::json(nullptr)},
                                  {"running", d.pid > 0},
                                  {"wanted", d.wanted}});
    }
    doc["radius_proxy_upstreams"] = upstreams_json(host);
    // Tunnels are written through their JSON conversion rather than field by field.
    doc["tunnels"] = host.tunnels;
    doc["problems"] = host.problems;
    // dump(1) indents each level by one space, and the trailing newline ends the output.
    return doc.dump(1) + "\n";
}

} // namespace ethcfg::status
