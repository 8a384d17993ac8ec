// kvd.h: LLDP, held in the store and run by lldpd at commit.
#include "api_session.h"

using namespace kvdlinux;
using namespace kvdlinux::api;

namespace {

// A setting that may be unset: KVD_NOT_SET and nothing written then.
int get_opt(KvdHandle h, int *out, std::optional<int> Lldp::*field)
{
    // kNoSuchPort is passed as with_host's fallback even though no port is named. An unset value
    // returns KVD_NOT_SET and leaves *out untouched.
    return with_host(h, kNoSuchPort, [&](Host &host) {
        if (out == nullptr)
            return kBadArgument;
        const std::optional<int> &v = host.store().lldp.*field;
        if (!v)
            return KVD_NOT_SET;
        *out = *v;
        return kOk;
    });
}

} // namespace

extern "C" {

KVD_EXPORT int kvd_lldpd_isEnabled(KvdHandle h)
{
    // This reads one host-wide flag; 0 is with_host's fallback.
    return with_host(h, 0, [](Host &host) { return host.lldp_enabled(); });
}

KVD_EXPORT int kvd_lldpd_setEnable(KvdHandle h, int enable)
{
    // The value is handed to Host unchecked; any check and the status come from set_lldp_enabled.
    return with_host(h, kNoSuchPort, [&](Host &host) { return host.set_lldp_enabled(enable); });
}

KVD_EXPORT int kvd_lldpd_pgetInterval(KvdHandle h, int *interval)
{
    return get_opt(h, interval, &Lldp::interval);
}

KVD_EXPORT int kvd_lldpd_setInterval(KvdHandle h, int interval)
{
    return with_host(h, kNoSuchPort, [&](Host &host) { return host.set_lldp_interval(interval); });
}

KVD_EXPORT int kvd_lldpd_pgetHoldtime(KvdHandle h, int *holdtime)
{
    return get_opt(h, holdtime, &Lldp::holdtime);
}

KVD_EXPORT int kvd_lldpd_setHoldtime(KvdHandle h, int holdtime)
{
    return with_host(h, kNoSuchPort, [&](Host &host) { return host.set_lldp_holdtime(holdtime); });
}

KVD_EXPORT int kvd_lldpd_pgetMgmt(KvdHandle h, int *mgmt) { return get_opt(h, mgmt, &Lldp::mgmt); }

KVD_EXPORT int kvd_lldpd_setMgmt(KvdHandle h, int mgmt)
{
    return with_host(h, kNoSuchPort, [&](Host &host) { return host.set_lldp_mgmt(mgmt); });
}

// The extra argument is ignored. The per-port status is noted against the port's index.
KVD_EXPORT int kvd_lldpd_psetIfname(KvdHandle h, int enable, const char *ifname, int /*extra*/)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        return noted(host, i, host.set_port_lldp(i, enable));
    });
}

// This returns the stored per-port value itself, or kNoSuchPort for a name that matches no port.
KVD_EXPORT int kvd_linux_lldp_port_enabled(KvdHandle h, const char *ifname)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        return host.store().ports[static_cast<std::size_t>(i)].lldp;
    });
}

} // extern "C"
