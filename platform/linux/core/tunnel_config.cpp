/*
 * Validates the `tunnels` object of HOST.json into a map from bridge number to TunnelSpec, and
 * describes such specs as text. parse_tunnels walks each key, accepts only 8, 16, 17 and 18, and
 * checks that the bridge has a name and that its interface name tunN collides with no port or
 * bridge. It then hands the value to read_entry, which checks type, allowed keys, addresses and
 * number ranges through read_address and read_number. After all entries, clash rejects two entries
 * the kernel would treat as one tunnel. tunnel_remote_is_own is a separate check against the
 * host's own IPv4 addresses.
 */
#include "tunnel_config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kvdlinux {

namespace {

using json = nlohmann::json;

// One message from its parts (in a loop, without a temporary per "+").
std::string join(std::initializer_list<std::string_view> parts)
{
    std::string out;
    for (std::string_view p : parts)
        out.append(p);
    return out;
}

// Bridges the plug-in puts tunnelled ports on: 8, and 16 + slot.
bool is_tunnel_bridge(int number) { return number == 8 || (number >= 16 && number <= 18); }

// A unicast IPv4 address a tunnel can be sent to or from: not 0/8,
// loopback, multicast or the reserved and broadcast block.
bool unicast_ipv4(const std::string &text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    const std::uint32_t v = ntohl(a.s_addr);
    const unsigned first = v >> 24;
    return first != 0 && first != 127 && first < 224;
}

// Returns an error text or nothing. *out is written only when the member exists and passes, so an
// absent optional address leaves the caller's value (an empty local) untouched. A present member
// that is not a string fails with the same message as a bad address.
std::optional<std::string> read_address(const json &entry, const char *key, const std::string &where,
                                        bool required, std::string *out)
{
    const auto it = entry.find(key);
    if (it == entry.end()) {
        if (required)
            return where + ": missing \"" + key + "\"";
        return std::nullopt;
    }
    if (!it->is_string() || !unicast_ipv4(it->get<std::string>()))
        return where + "." + key + " must be a unicast IPv4 address";
    *out = it->get<std::string>();
    return std::nullopt;
}

// An integer member in lo..hi, when present.
std::optional<std::string> read_number(const json &entry, const char *key, const std::string &where,
                                       long long lo, long long hi, long long *out)
{
    const auto it = entry.find(key);
    if (it == entry.end())
        return std::nullopt;
    // is_number_integer refuses 4.0 and "4". An absent member leaves *out unchanged, so the
    // caller's initial value acts as the default. Example: a vni of 16777216 returns "<where>.vni
    // must be an integer 1..16777215".
    if (!it->is_number_integer() || it->get<long long>() < lo || it->get<long long>() > hi)
        return where + "." + key + " must be an integer " + std::to_string(lo) + ".." + std::to_string(hi);
    *out = it->get<long long>();
    return std::nullopt;
}

// Fills *settings from one entry and returns the first problem; on failure *settings may be partly
// written. The order matters: type comes first because it chooses which keys are allowed, then
// unknown keys, then addresses, then numbers.
std::optional<std::string> read_entry(const json &entry, const std::string &where, TunnelSpec *settings)
{
    if (!entry.is_object())
        return where + " must be an object";
    const auto type = entry.find("type");
    if (type == entry.end() || !type->is_string() ||
        (type->get<std::string>() != "vxlan" && type->get<std::string>() != "gretap"))
        return where + ".type must be \"vxlan\" or \"gretap\"";
    settings->type = type->get<std::string>() == "vxlan" ? TunnelType::kVxlan : TunnelType::kGretap;
    // The sets are static, so they are built once. A vxlan entry with "key", or a gretap entry
    // with "vni", is reported as an unknown key.
    static const std::set<std::string> vxlan_keys = {"type", "remote", "local", "vni", "port", "ttl"};
    static const std::set<std::string> gretap_keys = {"type", "remote", "local", "key"};
    const auto &keys = settings->type == TunnelType::kVxlan ? vxlan_keys : gretap_keys;
    for (const auto &item : entry.items())
        if (!keys.contains(item.key()))
            return where + ": unknown key \"" + item.key() + "\" for a " + type->get<std::string>() +
                   " tunnel";
    if (auto why = read_address(entry, "remote", where, true, &settings->remote))
        return why;
    if (auto why = read_address(entry, "local", where, false, &settings->local))
        return why;
    // An absent local stays empty and remote is set by now, so this only trips when both are given
    // and equal.
    if (settings->local == settings->remote)
        return where + ".local and .remote are the same address";
    if (settings->type == TunnelType::kVxlan) {
        // vni is required while port and ttl are optional; read_number alone would accept an
        // absent vni and leave it 0.
        if (!entry.contains("vni"))
            return where + ": missing \"vni\"";
        long long vni = 0;
        // Defaults stand when members are absent: port 4789, and ttl 0 for the kernel's default.
        // The ranges make the casts below lossless, since vni fits 24 bits, port 16 and ttl 8.
        long long port = kVxlanDefaultPort;
        long long ttl = 0;
        if (auto why = read_number(entry, "vni", where, 1, 16777215, &vni))
            return why;
        if (auto why = read_number(entry, "port", where, 1, 65535, &port))
            return why;
        if (auto why = read_number(entry, "ttl", where, 1, 255, &ttl))
            return why;
        settings->vni = static_cast<std::uint32_t>(vni);
        settings->port = static_cast<int>(port);
        settings->ttl = static_cast<int>(ttl);
        return std::nullopt;
    }
    // -1 marks absence because 0 is a valid GRE key. Only a present key sets settings->key, so
    // {"key": 0} differs from no key at all.
    long long key = -1;
    if (auto why = read_number(entry, "key", where, 0, 4294967295LL, &key))
        return why;
    if (key >= 0)
        settings->key = static_cast<std::uint32_t>(key);
    return std::nullopt;
}

// Two tunnels the kernel cannot tell apart: it refuses the second.
std::optional<std::string> clash(const std::map<int, TunnelSpec> &tunnels)
{
    // Each unordered pair is compared once, in bridge-number order, and the first clashing pair is
    // reported. VXLAN compares only VNI and port, so two VXLAN entries with VNI 100 to different
    // remotes still clash. GRETAP clashes only when remote, local and key are all equal.
    for (auto a = tunnels.begin(); a != tunnels.end(); ++a) {
        for (auto b = std::next(a); b != tunnels.end(); ++b) {
            const TunnelSpec &x = a->second;
            const TunnelSpec &y = b->second;
            if (x.type != y.type)
                continue;
            const bool same = x.type == TunnelType::kVxlan
                                  ? x.vni == y.vni && x.port == y.port
                                  : x.remote == y.remote && x.local == y.local && x.key == y.key;
            if (same)
                return "\"tunnels\": \"" + std::to_string(a->first) + "\" and \"" + std::to_string(b->first) +
                       "\" are the same tunnel (" +
                       (x.type == TunnelType::kVxlan ? "VNI and port" : "remote, local and key") + ")";
        }
    }
    return std::nullopt;
}

} // namespace

