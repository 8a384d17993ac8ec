// kvd.h: ports, interface names, port state, the VLAN tuple and bridges.
#include "api_session.h"

using namespace kvdlinux;
using namespace kvdlinux::api;

extern "C" {

// A handle that names no open host gives kNoSuchPort, the same value a failed lookup gives
// elsewhere in this file.
KVD_EXPORT int kvd_eth_pgetNumPorts(KvdHandle h)
{
    return with_host(h, kNoSuchPort, [](Host &host) { return host.num_ports(); });
}

KVD_EXPORT int kvd_eth_getPort2Eth(int port, char *name)
{
    // Takes no handle and uses the process's open host. The copy is bounded by KVD_IFNAME_LEN, so
    // name must hold that many bytes.
    return with_open_host(kNoSuchPort, [&](Host &host) {
        if (name == nullptr)
            return kBadArgument;
        if (port < 0 || port >= host.num_ports())
            return kBadIndex;
        copy_out(name, KVD_IFNAME_LEN, host.port_name(port));
        return kOk;
    });
}

KVD_EXPORT int kvd_if_isNameEth(const char *name)
{
    // Returns 0 both for an unknown name and when no host is open; a failed transaction start also
    // gives 0 because refused is 0.
    return with_open_host(0, [&](Host &host) { return host.port_index(name) >= 0 ? 1 : 0; });
}

KVD_EXPORT int kvd_eth_pgetPortState(KvdHandle h, int port, int *state)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        if (state == nullptr)
            return kBadArgument;
        // The index is checked here, before the host is asked, so port_state only sees 0 to
        // num_ports()-1.
        if (port < 0 || port >= host.num_ports())
            return kBadIndex;
        return host.port_state(port, state);
    });
}

KVD_EXPORT int kvd_eth_setPortState(KvdHandle h, int port, int state)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        if (port < 0 || port >= host.num_ports())
            return kBadIndex;
        // noted marks the port failed on any status except kOk and kReadOnly, so a refused state
        // keeps the port closed at commit.
        return noted(host, port, host.set_port_state(port, state));
    });
}

KVD_EXPORT int kvd_if_pgetVlanConfig(KvdHandle h, const char *ifname, int *bridge, int *type, int *untag_id,
                                     char *members, int size)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        // The name is resolved before the output pointers are checked, so an unknown name gives
        // kNoSuchPort even when every pointer is null.
        if (i < 0)
            return kNoSuchPort;
        if (bridge == nullptr || type == nullptr || untag_id == nullptr || members == nullptr || size < 1)
            return kBadArgument;
        const Vlan v = host.vlan(i);
        *bridge = v.bridge;
        *type = v.type;
        *untag_id = v.untag_id;
        copy_out(members, size, v.members);
        return kOk;
    });
}

KVD_EXPORT int kvd_if_setVlanConfig(KvdHandle h, const char *ifname, int bridge, int type, int untag_id,
                                    const char *members)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        // A null list is noted on the port like a refused set, unlike the unnoted null checks of
        // the pget calls.
        if (members == nullptr)
            return noted(host, i, kBadArgument);
        return noted(host, i, host.set_vlan(i, bridge, type, untag_id, members));
    });
}

KVD_EXPORT int kvd_if_pgetAttachedBridge(KvdHandle h, const char *ifname, int *bridge)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        if (bridge == nullptr)
            return kBadArgument;
        return host.attached_bridge(i, bridge);
    });
}

// The same kernel fact: on Linux the bridge a port is in is the one its
// settings put it in, or the drift a read is there to show.
KVD_EXPORT int kvd_if_pgetVirtualAttachedBridge(KvdHandle h, const char *ifname, int *bridge)
{
    // It delegates through the public entry, so the lock and the transaction start happen once,
    // inside that call.
    return kvd_if_pgetAttachedBridge(h, ifname, bridge);
}

KVD_EXPORT int kvd_if_setAttachedBridge(KvdHandle h, const char *ifname, int bridge)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        return noted(host, i, host.set_attached_bridge(i, bridge));
    });
}

} // extern "C"
