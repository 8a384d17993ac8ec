// The port apply driver: walks the platform's Ethernet ports in index
// order, works out each port's desired settings from its zone profile and
// applies them step by step, then applies the global LLDP settings. The
// first failing step ends the whole call with its status; nothing written
// before it is undone.
#include <cstdint>
#include <cstring>

#include "eth_log.h"
#include "eth_steps.h"

namespace {

constexpr const char *kOpLookup = "apcfg_eth_get_zone_eth_gpb_index_by_port";

constexpr int kNoProfile = -1;

// Places in the descriptor list; the handlers run in this order.
enum HandlerPlace {
    kRoleSupplicant,
    kAccessNetworkType,
    kVlanType,
    kUntagId,
    kVlanMembers,
    kNasIdType,
    kHandlerCount
};

// A record the driver cannot walk safely is refused like a missing handle.
bool xact_usable(const XactInfo *xact)
{
    if (!xact || !xact->kvd_handle || !xact->cfg_root)
        return false;
    const ConfigRoot *root = xact->cfg_root;
    return !(root->has_eth_ports && root->eth_ports_count != 0 && !root->eth_ports);
}

SubCfgDesc flagged(const void *present, const void *value, const char *key, SubCfgHandler handler,
                   EthHdlrCtx *ctx)
{
    return SubCfgDesc{SUB_CFG_KIND_FLAGGED, present, value, key, handler, nullptr, ctx};
}

// Builds the six contexts (each with only the fields its handler reads)
// and the descriptor list, and runs it through the agent.
int run_field_handlers(EthPortRun &run, int32_t *nas_id_mode)
{
    const EthProfile *p = run.profile;

    EthHdlrCtx ctx[kHandlerCount];
    std::memset(ctx, 0, sizeof ctx);

    ctx[kRoleSupplicant].xact = run.xact;
    ctx[kRoleSupplicant].profile = p;
    ctx[kRoleSupplicant].ifname = run.ifname;

    ctx[kAccessNetworkType].xact = run.xact;
    ctx[kAccessNetworkType].profile = p;
    ctx[kAccessNetworkType].ifname = run.ifname;
    ctx[kAccessNetworkType].desired = run.desired;
    ctx[kAccessNetworkType].vlan_changed = &run.vlan_changed;

    ctx[kVlanType].desired = run.desired;
    ctx[kVlanType].current = run.current;
    ctx[kVlanType].vlan_changed = &run.vlan_changed;

    ctx[kUntagId].desired = run.desired;
    ctx[kUntagId].current = run.current;
    ctx[kUntagId].vlan_changed = &run.vlan_changed;
    ctx[kUntagId].port = run.port;

    ctx[kVlanMembers] = ctx[kUntagId];

    ctx[kNasIdType].xact = run.xact;
    ctx[kNasIdType].profile = p;
    ctx[kNasIdType].ifname = run.ifname;
    ctx[kNasIdType].nas_id_mode = nas_id_mode;

    const SubCfgDesc list[kHandlerCount] = {
        flagged(&p->has_role_supplicant, &p->role_supplicant, "role_supplicant", eth_role_supplicant_hdlr,
                &ctx[kRoleSupplicant]),
        flagged(&p->has_access_network_type, &p->access_network_type, "access_network_type",
                eth_access_network_type_hdlr, &ctx[kAccessNetworkType]),
        flagged(&p->has_type, &p->type, "type", eth_vlan_type_hdlr, &ctx[kVlanType]),
        flagged(&p->has_untag_id, &p->untag_id, "untag_id", eth_untag_id_hdlr, &ctx[kUntagId]),
        // A string field: its presence is the pointer itself.
        SubCfgDesc{SUB_CFG_KIND_STRING, p->vlan_members, p->vlan_members, "vlan_members",
                   eth_vlan_members_hdlr, nullptr, &ctx[kVlanMembers]},
        flagged(&p->has_nas_id_type, &p->nas_id_type, "nas_id_type", eth_nas_id_type_hdlr, &ctx[kNasIdType]),
    };

    return apcfg_set_gpb_sub_cfg(list, kHandlerCount);
}

int apply_port_state(const EthPortRun &run)
{
    if (!run.port->has_state)
        return 0;
    run.desired->state = run.port->state;
    if (run.desired->state == run.current->state)
        return 0;

    const int st = kvd_eth_setPortState(run.xact->kvd_handle, run.index, run.desired->state);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] eth index:[%d], state:[%d]\n", st, kvd_strerror(st),
                run.index, run.desired->state);
        return -2;
    }
    run.xact->changed = 1;
    return 0;
}

