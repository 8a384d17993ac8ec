// The status model as JSON, both ways and without loss: what
// kvd_linux_status hands out and what ethcfg reads back to render. Every
// member has a key of its name; an empty optional is null.
#ifndef HOST_STATUS_MODEL_JSON_H
#define HOST_STATUS_MODEL_JSON_H

#include <nlohmann/json.hpp>

#include "status_model.h"

namespace kvdlinux::status {

namespace json_detail {

template <class T>
nlohmann::json optional_json(const std::optional<T> &v)
{
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Reads a required key: at() throws when the key is missing, so an absent member is an error, not
// an empty optional.
template <class T>
void read_optional(const nlohmann::json &j, const char *key, std::optional<T> &out)
{
    const nlohmann::json &v = j.at(key);
    // The reset clears a value the target may already hold, so null always leaves the optional
    // empty.
    if (v.is_null())
        out.reset();
    else
        out = v.get<T>();
}

} // namespace json_detail

// Each macro maps every listed member to a key of the same name both ways. Its reading side uses
// at(), so any missing key or wrong type throws.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Neighbor, chassis_id, chassis_name, port_id, port_descr)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Supplicant, answered, port_status, pae_state, eap_state, eap_method,
                                   server_verified, server_name_checked)

inline void to_json(nlohmann::json &j, const Client &c)
{
    // These keys must match from_json below exactly; a key renamed on one side only makes the
    // reading side throw.
    j = {{"mac", c.mac},
         {"authorized", c.authorized},
         {"identity", c.identity},
         {"state", c.state},
         {"session_seconds", json_detail::optional_json(c.session_seconds)},
         {"failures", json_detail::optional_json(c.failures)}};
}

// Reads key by key with at() and get_to, overwriting each member in place; a document missing any
// key throws instead of leaving a default.
inline void from_json(const nlohmann::json &j, Client &c)
{
    j.at("mac").get_to(c.mac);
    j.at("authorized").get_to(c.authorized);
    j.at("identity").get_to(c.identity);
    j.at("state").get_to(c.state);
    json_detail::read_optional(j, "session_seconds", c.session_seconds);
    json_detail::read_optional(j, "failures", c.failures);
}

inline void to_json(nlohmann::json &j, const Port &p)
{
    // The vectors of clients, stations and neighbors are written element by element through the
    // converters of this header.
    j = {{"name", p.name},
         {"present", p.present},
         {"admin_up", p.admin_up},
         {"carrier", p.carrier},
         {"bridge", p.bridge},
         {"role", p.role},
         {"role_name", p.role_name},
         {"locked", json_detail::optional_json(p.locked)},
         {"clients_known", p.clients_known},
         {"clients", p.clients},
         {"mac_bypass_clients", p.mac_bypass_clients},
         {"stations", p.stations},
         {"forwarding", p.forwarding},
         {"assigned_vlan", p.assigned_vlan},
         {"guest_vlan", p.guest_vlan},
         {"supplicant", json_detail::optional_json(p.supplicant)},
         {"neighbors", p.neighbors},
         {"radius_faults", p.radius_faults}};
}

inline void from_json(const nlohmann::json &j, Port &p)
{
    j.at("name").get_to(p.name);
    j.at("present").get_to(p.present);
    j.at("admin_up").get_to(p.admin_up);
    j.at("carrier").get_to(p.carrier);
    j.at("bridge").get_to(p.bridge);
    j.at("role").get_to(p.role);
    j.at("role_name").get_to(p.role_name);
    // locked and supplicant are optional, so null marks them unknown or absent rather than false
    // or default.
    json_detail::read_optional(j, "locked", p.locked);
    j.at("clients_known").get_to(p.clients_known);
    j.at("clients").get_to(p.clients);
    j.at("mac_bypass_clients").get_to(p.mac_bypass_clients);
    j.at("stations").get_to(p.stations);
    j.at("forwarding").get_to(p.forwarding);
    j.at("assigned_vlan").get_to(p.assigned_vlan);
    j.at("guest_vlan").get_to(p.guest_vlan);
    json_detail::read_optional(j, "supplicant", p.supplicant);
    j.at("neighbors").get_to(p.neighbors);
    j.at("radius_faults").get_to(p.radius_faults);
}

// Daemon and ProxyUpstream have only plain members, so the macro mapping is enough for them.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Daemon, name, port, pid, wanted)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ProxyUpstream, name, addr, transport, port, state)
inline void to_json(nlohmann::json &j, const Tunnel &t)
{
    // vni and key become null when unset, for example vni on a tunnel that is not VXLAN.
    j = {{"name", t.name},
         {"bridge", t.bridge},
         {"type", t.type},
         {"remote", t.remote},
         {"vni", json_detail::optional_json(t.vni)},
         {"key", json_detail::optional_json(t.key)},
         {"present", t.present},
         {"up", t.up},
         {"as_configured", t.as_configured},
         {"ports", t.ports}};
}

inline void from_json(const nlohmann::json &j, Tunnel &t)
{
    j.at("name").get_to(t.name);
    j.at("bridge").get_to(t.bridge);
    j.at("type").get_to(t.type);
    j.at("remote").get_to(t.remote);
    // A null vni or key reads back as an empty optional, which matches how to_json writes it.
    json_detail::read_optional(j, "vni", t.vni);
    json_detail::read_optional(j, "key", t.key);
    j.at("present").get_to(t.present);
    j.at("up").get_to(t.up);
    j.at("as_configured").get_to(t.as_configured);
    j.at("ports").get_to(t.ports);
}

// Host nests Port, Daemon, ProxyUpstream and Tunnel vectors, so reading a Host uses every
// from_json above and throws on the first missing key.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Host, host_file, state_dir, down, lldp_known, ports, daemons,
                                   proxy_upstreams, tunnels, problems)

} // namespace kvdlinux::status

#endif
