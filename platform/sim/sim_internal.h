/*
 * Inside the simulated system manager: the function table, the session a
 * handle points to, and the one path every kvd_* entry takes (count, fault,
 * body, record).
 */
#ifndef KVD_SIM_INTERNAL_H
#define KVD_SIM_INTERNAL_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "copy_out.h"
#include "kvd_sim.h"

namespace kvdsim {

// Statuses of the simulated library.
inline constexpr int kBadIndex = -1;    // port index outside the ports
inline constexpr int kNoSuchThing = -2; // unknown name, bad handle, no bound instance
inline constexpr int kBadArgument = -3; // null pointer, buffer size below 1
inline constexpr int kInternal = -4;    // the simulator itself failed (out of memory)

// Every platform function, in the order of kvd.h.
enum class Fn : std::uint8_t {
    eth_pgetNumPorts,
    eth_getPort2Eth,
    if_isNameEth,
    eth_pgetPortState,
    eth_setPortState,
    if_pgetVlanConfig,
    if_setVlanConfig,
    if_pgetAttachedBridge,
    if_pgetVirtualAttachedBridge,
    if_setAttachedBridge,
    eth1x_isMacBypassEnabled,
    eth1x_isVLANAwareEnabled,
    eth1x_pgetRole,
    eth1x_pgetProfileID,
    eth1x_pgetGuestVID,
    eth1x_pgetNASIDType,
    eth1x_pgetNASIDDelimiter,
    eth1x_setRole,
    eth1x_setMacBypass,
    eth1x_setVLANAware,
    eth1x_setGuestVID,
    eth1x_setNASIDType,
    eth1x_setNASIDDelimiter,
    eth1x_psetProfileID,
    eth1x_psetVLANAware,
    eth1x_pgetNASID,
    eth1x_pgetEAPIdentity,
    eth1x_pgetEAPPassword,
    eth1x_setNASID,
    eth1x_psetEAPIdentity,
    eth1x_psetEAPPassword,
    eth1x_pgetAAA,
    eth1x_setAAA,
    bsp_getMACBase,
    lldpd_isEnabled,
    lldpd_setEnable,
    lldpd_pgetInterval,
    lldpd_setInterval,
    lldpd_pgetHoldtime,
    lldpd_setHoldtime,
    lldpd_pgetMgmt,
    lldpd_setMgmt,
    lldpd_psetIfname,
    lan_getWanDetectMode,
    dnscache_isEnabled,
    dnscache_psetEnable,
    meshd_isEnabled,
    wlan_real_iface,
    count_
};

inline constexpr std::size_t kFnCount = static_cast<std::size_t>(Fn::count_);

inline constexpr std::array<std::string_view, kFnCount> kFnNames = {
    "kvd_eth_pgetNumPorts",
    "kvd_eth_getPort2Eth",
    "kvd_if_isNameEth",
    "kvd_eth_pgetPortState",
    "kvd_eth_setPortState",
    "kvd_if_pgetVlanConfig",
    "kvd_if_setVlanConfig",
    "kvd_if_pgetAttachedBridge",
    "kvd_if_pgetVirtualAttachedBridge",
    "kvd_if_setAttachedBridge",
    "kvd_eth1x_isMacBypassEnabled",
    "kvd_eth1x_isVLANAwareEnabled",
    "kvd_eth1x_pgetRole",
    "kvd_eth1x_pgetProfileID",
    "kvd_eth1x_pgetGuestVID",
    "kvd_eth1x_pgetNASIDType",
    "kvd_eth1x_pgetNASIDDelimiter",
    "kvd_eth1x_setRole",
    "kvd_eth1x_setMacBypass",
    "kvd_eth1x_setVLANAware",
    "kvd_eth1x_setGuestVID",
    "kvd_eth1x_setNASIDType",
    "kvd_eth1x_setNASIDDelimiter",
    "kvd_eth1x_psetProfileID",
    "kvd_eth1x_psetVLANAware",
    "kvd_eth1x_pgetNASID",
    "kvd_eth1x_pgetEAPIdentity",
    "kvd_eth1x_pgetEAPPassword",
    "kvd_eth1x_setNASID",
    "kvd_eth1x_psetEAPIdentity",
    "kvd_eth1x_psetEAPPassword",
    "kvd_eth1x_pgetAAA",
    "kvd_eth1x_setAAA",
    "kvd_bsp_getMACBase",
    "kvd_lldpd_isEnabled",
    "kvd_lldpd_setEnable",
    "kvd_lldpd_pgetInterval",
    "kvd_lldpd_setInterval",
    "kvd_lldpd_pgetHoldtime",
    "kvd_lldpd_setHoldtime",
    "kvd_lldpd_pgetMgmt",
    "kvd_lldpd_setMgmt",
    "kvd_lldpd_psetIfname",
    "kvd_lan_getWanDetectMode",
    "kvd_dnscache_isEnabled",
    "kvd_dnscache_psetEnable",
    "kvd_meshd_isEnabled",
    "kvd_wlan_real_iface",
};

inline std::string_view fn_name(Fn fn) { return kFnNames[static_cast<std::size_t>(fn)]; }

} // namespace kvdsim

