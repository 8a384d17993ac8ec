// The port's VLAN tuple: the three field handlers that fill the desired
// type, untagged id and member list, the driver's VLAN stage, and the write
// of the whole tuple.
#include <stdint.h>
#include <string.h>

#include "eth_log.h"
#include "eth_steps.h"

namespace {

constexpr uint32_t kMaxVlanId = 4094;
constexpr int kDwpdAuto = 1;
constexpr int kHandlerFailed = 29;

// Copies at most ETH_MEMBERS_LEN - 1 characters; the last byte stays 0.
void copy_members(char *dst, const char *src)
{
    size_t n = 0;
    while (n < ETH_MEMBERS_LEN - 1 && src[n] != '\0') {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = '\0';
}

} // namespace

int eth_vlan_type_hdlr(const void *value, void *ctx)
{
    const EthHdlrCtx *c = static_cast<const EthHdlrCtx *>(ctx);
    const int32_t type = *static_cast<const int32_t *>(value);

    c->desired->type = type;
    if (c->current->type != type)
        *c->vlan_changed = 1;
    return 0;
}

int eth_untag_id_hdlr(const void *value, void *ctx)
{
    const EthHdlrCtx *c = static_cast<const EthHdlrCtx *>(ctx);
    const EthPort *port = c->port;

    // The port's own id wins when it overrides the profile; an override
    // without an id of its own leaves the desired id at 0.
    if (!port->vlan_override)
        c->desired->untag_id = *static_cast<const int32_t *>(value);
    else if (port->has_untag_id)
        c->desired->untag_id = port->untag_id;

    if (c->current->untag_id != c->desired->untag_id)
        *c->vlan_changed = 1;
    return 0;
}

int eth_vlan_members_hdlr(const void *value, void *ctx)
{
    const EthHdlrCtx *c = static_cast<const EthHdlrCtx *>(ctx);
    const EthPort *port = c->port;
    const char *profile_members = static_cast<const char *>(value);

    if (!port->vlan_override)
        copy_members(c->desired->members, profile_members ? profile_members : "");
    else if (port->vlan_members && port->vlan_members[0] != '\0')
        copy_members(c->desired->members, port->vlan_members);
    // else: an override without a list of its own leaves the list empty.

    if (strncmp(c->desired->members, c->current->members, ETH_MEMBERS_LEN) != 0)
        *c->vlan_changed = 1;
    return 0;
}

int eth_vlan_stage(EthPortRun *run, int *skip_port)
{
    XactInfo *xact = run->xact;
    *skip_port = 0;

    int mode = -1;
    int rc = kvd_lan_getWanDetectMode(xact->kvd_handle, &mode);
    if (is_kvd_error(rc, 1)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] Get dwpd mode error.\n", rc, kvd_strerror(rc));
        return kHandlerFailed;
    }
    ETH_LOG(debug, OP_DRIVER, "%s:%d vlan is changed:[%d], gateway AP:[%d], DWPD mode:[%d]. %s\n",
            static_cast<int>(run->vlan_changed), static_cast<int>(xact->is_gateway_ap), mode,
            ETH_ST(APCFG_ST_ETH));

    // A gateway AP in DWPD mode AUTO leaves the rest of the port alone.
    if (mode == kDwpdAuto && xact->is_gateway_ap) {
        ETH_LOG(warn, OP_DRIVER, "%s:%d Gateway AP and DWPD mode is AUTO, ignore eth port setting. %s\n",
                ETH_ST(APCFG_ST_ETH));
        *skip_port = 1;
        return 0;
    }
    if (!run->vlan_changed)
        return 0;

    rc = apcfg_eth_set_vlan_eth(xact, run->index, run->ifname, run->desired);
    if (rc != 0) {
        ETH_LOG(error, OP_DRIVER, "%s:%d Error: [%d]. %s\n", rc, ETH_ST(APCFG_ST_ETH));
        return -1;
    }
    return 0;
}

int apcfg_eth_set_vlan_eth(XactInfo *xact, int port_index, const char *ifname, const EthPortCfg *desired)
{
    static const char op[] = "apcfg_eth_set_vlan_eth";

    // Unsigned, so a negative id is refused with the too-large ones.
    if (static_cast<uint32_t>(desired->untag_id) > kMaxVlanId) {
        ETH_LOG(error, op, "%s:%d Invalid vlan id:%d for %s. %s\n", desired->untag_id, ifname,
                ETH_ST(APCFG_ST_INPUT));
        return -1;
    }

    char name[KVD_IFNAME_LEN] = {};
    int rc = kvd_eth_getPort2Eth(port_index, name);
    if (is_kvd_error(rc, 0)) {
        ETH_LOG(error, op, "%s:%d ret:[%d]/[%s] port:[%d]\n", rc, kvd_strerror(rc), port_index);
        return -2;
    }
    if (!kvd_if_isNameEth(name)) {
        ETH_LOG(error, op, "%s:%d Invalid ifname:[%s], port:[%d]. %s\n", name, port_index,
                ETH_ST(APCFG_ST_INPUT));
        return -1;
    }

    ETH_LOG(debug, op, "%s:%d ifname:[%s] bridge:[%d], type:[%d], Vid:[%d], vlans:[%s]. %s\n", name,
            desired->bridge, desired->type, desired->untag_id, desired->members, ETH_ST(APCFG_ST_ETH));
    rc = kvd_if_setVlanConfig(xact->kvd_handle, name, desired->bridge, desired->type, desired->untag_id,
                              desired->members);
    if (is_kvd_error(rc, 0)) {
        ETH_LOG(error, op, "%s:%d ret:[%d]/[%s] ifname:[%s]\n", rc, kvd_strerror(rc), name);
        return -2;
    }
    xact->changed = 1;
    return 0;
}
