// Ports, interface names, port state, the VLAN tuple and bridges.
#include "sim_internal.h"

using namespace kvdsim;

extern "C" {

int kvd_eth_pgetNumPorts(KvdHandle h)
{
    // The return value is the port count, not a status.
    return with_handle(
        h, Fn::eth_pgetNumPorts, kNoSuchThing, [] { return std::vector<Arg>{}; },
        [](ApState &st) { return static_cast<int>(st.ports.size()); });
}

int kvd_eth_getPort2Eth(int port, char *name)
{
    return with_thread(
        Fn::eth_getPort2Eth, kNoSuchThing, [&] { return std::vector<Arg>{Arg::num(port)}; },
        [&](ApState &st) {
            // The name check comes before the index check. copy_out is given KVD_IFNAME_LEN, so
            // name must hold that many bytes.
            if (name == nullptr)
                return kBadArgument;
            const Port *p = port_at(st, port);
            if (p == nullptr)
                return kBadIndex;
            copy_out(name, KVD_IFNAME_LEN, p->name);
            return 0;
        });
}

int kvd_if_isNameEth(const char *name)
{
    // Returns 1 only for names of known ports.
    return with_thread(
        Fn::if_isNameEth, 0, [&] { return std::vector<Arg>{name_arg(name)}; },
        [&](ApState &st) { return find_port(st, name) != nullptr ? 1 : 0; });
}

int kvd_eth_pgetPortState(KvdHandle h, int port, int *state)
{
    return with_handle(
        h, Fn::eth_pgetPortState, kNoSuchThing, [&] { return std::vector<Arg>{Arg::num(port)}; },
        [&](ApState &st) {
            // Unlike the name-based getters, the null pointer is refused before the index is
            // checked.
            if (state == nullptr)
                return kBadArgument;
            const Port *p = port_at(st, port);
            if (p == nullptr)
                return kBadIndex;
            *state = p->state;
            return 0;
        });
}

int kvd_eth_setPortState(KvdHandle h, int port, int state)
{
    return with_handle(
        h, Fn::eth_setPortState, kNoSuchThing,
        [&] {
            return std::vector<Arg>{Arg::num(port), Arg::num(state)};
        },
        [&](ApState &st) {
            Port *p = port_at(st, port);
            if (p == nullptr)
                return kBadIndex;
            p->state = state;
            return 0;
        });
}

int kvd_if_pgetVlanConfig(KvdHandle h, const char *ifname, int *bridge, int *type, int *untag_id,
                          char *members, int size)
{
    return with_handle(
        h, Fn::if_pgetVlanConfig, kNoSuchThing,
        [&] {
            return std::vector<Arg>{name_arg(ifname), Arg::num(size)};
        },
        [&](ApState &st) {
            const Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            // All four outputs are required. members is copied bounded by size.
            if (bridge == nullptr || type == nullptr || untag_id == nullptr || members == nullptr || size < 1)
                return kBadArgument;
            *bridge = p->vlan.bridge;
            *type = p->vlan.type;
            *untag_id = p->vlan.untag_id;
            copy_out(members, size, p->vlan.members);
            return 0;
        });
}

int kvd_if_setVlanConfig(KvdHandle h, const char *ifname, int bridge, int type, int untag_id,
                         const char *members)
{
    return with_handle(
        h, Fn::if_setVlanConfig, kNoSuchThing,
        [&] {
            return std::vector<Arg>{name_arg(ifname), Arg::num(bridge), Arg::num(type), Arg::num(untag_id),
                                    text_arg(members)};
        },
        [&](ApState &st) {
            Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            if (members == nullptr)
                return kBadArgument;
            // Replaces the whole tuple. The member list is stored as text and not parsed here.
            p->vlan = Vlan{bridge, type, untag_id, members};
            return 0;
        });
}

int kvd_if_pgetAttachedBridge(KvdHandle h, const char *ifname, int *bridge)
{
    return with_handle(
        h, Fn::if_pgetAttachedBridge, kNoSuchThing, [&] { return std::vector<Arg>{name_arg(ifname)}; },
        [&](ApState &st) {
            const Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            if (bridge == nullptr)
                return kBadArgument;
            // Unset gives KVD_NOT_SET. A stored 0 falls back to the tuple's bridge: attached 0
            // with vlan.bridge 3 reports 3.
            if (!p->attached_bridge)
                return KVD_NOT_SET;
            *bridge = *p->attached_bridge != 0 ? *p->attached_bridge : p->vlan.bridge;
            return 0;
        });
}

int kvd_if_pgetVirtualAttachedBridge(KvdHandle h, const char *ifname, int *bridge)
{
    return with_handle(
        h, Fn::if_pgetVirtualAttachedBridge, kNoSuchThing, [&] { return std::vector<Arg>{name_arg(ifname)}; },
        [&](ApState &st) {
            const Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            if (bridge == nullptr)
                return kBadArgument;
            // Unset counts as 0 here, so this call always reports a bridge and never KVD_NOT_SET.
            const int attached = p->attached_bridge.value_or(0);
            *bridge = attached != 0 ? attached : p->vlan.bridge;
            return 0;
        });
}

int kvd_if_setAttachedBridge(KvdHandle h, const char *ifname, int bridge)
{
    return with_handle(
        h, Fn::if_setAttachedBridge, kNoSuchThing,
        [&] {
            return std::vector<Arg>{name_arg(ifname), Arg::num(bridge)};
        },
        [&](ApState &st) {
            Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            // Storing 0 still marks the value as set, so pgetAttachedBridge then reports the
            // tuple's bridge instead of KVD_NOT_SET.
            p->attached_bridge = bridge;
            return 0;
        });
}

} // extern "C"
