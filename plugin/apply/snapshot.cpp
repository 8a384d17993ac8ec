// The snapshot of a port's current settings, read from the platform so the
// later steps write only what differs. Values are kept as the platform
// gives them.
#include <cstdlib>
#include <cstring>

#include "eth_log.h"
#include "eth_steps.h"

namespace {

constexpr const char *kOpEthCfg = "apcfg_eth_get_eth_cfg";
constexpr const char *kOpVlanEth = "apcfg_eth_get_vlan_eth";

} // namespace

int apcfg_eth_get_vlan_eth(KvdHandle h, const char *ifname, EthPortCfg *cfg)
{
    int bridge = 0;
    int type = 0;
    int untag_id = 0;
    int virtual_bridge = 0;

    // The member list can be long; it is the one heap buffer of an apply.
    char *members = static_cast<char *>(std::calloc(ETH_MEMBERS_LEN, 1));
    if (!members) {
        ETH_LOG(error, kOpVlanEth, "%s:%d Operation failed - out of memory. %s\n", ETH_ST(APCFG_ST_ETH));
        return -1;
    }

    int st = kvd_if_pgetVlanConfig(h, ifname, &bridge, &type, &untag_id, members, ETH_MEMBERS_LEN);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(warn, kOpVlanEth, "%s:%d ret:[%d]/[%s] vlanEthIf:[%s]\n", st, kvd_strerror(st), ifname);
        std::free(members);
        return -1;
    }

    st = kvd_if_pgetVirtualAttachedBridge(h, ifname, &virtual_bridge);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(warn, kOpVlanEth, "%s:%d ret:[%d]/[%s] vlanEthIf:[%s]\n", st, kvd_strerror(st), ifname);
        std::free(members);
        return -1;
    }

    // The port's bridge is the one the interface is attached to, which may
    // differ from the tuple's.
    cfg->bridge = virtual_bridge;
    cfg->untag_id = untag_id;
    cfg->type = type;
    // The platform may fill the whole buffer without a terminator.
    members[ETH_MEMBERS_LEN - 1] = '\0';
    eth_copy_text(cfg->members, sizeof cfg->members, members);

    std::free(members);
    return 0;
}

int apcfg_eth_get_eth_cfg(KvdHandle h, int port_index, EthPortCfg *cfg)
{
    std::memset(cfg, 0, sizeof *cfg);

    int st = kvd_eth_pgetPortState(h, port_index, &cfg->state);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, kOpEthCfg, "%s:%d ret:[%d]/[%s] port:[%d]\n", st, kvd_strerror(st), port_index);
        return -2;
    }

    char ifname[KVD_IFNAME_LEN] = {};
    st = kvd_eth_getPort2Eth(port_index, ifname);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, kOpEthCfg, "%s:%d ret:[%d]/[%s] port:[%d]\n", st, kvd_strerror(st), port_index);
        return -2;
    }
    ifname[KVD_IFNAME_LEN - 1] = '\0';

    if (apcfg_eth_get_vlan_eth(h, ifname, cfg) != 0) {
        ETH_LOG(error, kOpEthCfg, "%s:%d Failed to call apcfg_eth_get_vlan_eth. %s\n", ETH_ST(APCFG_ST_ETH));
        return -1;
    }

    // The on/off reads return the value itself.
    cfg->mac_bypass = kvd_eth1x_isMacBypassEnabled(h, ifname);

    st = kvd_eth1x_pgetRole(h, ifname, &cfg->role);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, kOpEthCfg, "%s:%d ret:[%d]/[%s] ifname:[%s]\n", st, kvd_strerror(st), ifname);
        return -2;
    }

    cfg->vlan_aware = kvd_eth1x_isVLANAwareEnabled(h, ifname);
    // Not fatal: a field whose read fails keeps what the read left in it.
    (void)kvd_eth1x_pgetProfileID(h, ifname, &cfg->profile_id);
    (void)kvd_eth1x_pgetGuestVID(h, ifname, &cfg->guest_vid);

    ETH_LOG(debug, kOpEthCfg,
            "%s:%d Port[%d]-State:%d, UntagId:%d, Type:%d, Members:%s, MACBypass:%d, Role:%d, "
            "DVLAN:%d,guest-vid:%d,profile_id:%d. %s\n",
            port_index, cfg->state, cfg->untag_id, cfg->type, cfg->members, cfg->mac_bypass, cfg->role,
            cfg->vlan_aware, cfg->guest_vid, cfg->profile_id, ETH_ST(APCFG_ST_ETH));
    return 0;
}
