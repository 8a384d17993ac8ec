// The DNS cache is kept on for every Ethernet interface and the mesh
// interface. Failures are logged and end only the part they occur in; the
// port apply goes on regardless, and nothing here marks the transaction.
#include "eth_log.h"
#include "eth_steps.h"

namespace {

constexpr char kOp[] = "set_dnscache_key";
constexpr char kMeshIface[] = "meshu";

} // namespace

void set_dnscache_key(KvdHandle h)
{
    char name[KVD_IFNAME_LEN] = {};

    const int nports = kvd_eth_pgetNumPorts(h);
    for (int i = 0; i < nports; ++i) {
        int st = kvd_eth_getPort2Eth(i, name);
        if (st != 0) {
            ETH_LOG(error, kOp, "%s:%d Failed to call kvd_eth_getPort2Eth:%d %s. %s\n", st, kvd_strerror(st),
                    ETH_ST(APCFG_ST_DNSCACHE));
            break;
        }
        if (kvd_dnscache_isEnabled(h, name) != 0)
            continue;
        st = kvd_dnscache_psetEnable(h, name, 1);
        if (st != 0) {
            ETH_LOG(error, kOp, "%s:%d Failed to call kvd_dnscache_psetEnable(%s, %d) ret:%d %s. %s\n", name,
                    1, st, kvd_strerror(st), ETH_ST(APCFG_ST_DNSCACHE));
            break;
        }
    }

    if (kvd_meshd_isEnabled(h) == 0) {
        ETH_LOG(debug, kOp, "%s:%d mesh not enabled. %s\n", ETH_ST(APCFG_ST_ETH));
        return;
    }
    if (kvd_wlan_real_iface(h, kMeshIface, name, KVD_IFNAME_LEN) == 0) {
        ETH_LOG(error, kOp, "%s:%d Failed to call kvd_wlan_real_iface(). %s\n", ETH_ST(APCFG_ST_DNSCACHE));
        return;
    }
    if (kvd_dnscache_isEnabled(h, name) != 0) {
        ETH_LOG(debug, kOp, "%s:%d setting is the same. %s\n", ETH_ST(APCFG_ST_ETH));
        return;
    }
    const int st = kvd_dnscache_psetEnable(h, name, 1);
    if (st != 0) {
        ETH_LOG(error, kOp, "%s:%d Failed to call kvd_dnscache_psetEnable(%s, %d) ret:%d %s. %s\n", name, 1,
                st, kvd_strerror(st), ETH_ST(APCFG_ST_DNSCACHE));
        return;
    }
    ETH_LOG(debug, kOp, "%s:%d set mesh interface dns-cache key. %s\n", ETH_ST(APCFG_ST_ETH));
}