// What a KvdHandle points to: a tag that tells a live simulator's session
// from a stale or made-up pointer, and the simulator itself.
struct KvdSession {
    static constexpr std::uint64_t kLive = 0x6b76642d73696d31ULL;
    std::uint64_t tag = kLive;
    kvdsim::Simulator *sim = nullptr;
};

namespace kvdsim {

struct Simulator::Impl {
    explicit Impl(Simulator &s) : sim(s) { session.sim = &s; }

    // The simulator a handle names, or null for a null, misaligned or dead one.
    static Simulator *from(KvdHandle h)
    {
        if (h == nullptr || reinterpret_cast<std::uintptr_t>(h) % alignof(KvdSession) != 0)
            return nullptr;
        if (h->tag != KvdSession::kLive || h->sim == nullptr)
            return nullptr;
        return h->sim;
    }

    // Counts the call; true when an armed fault takes it over, with its value.
    bool begin(Fn fn, int *ret) { return sim.calls_.take_fault(fn_name(fn), ret); }

    void record(Fn fn, std::vector<Arg> &&args, int ret)
    {
        sim.calls_.record(Call{std::string(fn_name(fn)), std::move(args), ret});
    }

    Simulator &sim;
    KvdSession session;
};

// One platform call on a simulator: count it, let a fault take it over, else
// run the body on the state; record it when recording is on. The argument
// list is built only when recorded, so a call with recording off allocates
// nothing. Never throws.
template <class Args, class Body>
int run_call(Simulator &sim, Fn fn, Args &&args, Body &&body) noexcept
{
    int ret = kInternal;
    try {
        if (!sim.impl().begin(fn, &ret))
            ret = body(sim.state());
    } catch (...) {
        ret = kInternal;
    }
    if (sim.recording()) {
        try {
            sim.impl().record(fn, args(), ret);
        } catch (...) {
            // Out of memory: the call happened; only its record is lost.
        }
    }
    return ret;
}

// A call that names its simulator by handle; `refused` when none is named.
template <class Args, class Body>
int with_handle(KvdHandle h, Fn fn, int refused, Args &&args, Body &&body) noexcept
{
    Simulator *sim = Simulator::Impl::from(h);
    if (sim == nullptr)
        return refused;
    return run_call(*sim, fn, std::forward<Args>(args), std::forward<Body>(body));
}

// A call without a handle: the simulator bound to the calling thread.
template <class Args, class Body>
int with_thread(Fn fn, int refused, Args &&args, Body &&body) noexcept
{
    Simulator *sim = thread_simulator();
    if (sim == nullptr)
        return refused;
    return run_call(*sim, fn, std::forward<Args>(args), std::forward<Body>(body));
}

// ---- helpers for the bodies -------------------------------------------------

// An interface name as given: at most one name buffer long.
inline std::string_view ifname_view(const char *name)
{
    return std::string_view(name, strnlen(name, KVD_IFNAME_LEN));
}

inline Port *find_port(ApState &st, const char *ifname)
{
    if (ifname == nullptr)
        return nullptr;
    const std::string_view want = ifname_view(ifname);
    for (Port &p : st.ports)
        if (p.name == want)
            return &p;
    return nullptr;
}

inline Port *port_at(ApState &st, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= st.ports.size())
        return nullptr;
    return &st.ports[static_cast<std::size_t>(index)];
}

using platform_common::copy_out;

// Recorded form of an input text: a null pointer is recorded as 0.
inline Arg text_arg(const char *text) { return text == nullptr ? Arg::num(0) : Arg::str(text); }

inline Arg name_arg(const char *name) { return name == nullptr ? Arg::num(0) : Arg::str(ifname_view(name)); }

} // namespace kvdsim

#endif
