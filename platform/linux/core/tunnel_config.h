// HOST.json `tunnels`: which tunnel bridges lead to the controller's
// network, over VXLAN or GRETAP, and how. Only the file's part: the kernel
// side is tunnels.h.
#ifndef KVD_LINUX_TUNNEL_CONFIG_H
#define KVD_LINUX_TUNNEL_CONFIG_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kvdlinux {

enum class TunnelType { kVxlan, kGretap };

// One tunnel: from HOST.json (what should be), or read from the kernel
// (what is). Addresses are IPv4 in dotted form.
struct TunnelSpec {
    TunnelType type = TunnelType::kVxlan;
    std::string remote;
    std::string local;                // empty: the kernel picks the source
    std::uint32_t vni = 0;            // VXLAN only, 1..16777215
    int port = 4789;                  // VXLAN only: the UDP destination port
    int ttl = 0;                      // VXLAN only; 0: the kernel's default
    std::optional<std::uint32_t> key; // GRETAP only

    bool operator==(const TunnelSpec &) const = default;
};

inline constexpr int kVxlanDefaultPort = 4789;
// A client's whole Ethernet frame crosses when the tunnel carries 1500
// bytes of payload.
inline constexpr int kClientMtu = 1500;

const char *tunnel_type_name(TunnelType type);
// The interface a bridge number's tunnel gets: "tun16".
std::string tunnel_name(int bridge);
// Bytes the tunnel adds on the underlay (outer IPv4 header, the tunnel's
// header, the client's Ethernet header): VXLAN 50, GRETAP 38, 42 with a key.
int tunnel_overhead(const TunnelSpec &settings);
// "vxlan VNI 100 to 198.18.0.2" / "gretap key 7 to 198.18.0.2".
std::string tunnel_text(const TunnelSpec &settings);

// Reads HOST.json's "tunnels" object (bridge number -> entry) against the
// bridges and ports already read. Returns the first problem as text (the
// caller prefixes the file), or nothing.
std::optional<std::string> parse_tunnels(const nlohmann::json &tunnels,
                                         const std::map<int, std::string> &bridges,
                                         const std::vector<std::string> &ports,
                                         std::map<int, TunnelSpec> *out);

// The first tunnel whose remote is an address of this network namespace
// (the tunnel would lead back to the host itself), as a line; nothing
// when none is.
std::optional<std::string> tunnel_remote_is_own(const std::map<int, TunnelSpec> &tunnels);

} // namespace kvdlinux

#endif
