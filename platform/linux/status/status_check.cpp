#include "status_check.h"

#include <algorithm>
#include <utility>

namespace kvdlinux::status {

namespace {

bool authorized(const Port &p, const std::string &mac)
{
    return std::ranges::find(p.clients, mac) != p.clients.end();
}

void check_authenticator(const Port &p, std::vector<std::string> &out)
{
    const std::string at = p.name + ": ";
    if (!p.locked) {
        out.push_back(at + "the kernel does not report the port's lock, so it counts as open");
        return;
    }
    // In the guest VLAN the port is open by design, to that VLAN alone.
    if (p.guest_vlan)
        return;
    const bool multi_host = p.role == 3;
    if (!*p.locked && !multi_host)
        out.push_back(at + "the per-client port is not locked");
    if (!*p.locked && multi_host && !p.clients_known)
        out.push_back(at + "the multi-host port is open while hostapd does not answer");
    if (!*p.locked && multi_host && p.clients_known && p.clients.empty())
        out.push_back(at + "the multi-host port is open with nobody authorized");
    // An open multi-host port passes its whole segment: its learned
    // entries are not clients of their own.
    if (multi_host && !*p.locked)
        return;
    for (const std::string &mac : p.learned) {
        // The lock passes a source the bridge holds an entry for: one it
        // learned opens the port to that device, authorized or not.
        if (*p.locked)
            out.push_back(std::string(at)
                              .append("the locked port learned ")
                              .append(mac)
                              .append(", which passes the lock"));
    }
    for (const std::string &mac : p.forwarding) {
        if (p.clients_known && authorized(p, mac))
            continue;
        if (*p.locked && std::ranges::find(p.learned, mac) != p.learned.end())
            continue; // said above
        std::string line = at;
        line.append("the bridge forwards ").append(mac);
        line.append(p.clients_known ? ", which hostapd did not authorize" : " while hostapd does not answer");
        out.push_back(std::move(line));
    }
}

void check_tunnels(const Host &host, std::vector<std::string> &out)
{
    for (const Tunnel &t : host.tunnels) {
        // A tunnel matters while ports are in its bridge; `down` removed it.
        if (host.down || t.ports.empty() || (t.present && t.up && t.as_configured))
            continue;
        const char *what = !t.present ? "missing" : !t.as_configured ? "not as HOST.json says" : "down";
        out.push_back("tunnel " + t.name + " of " + t.bridge + ": " + what +
                      ", so its ports reach only each other (the next apply makes it again)");
    }
}

} // namespace

std::vector<std::string> find_problems(const Host &host)
{
    std::vector<std::string> out;
    for (const Port &p : host.ports) {
        if (p.present && (p.role == 2 || p.role == 3))
            check_authenticator(p, out);
        for (const std::string &fault : p.radius_faults)
            out.push_back(p.name + ": " + fault);
    }
    check_tunnels(host, out);
    for (const ProxyUpstream &u : host.proxy_upstreams) {
        if (u.state == "does not answer")
            out.push_back("local RADIUS proxy: " + u.name + " (" + u.addr + ", " + u.transport +
                          ") does not answer");
    }
    for (const Daemon &d : host.daemons) {
        if (d.wanted && d.pid == 0)
            out.push_back(d.name + (d.port.empty() ? "" : " of " + d.port) + " should run but does not");
    }
    return out;
}

} // namespace kvdlinux::status
