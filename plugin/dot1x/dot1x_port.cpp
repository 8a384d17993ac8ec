// A port's 802.1X role and options. Roles below 2 only switch VLAN
// awareness off and set the role; the others bring every option and the
// RADIUS servers in line first and write the role last, so a port never
// runs a new role with old options.
#include "eth_log.h"
#include "eth_steps.h"

namespace {

// Roles from this value up go through options; role 2 itself is also the one whose VLAN awareness
// is cleared when the profile has no dynamic VLAN setting.
constexpr int kFirstOptionRole = 2;
constexpr int kStep = -2; // a failed platform call of this step

// Compares only the role with the snapshot: when the role already matches, nothing is written, and
// VLAN awareness is left as it is even if it is on.
int role_only(EthPortRun *run)
{
    XactInfo *xact = run->xact;
    const KvdHandle h = xact->kvd_handle;
    const char *ifname = run->ifname;
    const int role = run->desired->role;
    if (run->current->role == role)
        return 0;

    int st = kvd_eth1x_psetVLANAware(h, ifname, 0, 0);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] ifname:[%s]\n", st, kvd_strerror(st), ifname);
        return kStep;
    }
    // Marked right after the first write, so a later failing role write still leaves the
    // transaction marked as changed.
    xact->changed = 1;

    st = kvd_eth1x_setRole(h, ifname, role);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] ifname:[%s], role:[%d]\n", st, kvd_strerror(st),
                ifname, role);
        return kStep;
    }
    xact->changed = 1;
    return 0;
}

// Writes without comparing; each caller checks against the snapshot first, except the role 2 case,
// which has already checked cur->vlan_aware.
int set_vlan_aware(EthPortRun *run, int enable)
{
    const int st = kvd_eth1x_setVLANAware(run->xact->kvd_handle, run->ifname, enable);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] ifname:[%s], enable:[%d]\n", st, kvd_strerror(st),
                run->ifname, enable);
        return kStep;
    }
    run->xact->changed = 1;
    return 0;
}

int mac_bypass(EthPortRun *run)
{
    XactInfo *xact = run->xact;
    const KvdHandle h = xact->kvd_handle;
    const char *ifname = run->ifname;
    EthPortCfg *want = run->desired;

    // The desired value is recorded even when the live value already matches and nothing is
    // written.
    want->mac_bypass = run->profile->authenticator.mac_bypass;
    // Read now rather than from the snapshot.
    if (kvd_eth1x_isMacBypassEnabled(h, ifname) == want->mac_bypass)
        return 0;
    const int st = kvd_eth1x_setMacBypass(h, ifname, want->mac_bypass);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] ifname:[%s], enable:[%d]\n", st, kvd_strerror(st),
                ifname, want->mac_bypass);
        return kStep;
    }
    xact->changed = 1;
    return 0;
}

int guest_vid(EthPortRun *run)
{
    EthPortCfg *want = run->desired;
    want->guest_vid = run->profile->guest_vid;
    if (run->current->guest_vid == want->guest_vid)
        return 0;
    const int st = kvd_eth1x_setGuestVID(run->xact->kvd_handle, run->ifname, want->guest_vid);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] ifname:[%s], vid:[%d]\n", st, kvd_strerror(st),
                run->ifname, want->guest_vid);
        return kStep;
    }
    run->xact->changed = 1;
    return 0;
}

// The order is MAC bypass, profile id, VLAN awareness, guest VID, servers, RADIUS setup and then
// the role. The first failure returns before any later write.
int options(EthPortRun *run)
{
    XactInfo *xact = run->xact;
    const KvdHandle h = xact->kvd_handle;
    const char *ifname = run->ifname;
    const EthProfile *p = run->profile;
    const EthPortCfg *cur = run->current;
    EthPortCfg *want = run->desired;
    int st;

    // A failure inside mac_bypass is passed on as kStep, the same code mac_bypass itself returns.
    if (p->has_authenticator && p->authenticator.has_mac_bypass && mac_bypass(run) != 0)
        return kStep;

    // The port's 802.1X profile is the Ethernet profile itself.
    if (p->has_id) {
        want->profile_id = p->id;
        if (cur->profile_id != want->profile_id) {
            st = kvd_eth1x_psetProfileID(h, ifname, want->profile_id, 0);
            if (is_kvd_error(st, 0)) {
                ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] ifname:[%s], id:[%d]\n", st, kvd_strerror(st),
                        ifname, want->profile_id);
                return kStep;
            }
            xact->changed = 1;
        }
    }

    if (p->has_dvlan) {
        want->vlan_aware = p->dvlan;
        // For example, with dvlan 1 and a snapshot value of 0, awareness is switched on and
        // want->vlan_aware becomes 1, which lets the guest VID step below run.
        if (cur->vlan_aware != want->vlan_aware && set_vlan_aware(run, want->vlan_aware) != 0)
            return kStep;
    } else if (want->role == kFirstOptionRole && cur->vlan_aware != 0) {
        // Role 2 without a dynamic VLAN setting must not stay VLAN aware.
        want->vlan_aware = 0;
        if (set_vlan_aware(run, 0) != 0)
            return kStep;
    }

    // A guest VLAN means something only on a VLAN-aware port.
    if (want->vlan_aware > 0 && p->has_guest_vid && guest_vid(run) != 0)
        return kStep;

    // A failure status from server collection is returned unchanged, while a RADIUS setup failure
    // is reduced to -1.
    int rc = eth_collect_servers(run);
    if (rc != 0)
        return rc;
    rc = apcfg_eth_setup_eth_radius(xact, ifname, want);
    if (rc != 0) {
        ETH_LOG(error, OP_DRIVER, "%s:%d Failed to call apcfg_eth_setup_eth_radius.[%d]. %s\n", rc,
                ETH_ST(APCFG_ST_ETH));
        return -1;
    }

    // The role is compared with the snapshot read before this step, not with a fresh read.
    if (cur->role != want->role) {
        st = kvd_eth1x_setRole(h, ifname, want->role);
        if (is_kvd_error(st, 0)) {
            ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] ifname:[%s]\n", st, kvd_strerror(st), ifname);
            return kStep;
        }
        xact->changed = 1;
    }
    return 0;
}

} // namespace

int eth_dot1x_step(EthPortRun *run)
{
    const EthProfile *p = run->profile;
    if (!p->has_auth_role)
        return 0;
    run->desired->role = p->auth_role;
    // For example, auth_role 1 takes role_only, while auth_role 2 or higher takes options.
    if (run->desired->role < kFirstOptionRole)
        return role_only(run);
    return options(run);
}
