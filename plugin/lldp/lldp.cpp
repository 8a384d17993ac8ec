// LLDP: the global service settings after the port loop, and the per-port
// switch inside it. Turning LLDP or its management flag off because the
// configuration lacks them is done every time and does not mark the
// transaction as changed.
#include "eth_log.h"
#include "eth_steps.h"

namespace {

// Operation name in the global settings' log lines; the per-port step logs under OP_DRIVER.
constexpr char kOp[] = "apcfg_set_lldp";

// Interval and hold time are read, compared and written alike; each keeps
// its own log lines.
int sync_interval(XactInfo *xact, int want)
{
    // Reads first and writes only on a difference, so an unchanged interval leaves xact->changed
    // alone; any failure returns -2.
    int cur = -1;
    int rc = kvd_lldpd_pgetInterval(xact->kvd_handle, &cur);
    if (is_kvd_error(rc, 1)) {
        ETH_LOG(error, kOp, "%s:%d ret:[%d]/[%s] Call kvd_lldpd_pgetInterval error.\n", rc, kvd_strerror(rc));
        return -2;
    }
    if (cur == want)
        return 0;
    rc = kvd_lldpd_setInterval(xact->kvd_handle, want);
    if (is_kvd_error(rc, 0)) {
        ETH_LOG(error, kOp, "%s:%d ret:[%d]/[%s] lldp ad interval:[%d]\n", rc, kvd_strerror(rc), want);
        return -2;
    }
    xact->changed = 1;
    return 0;
}

int sync_holdtime(XactInfo *xact, int want)
{
    int cur = -1;
    int rc = kvd_lldpd_pgetHoldtime(xact->kvd_handle, &cur);
    if (is_kvd_error(rc, 1)) {
        ETH_LOG(error, kOp, "%s:%d ret:[%d]/[%s] Call kvd_lldpd_pgetHoldtime error.\n", rc, kvd_strerror(rc));
        return -2;
    }
    if (cur == want)
        return 0;
    rc = kvd_lldpd_setHoldtime(xact->kvd_handle, want);
    if (is_kvd_error(rc, 0)) {
        ETH_LOG(error, kOp, "%s:%d ret:[%d]/[%s] lldp hold time:[%d]\n", rc, kvd_strerror(rc), want);
        return -2;
    }
    xact->changed = 1;
    return 0;
}

} // namespace

// Applies enable first, then, only while enabling, interval, hold time and management; the first
// failure returns -2 with earlier writes kept on the platform.
int apcfg_set_lldp(XactInfo *xact, const LldpSettings *lldp)
{
    KvdHandle h = xact->kvd_handle;
    int rc;

    // An absent enable writes 0 unconditionally and returns before interval, hold time and
    // management are looked at.
    if (!lldp->has_enable) {
        rc = kvd_lldpd_setEnable(h, 0);
        if (is_kvd_error(rc, 0)) {
            ETH_LOG(error, kOp, "%s:%d ret:[%d]/[%s] disable\n", rc, kvd_strerror(rc));
            return -2;
        }
        return 0;
    }

    const int enable = lldp->enable;
    // The service's state is compared with the configured value as is: a configured enable of 1
    // writes only when isEnabled returns anything but 1.
    if (kvd_lldpd_isEnabled(h) != enable) {
        rc = kvd_lldpd_setEnable(h, enable);
        if (is_kvd_error(rc, 0)) {
            ETH_LOG(error, kOp, "%s:%d ret:[%d]/[%s] enable:[%d]\n", rc, kvd_strerror(rc), enable);
            return -2;
        }
        xact->changed = 1;
    }
    // With LLDP off, interval, hold time and management stay as they were.
    if (!enable)
        return 0;

    if (lldp->has_interval) {
        rc = sync_interval(xact, lldp->interval);
        if (rc != 0)
            return rc;
    }
    if (lldp->has_holdtime) {
        rc = sync_holdtime(xact, lldp->holdtime);
        if (rc != 0)
            return rc;
    }

    // Management without a value is written off and ends the call with 0, as enable does above.
    if (!lldp->has_mgmt) {
        rc = kvd_lldpd_setMgmt(h, 0);
        if (is_kvd_error(rc, 0)) {
            ETH_LOG(error, kOp, "%s:%d ret:[%d]/[%s] disable\n", rc, kvd_strerror(rc));
            return -2;
        }
        return 0;
    }

    const int mgmt = lldp->mgmt;
    int cur = -1;
    rc = kvd_lldpd_pgetMgmt(h, &cur);
    if (is_kvd_error(rc, 1)) {
        ETH_LOG(error, kOp, "%s:%d ret:[%d]/[%s] Call kvd_lldpd_pgetMgmt error.\n", rc, kvd_strerror(rc));
        return -2;
    }
    // Management is written only when it differs from the platform's, marking the transaction
    // changed.
    if (cur == mgmt)
        return 0;
    rc = kvd_lldpd_setMgmt(h, mgmt);
    if (is_kvd_error(rc, 0)) {
        ETH_LOG(error, kOp, "%s:%d ret:[%d]/[%s] enable:[%d]\n", rc, kvd_strerror(rc), mgmt);
        return -2;
    }
    xact->changed = 1;
    return 0;
}

// Acts only when the configuration holds an LLDP enable value that differs from the service's
// current state; it then sets that value on this port alone and marks the transaction changed.
int eth_lldp_port_step(EthPortRun *run)
{
    const ConfigRoot *root = run->cfg_root;
    XactInfo *xact = run->xact;

    // A missing LLDP block or enable value leaves the port untouched.
    if (!root->has_lldp || !root->lldp.has_enable)
        return 0;
    const int enable = root->lldp.enable;
    if (kvd_lldpd_isEnabled(xact->kvd_handle) == enable)
        return 0;

    const int rc = kvd_lldpd_psetIfname(xact->kvd_handle, enable, run->ifname, 0);
    if (is_kvd_error(rc, 0)) {
        ETH_LOG(error, OP_DRIVER, "%s:%d ret:[%d]/[%s] ifname: [%s], value:[%d]\n", rc, kvd_strerror(rc),
                run->ifname, enable);
        return -2;
    }
    xact->changed = 1;
    return 0;
}
