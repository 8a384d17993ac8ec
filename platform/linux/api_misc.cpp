// kvd.h: board, WAN detection, DNS cache, mesh, and the status helpers.
#include "api_session.h"

using namespace kvdlinux;
using namespace kvdlinux::api;

extern "C" {

KVD_EXPORT int is_kvd_error(int status, int flag)
{
    if (status == 0)
        return 0;
    // With the flag, "not set" is an answer, not a failure.
    if (flag != 0 && status == KVD_NOT_SET)
        return 0;
    return 1;
}

KVD_EXPORT const char *kvd_strerror(int status) { return status_text(status); }

KVD_EXPORT int kvd_bsp_getMACBase(char *buf, int size)
{
    return with_open_host(kNoSuchPort, [&](Host &host) {
        if (buf == nullptr || size < 1)
            return kBadArgument;
        copy_out(buf, size, host.base_mac());
        return kOk;
    });
}

KVD_EXPORT int kvd_lan_getWanDetectMode(KvdHandle h, int *mode)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        if (mode == nullptr)
            return kBadArgument;
        *mode = host.wan_detect_mode();
        return kOk;
    });
}

KVD_EXPORT int kvd_dnscache_isEnabled(KvdHandle h, const char *ifname)
{
    return with_host(h, 0, [&](Host &host) {
        const int i = host.port_index(ifname);
        return i < 0 ? 0 : host.dnscache(i);
    });
}

KVD_EXPORT int kvd_dnscache_psetEnable(KvdHandle h, const char *ifname, int enable)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        return noted(host, i, host.set_dnscache(i, enable));
    });
}

// No mesh on a Linux host.
KVD_EXPORT int kvd_meshd_isEnabled(KvdHandle h)
{
    return with_host(h, 0, [](Host &) { return 0; });
}

KVD_EXPORT int kvd_wlan_real_iface(KvdHandle /*h*/, const char * /*name*/, char * /*buf*/, int /*size*/)
{
    return 0;
}

} // extern "C"
