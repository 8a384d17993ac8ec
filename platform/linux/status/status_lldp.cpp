/*
 * Asks lldpd over the given control socket, through liblldpctl, for every interface's neighbours
 * and groups them by interface name. An interface with no port or no neighbour list gets no entry,
 * so a missing key means no neighbours were seen there.
 */
#include "status_lldp.h"

#include <lldpctl.h>

namespace kvdlinux::status {

namespace {

// Drops the library's log messages, so a failed query shows only as the nullopt result.
void quiet(int /*severity*/, const char * /*msg*/) {}

std::string text_of(lldpctl_atom_t *atom, lldpctl_key_t key)
{
    const char *s = lldpctl_atom_get_str(atom, key);
    // A key the atom lacks yields a null string, and this turns it into an empty field.
    return s ? s : "";
}

} // namespace

std::optional<std::map<std::string, std::vector<Neighbor>>> lldp_neighbors(const std::string &socket_path)
{
    lldpctl_log_callback(quiet);
    lldpctl_conn_t *conn = lldpctl_new_name(socket_path.c_str(), nullptr, nullptr, nullptr);
    if (!conn)
        return std::nullopt;
    // When the interface list cannot be read, lldpd is treated as not answering, the same as a
    // failed connection.
    lldpctl_atom_t *ifaces = lldpctl_get_interfaces(conn);
    if (!ifaces) {
        lldpctl_release(conn);
        return std::nullopt;
    }
    std::map<std::string, std::vector<Neighbor>> out;
    lldpctl_atom_t *iface = nullptr;
    lldpctl_atom_foreach(ifaces, iface)
    {
        const std::string name = text_of(iface, lldpctl_k_interface_name);
        lldpctl_atom_t *port = lldpctl_get_port(iface);
        if (!port)
            continue;
        lldpctl_atom_t *neighbors = lldpctl_atom_get(port, lldpctl_k_port_neighbors);
        if (!neighbors) {
            lldpctl_atom_dec_ref(port);
            continue;
        }
        lldpctl_atom_t *neighbor = nullptr;
        lldpctl_atom_foreach(neighbors, neighbor)
        {
            lldpctl_atom_t *chassis = lldpctl_atom_get(neighbor, lldpctl_k_port_chassis);
            out[name].push_back(
                Neighbor{text_of(chassis, lldpctl_k_chassis_id), text_of(chassis, lldpctl_k_chassis_name),
                         text_of(neighbor, lldpctl_k_port_id), text_of(neighbor, lldpctl_k_port_descr)});
            // Each atom taken with lldpctl_atom_get or lldpctl_get_port here is released once,
            // inner before outer, and the connection is released last.
            lldpctl_atom_dec_ref(chassis);
        }
        lldpctl_atom_dec_ref(neighbors);
        lldpctl_atom_dec_ref(port);
    }
    lldpctl_atom_dec_ref(ifaces);
    lldpctl_release(conn);
    return out;
}

} // namespace kvdlinux::status
