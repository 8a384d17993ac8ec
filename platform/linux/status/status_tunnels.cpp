/*
 * Adds one Tunnel row per tunnel of the host configuration, combining its configured settings with
 * the kernel's view of its interface and bridge. A tunnel is present when the kernel has its
 * interface. It is as configured only when the link matches its settings and the link's master is
 * the tunnel's bridge. Its ports are the configured ports whose master is that bridge.
 */
#include "status_tunnels.h"

#include "host_config.h"
#include "kernel.h"
#include "tunnels.h"

namespace kvdlinux::status {

void add_tunnels(Host &h)
{
    const auto cfg = kvdlinux::load_host_config(h.host_file);
    if (!cfg.ok() || cfg->tunnels.empty())
        return;
    kvdlinux::Kernel kernel;
    // If the kernel cannot be read, every tunnel is still listed, but as absent and without ports.
    const bool read = kernel.open() == kvdlinux::kOk;
    for (const auto &[number, settings] : cfg->tunnels) {
        Tunnel t;
        t.name = kvdlinux::tunnel_name(number);
        t.bridge = *cfg->bridge_name(number);
        t.type = kvdlinux::tunnel_type_name(settings.type);
        t.remote = settings.remote;
        if (settings.type == kvdlinux::TunnelType::kVxlan)
            t.vni = settings.vni;
        if (settings.key)
            t.key = *settings.key;
        // The bridge is looked up once and used twice: for the as_configured check and for
        // collecting ports.
        const kvdlinux::Link *br = read ? kernel.find(t.bridge) : nullptr;
        if (const kvdlinux::Link *link = read ? kernel.find(t.name) : nullptr) {
            t.present = true;
            t.up = link->up();
            t.as_configured =
                kvdlinux::tunnel_is(*link, settings) && br != nullptr && link->master == br->index;
        }
        for (const std::string &port : cfg->ports) {
            const kvdlinux::Link *p = br != nullptr ? kernel.find(port) : nullptr;
            if (p != nullptr && p->master == br->index)
                t.ports.push_back(port);
        }
        h.tunnels.push_back(std::move(t));
    }
}

} // namespace kvdlinux::status
