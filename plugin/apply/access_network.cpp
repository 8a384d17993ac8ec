// Access network type: which bridge the port's interface belongs to. Tunnel
// bridges are set and cleared directly; bridges 0 and 1 are reached through
// the port's VLAN tuple.
#include <stdint.h>
#include <string.h>

#include "eth_log.h"
#include "eth_steps.h"

namespace {

constexpr int kHandlerFailed = 29;

constexpr int kTypeTunnel = 1;
constexpr int kTypeLocal = 0;
constexpr int kTypeSecond = 2;

constexpr int kBridgeLocal = 0;
constexpr int kBridgeSecond = 1;
constexpr int kBridgeTunnel = 8;       // tunnel without a slot of its own
constexpr int kBridgeTunnelSlot0 = 16; // plus the slot index

bool is_tunnel_bridge(int bridge)
{
    return bridge == kBridgeTunnel ||
           static_cast<uint32_t>(bridge) - static_cast<uint32_t>(kBridgeTunnelSlot0) < ETH_TUNNEL_SLOTS;
}

} // namespace

int apcfg_get_tunnel_slot_index(const char *tunnel_id, const TunnelInfo *tunnel_info)
{
    static const char op[] = "apcfg_get_tunnel_slot_index";

    if (!tunnel_id || tunnel_id[0] == '\0') {
        ETH_LOG(debug, op, "%s:%d No tunnel id. %s\n", ETH_ST(APCFG_ST_ETH));
        return -1;
    }
    // Without a tunnel record no slot can hold the id.
    if (!tunnel_info)
        return -1;
    // Slots need not be terminated: compare at most a slot's length.
    for (int i = 0; i < ETH_TUNNEL_SLOTS; ++i) {
        if (strncmp(tunnel_info->tunnel_ids[i], tunnel_id, ETH_TUNNEL_ID_LEN) == 0) {
            ETH_LOG(debug, op,
                    "%s:%d Find the slot from the existed data. Tunnel id:[%s], slot_index:[%d]. %s\n",
                    tunnel_id, i, ETH_ST(APCFG_ST_ETH));
            return i;
        }
    }
    return -1;
}

int eth_access_network_type_hdlr(const void *value, void *ctx)
{
    static const char op[] = "eth_access_network_type_hdlr";
    const EthHdlrCtx *c = static_cast<const EthHdlrCtx *>(ctx);
    XactInfo *xact = c->xact;
    const int32_t type = *static_cast<const int32_t *>(value);

    const int slot = apcfg_get_tunnel_slot_index(c->profile->tunnel_id, xact->tunnel_info);

    // The bridge the interface is on now, not the snapshot's virtual one.
    int old_bridge = -1;
    int rc = kvd_if_pgetAttachedBridge(xact->kvd_handle, c->ifname, &old_bridge);
    if (is_kvd_error(rc, 1)) {
        ETH_LOG(error, op, "%s:%d ret:[%d]/[%s] ifname:[%s]\n", rc, kvd_strerror(rc), c->ifname);
        return kHandlerFailed;
    }
    ETH_LOG(debug, op, "%s:%d Original bridge:[%d]. %s\n", old_bridge, ETH_ST(APCFG_ST_ETH));

    if (type == kTypeTunnel) {
        const int target = slot < 0 ? kBridgeTunnel : kBridgeTunnelSlot0 + slot;
        if (old_bridge == target)
            return 0;
        rc = kvd_if_setAttachedBridge(xact->kvd_handle, c->ifname, target);
        if (is_kvd_error(rc, 0)) {
            ETH_LOG(error, op, "%s:%d ret:[%d]/[%s] ifname:[%s], bridge:[%d]\n", rc, kvd_strerror(rc),
                    c->ifname, target);
            return kHandlerFailed;
        }
        c->desired->bridge = target;
        xact->changed = 1;
        *c->vlan_changed = 1;
        return 0;
    }

    // Leaving a tunnel: detach first, the VLAN tuple then places the port.
    if (is_tunnel_bridge(old_bridge)) {
        rc = kvd_if_setAttachedBridge(xact->kvd_handle, c->ifname, kBridgeLocal);
        if (is_kvd_error(rc, 0)) {
            ETH_LOG(error, op, "%s:%d ret:[%d]/[%s] ifname:[%s], bridge:[%d]\n", rc, kvd_strerror(rc),
                    c->ifname, kBridgeLocal);
            return kHandlerFailed;
        }
        xact->changed = 1;
    }

    // Assigned, not raised: this handler runs before the VLAN field handlers.
    if (type == kTypeLocal) {
        c->desired->bridge = kBridgeLocal;
        *c->vlan_changed = old_bridge != kBridgeLocal ? 1 : 0;
    } else if (type == kTypeSecond) {
        c->desired->bridge = kBridgeSecond;
        *c->vlan_changed = old_bridge != kBridgeSecond ? 1 : 0;
    }
    return 0;
}
