/*
 * Adds readable names to the numeric setting values shown in diffs. value_name maps a setting path
 * and its integer text to a name such as a role, VLAN type, bridge or on/off. with_name appends
 * that name in brackets when there is one. Text that is not a whole int, or a number with no name,
 * gets none.
 */
#include "value_names.h"

#include <charconv>

#include "eth_config.h"

namespace ethcfg {

namespace {

// The plug-in's bridge numbers (access network type): 0 the local LAN,
// 1 the second bridge, 8 a tunnel without a slot, 16 + slot the tunnels.
constexpr int kBridgeTunnel = 8;
constexpr int kBridgeTunnelSlot0 = 16;

std::string role_name(int role)
{
    switch (role) {
    case 0:
    case 1: return "open";
    case 2: return "authenticator";
    case 3: return "multi-host authenticator";
    case 4: return "supplicant";
    default: return "";
    }
}

std::string bridge_name(int bridge, const BridgeNames &bridges)
{
    if (bridge < 0)
        return "none";
    // When the caller supplies bridge names, only those count: a number missing from the map gets
    // no name, never a built-in one.
    if (!bridges.empty()) {
        const auto it = bridges.find(bridge);
        return it == bridges.end() ? "" : it->second;
    }
    if (bridge == 0)
        return "local";
    if (bridge == 1)
        return "second";
    if (bridge == kBridgeTunnel)
        return "tunnel";
    // Tunnel slots run from 16 to 16 + ETH_TUNNEL_SLOTS - 1; for example, 18 gives tunnel slot 2
    // when ETH_TUNNEL_SLOTS is above 2.
    if (bridge >= kBridgeTunnelSlot0 && bridge < kBridgeTunnelSlot0 + ETH_TUNNEL_SLOTS)
        return "tunnel slot " + std::to_string(bridge - kBridgeTunnelSlot0);
    return "";
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string value_name(const std::string &setting, const std::string &value, const BridgeNames &bridges)
{
    int n = 0;
    const char *end = value.data() + value.size();
    const auto [p, ec] = std::from_chars(value.data(), end, n);
    // The whole text must be one int: 3 and -1 parse, while 3x, 3.0, " 3" or empty text get no
    // name.
    if (ec != std::errc() || p != end)
        return "";
    if (setting == "dot1x.role")
        return role_name(n);
    if (setting == "vlan.type")
        return n == 0 ? "access" : n == 1 ? "trunk" : "";
    if (setting == "attached_bridge" || setting == "vlan.bridge")
        return bridge_name(n, bridges);
    if (setting == "state")
        return n == 0 ? "down" : n == 1 ? "up" : "";
    // Any setting path ending in enabled is read as an on/off switch.
    if (ends_with(setting, "enabled") || setting == "dnscache" || setting == "lldp")
        return n == 0 ? "off" : n == 1 ? "on" : "";
    return "";
}

std::string with_name(const std::string &setting, const std::string &value, const BridgeNames &bridges)
{
    const std::string name = value_name(setting, value, bridges);
    // For example, dot1x.role with 2 gives 2 (authenticator); a value with no name is returned
    // unchanged.
    return name.empty() ? value : value + " (" + name + ")";
}

} // namespace ethcfg
