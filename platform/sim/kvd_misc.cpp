// Board, WAN detection, DNS cache and mesh.
#include "sim_internal.h"

using namespace kvdsim;

namespace {

// The mesh interface's real name as a lookup target; "" names nothing.
bool is_mesh_iface(const ApState &st, const char *ifname)
{
    // A null name never matches. An empty mesh interface name also never matches, so "" cannot
    // reach the mesh settings.
    return ifname != nullptr && !st.mesh.iface.empty() && st.mesh.iface == ifname_view(ifname);
}

} // namespace

extern "C" {

int kvd_bsp_getMACBase(char *buf, int size)
{
    // Has no handle and goes through with_thread. The base MAC is copied bounded by size.
    return with_thread(
        Fn::bsp_getMACBase, kNoSuchThing, [&] { return std::vector<Arg>{Arg::num(size)}; },
        [&](ApState &st) {
            if (buf == nullptr || size < 1)
                return kBadArgument;
            copy_out(buf, size, st.base_mac);
            return 0;
        });
}

int kvd_lan_getWanDetectMode(KvdHandle h, int *mode)
{
    return with_handle(
        h, Fn::lan_getWanDetectMode, kNoSuchThing, [] { return std::vector<Arg>{}; },
        [&](ApState &st) {
            if (mode == nullptr)
                return kBadArgument;
            // When unset, KVD_NOT_SET is returned and *mode is left unchanged.
            if (!st.wan_detect_mode)
                return KVD_NOT_SET;
            *mode = *st.wan_detect_mode;
            return 0;
        });
}

int kvd_dnscache_isEnabled(KvdHandle h, const char *ifname)
{
    return with_handle(
        h, Fn::dnscache_isEnabled, 0, [&] { return std::vector<Arg>{name_arg(ifname)}; },
        [&](ApState &st) {
            // Ports are looked up first, then the mesh interface. Any other name reads 0.
            if (const Port *p = find_port(st, ifname))
                return p->dnscache;
            return is_mesh_iface(st, ifname) ? st.mesh.dnscache : 0;
        });
}

int kvd_dnscache_psetEnable(KvdHandle h, const char *ifname, int enable)
{
    return with_handle(
        h, Fn::dnscache_psetEnable, kNoSuchThing,
        [&] {
            return std::vector<Arg>{name_arg(ifname), Arg::num(enable)};
        },
        [&](ApState &st) {
            // A port wins when it has the same name as the mesh interface.
            if (Port *p = find_port(st, ifname)) {
                p->dnscache = enable;
                return 0;
            }
            if (!is_mesh_iface(st, ifname))
                return kNoSuchThing;
            st.mesh.dnscache = enable;
            return 0;
        });
}

int kvd_meshd_isEnabled(KvdHandle h)
{
    return with_handle(
        h, Fn::meshd_isEnabled, 0, [] { return std::vector<Arg>{}; },
        [](ApState &st) { return st.mesh.enabled; });
}

int kvd_wlan_real_iface(KvdHandle h, const char *name, char *buf, int size)
{
    return with_handle(
        h, Fn::wlan_real_iface, 0,
        [&] {
            return std::vector<Arg>{name_arg(name), Arg::num(size)};
        },
        [&](ApState &st) {
            // Only the name "meshu" resolves, and only while a mesh interface name is set. It
            // returns 1 after copying and 0 in every other case, including a bad buffer.
            if (name == nullptr || ifname_view(name) != "meshu" || st.mesh.iface.empty())
                return 0;
            if (buf == nullptr || size < 1)
                return 0;
            copy_out(buf, size, st.mesh.iface);
            return 1;
        });
}

} // extern "C"