// Everything after the profile lookup for one port; 0 lets the loop go on.
int apply_port(XactInfo *xact, int index, const EthProfile *profile, int32_t *nas_id_mode,
               int32_t *nas_id_delimiter)
{
    KvdHandle h = xact->kvd_handle;
    const ConfigRoot *root = xact->cfg_root;

    char ifname[KVD_IFNAME_LEN] = {};
    int st = kvd_eth_getPort2Eth(index, ifname);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] i:[%d]\n", st, kvd_strerror(st), index);
        return -2;
    }
    ifname[KVD_IFNAME_LEN - 1] = '\0';

    EthPortCfg current;
    int rc = apcfg_eth_get_eth_cfg(h, index, &current);
    if (rc != 0) {
        ETH_LOG(error, OP_DRIVER, "%s:%d Call apcfg_eth_get_eth_cfg error. [%d]. %s\n", rc,
                ETH_ST(APCFG_ST_ETH));
        return rc;
    }

    // Logs its own failures and never ends the apply.
    set_dnscache_key(h);

    EthPortCfg desired;
    std::memset(&desired, 0, sizeof desired);

    EthPortRun run;
    std::memset(&run, 0, sizeof run);
    run.xact = xact;
    run.cfg_root = root;
    run.profile = profile;
    run.port = &root->eth_ports[index];
    run.index = index;
    run.ifname = ifname;
    run.current = &current;
    run.desired = &desired;
    run.vlan_changed = 0;
    run.nas_id_delimiter = nas_id_delimiter;

    rc = run_field_handlers(run, nas_id_mode);
    if (rc != 0)
        return rc;

    int skip_port = 0;
    rc = eth_vlan_stage(&run, &skip_port);
    if (rc != 0)
        return rc;
    if (skip_port)
        return 0;

    if (profile->has_auth_role) {
        rc = eth_dot1x_step(&run);
        if (rc != 0)
            return rc;
    }

    rc = apply_port_state(run);
    if (rc != 0)
        return rc;

    if (root->has_lldp && root->lldp.has_enable) {
        rc = eth_lldp_port_step(&run);
        if (rc != 0)
            return rc;
    }

    if (profile->has_nas_id_delimiter) {
        rc = eth_nas_id_delimiter_step(&run);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// With LLDP settings they are applied; without, LLDP is turned off on
// every call, which does not count as a change.
int apply_global_lldp(XactInfo *xact)
{
    ConfigRoot *root = xact->cfg_root;
    if (root->has_lldp) {
        const int r = apcfg_set_lldp(xact, &root->lldp);
        if (r != 0) {
            ETH_LOG(error, OP_DRIVER, "%s:%d Fail to call apcfg_set_lldp. %s\n", ETH_ST(APCFG_ST_ETH));
            return r;
        }
        return 0;
    }

    const int st = kvd_lldpd_setEnable(xact->kvd_handle, 0);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] disable\n", st, kvd_strerror(st));
        return -2;
    }
    return 0;
}

} // namespace

int apcfg_eth_get_zone_eth_gpb_index_by_port(const ConfigRoot *cfg_root, int port_index)
{
    if (!cfg_root->has_eth_ports)
        return kNoProfile;

    if (cfg_root->eth_ports_count <= static_cast<uint32_t>(port_index)) {
        ETH_LOG(error, kOpLookup, "%s:%d port count: [%d] need to bigger than port index: [%d]. %s\n",
                static_cast<int>(cfg_root->eth_ports_count), port_index, ETH_ST(APCFG_ST_ETH));
        return kNoProfile;
    }

    const EthPort &port = cfg_root->eth_ports[port_index];
    if (port.has_profile_id) {
        for (int k = 0; k < ETH_PROFILE_MAX; ++k) {
            const EthProfile &p = cfg_root->eth_profiles[k];
            if (p.entry_flags == 0)
                break; // end of the table
            if ((p.entry_flags & ETH_ENTRY_SKIP) != 0 || !p.has_id)
                continue;
            if (p.id == port.profile_id)
                return k; // the lowest index wins
        }
    }

    ETH_LOG(error, kOpLookup,
            "%s:%d Failed to get ethernet profile index by profile id. port index: [%d]. %s\n", port_index,
            ETH_ST(APCFG_ST_ETH));
    return kNoProfile;
}

int apcfg_eth_set_eth_cfg(EthCmd *cmd)
{
    XactInfo *xact = cmd ? cmd->xact : nullptr;
    if (!xact_usable(xact)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d No xact info.. %s\n", ETH_ST(APCFG_ST_XACT));
        return -1;
    }

    const ConfigRoot *root = xact->cfg_root;
    const int nports = kvd_eth_pgetNumPorts(xact->kvd_handle);

    // Kept across ports: a port that does not write them sees what an
    // earlier port left.
    int32_t nas_id_mode = 0;
    int32_t nas_id_delimiter = 0;

    for (int i = 0; i < nports; ++i) {
        const int profile_index = apcfg_eth_get_zone_eth_gpb_index_by_port(root, i);
        if (profile_index == kNoProfile) {
            ETH_LOG(debug, OP_DRIVER,
                    "%s:%d Can't find eth profile for Port: [%d], so don't need to apply config. %s\n", i,
                    ETH_ST(APCFG_ST_ETH));
            continue;
        }

        const int rc =
            apply_port(xact, i, &root->eth_profiles[profile_index], &nas_id_mode, &nas_id_delimiter);
        if (rc != 0)
            return rc;
    }

    return apply_global_lldp(xact);
}