const char *tunnel_type_name(TunnelType type) { return type == TunnelType::kVxlan ? "vxlan" : "gretap"; }

std::string tunnel_name(int bridge) { return "tun" + std::to_string(bridge); }

int tunnel_overhead(const TunnelSpec &settings)
{
    // Outer IPv4 20, inner Ethernet 14; VXLAN: UDP 8 + VXLAN 8; GRE: 4 (+4 key).
    if (settings.type == TunnelType::kVxlan)
        return 20 + 8 + 8 + 14;
    // Example: gretap with a key gives 20+4+4+14 = 42; without a key it gives 38.
    return 20 + 4 + (settings.key ? 4 : 0) + 14;
}

std::string tunnel_text(const TunnelSpec &settings)
{
    std::string text = tunnel_type_name(settings.type);
    if (settings.type == TunnelType::kVxlan)
        text += " VNI " + std::to_string(settings.vni);
    else if (settings.key)
        text += " key " + std::to_string(*settings.key);
    text += " to " + settings.remote;
    if (settings.type == TunnelType::kVxlan && settings.port != kVxlanDefaultPort)
        text += " port " + std::to_string(settings.port);
    return text;
}

// Entries are read in the JSON object's key order. Each accepted entry is stored in (*out)[number]
// before the next is read, so on error *out keeps the entries already accepted. clash then checks
// all of *out.
std::optional<std::string> parse_tunnels(const json &tunnels, const std::map<int, std::string> &bridges,
                                         const std::vector<std::string> &ports,
                                         std::map<int, TunnelSpec> *out)
{
    if (!tunnels.is_object())
        return "\"tunnels\" must map tunnel bridge numbers to tunnels";
    for (const auto &item : tunnels.items()) {
        const std::string &key = item.key();
        const std::string where = "\"tunnels\".\"" + key + "\"";
        int number = -1;
        // Only these exact strings become numbers, so "08", "+8" or " 16" stay -1 and are refused,
        // and std::stoi only ever sees text it can convert.
        if (key == "8" || key == "16" || key == "17" || key == "18")
            number = std::stoi(key);
        if (!is_tunnel_bridge(number))
            return "\"tunnels\": key \"" + key + "\" is not a tunnel bridge number (8, 16, 17 or 18)";
        const auto bridge = bridges.find(number);
        if (bridge == bridges.end())
            return join({where, ": bridge ", key, " has no name in \"bridges\""});
        // The interface name must not already be taken by a port or by any bridge in "bridges",
        // since each would name the same kernel interface; bridge 16 gives "tun16".
        const std::string name = tunnel_name(number);
        if (std::ranges::find(ports, name) != ports.end())
            return join({where, ": its interface \"", name, "\" is also a port"});
        for (const auto &[n, bridge_name] : bridges)
            if (bridge_name == name)
                return join(
                    {where, ": its interface \"", name, "\" is also the name of bridge ", std::to_string(n)});
        TunnelSpec settings;
        if (auto why = read_entry(item.value(), where, &settings))
            return why;
        (*out)[number] = settings;
    }
    return clash(*out);
}

// Compares each remote, in network order, with every IPv4 address getifaddrs lists, loopback
// included; an empty map skips the call. A remote that does not parse is skipped rather than
// reported.
std::optional<std::string> tunnel_remote_is_own(const std::map<int, TunnelSpec> &tunnels)
{
    if (tunnels.empty())
        return std::nullopt;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt; // the kernel is asked again when the tunnel is made
    std::optional<std::string> found;
    for (const auto &[number, settings] : tunnels) {
        in_addr remote{};
        if (inet_pton(AF_INET, settings.remote.c_str(), &remote) != 1)
            continue;
        // The !found test stops the inner scan at the first match and the outer break ends the
        // search, so the message names the lowest-numbered tunnel that matches.
        for (const ifaddrs *a = list; a != nullptr && !found; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
                continue;
            const auto *sin = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
            if (sin->sin_addr.s_addr == remote.s_addr)
                found = "\"tunnels\".\"" + std::to_string(number) + "\".remote " + settings.remote +
                        " is an address of this host (" + a->ifa_name + "): the tunnel would lead back to it";
        }
        if (found)
            break;
    }
    // Once getifaddrs has succeeded, the list is freed on every path, match or not.
    freeifaddrs(list);
    return found;
}

} // namespace kvdlinux
