// Every function of kvd.h, defined by the tool: record, fault, forward.
// The executable is built with its symbols exported, and it comes first in
// the global lookup scope, so a plug-in loaded later binds here and not to
// the libkvd.so it names.
#include "kvd_dispatch.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

// Every kvd_* defined below is given C linkage and default visibility, so plug-ins can bind to it
// by its plain name.
#define ETHCFG_EXPORT extern "C" __attribute__((visibility("default")))

namespace ethcfg {

namespace {

// The innermost DispatchRun of this thread, or null. Runs form a stack through prev_, and calls on
// other threads never see this thread's run.
thread_local DispatchRun *current = nullptr;

} // namespace

// Each run must be destroyed before the run that was current at its construction. The destructor
// restores prev_, so destroying runs out of order would leave current pointing at a destroyed run.
DispatchRun::DispatchRun(const KvdApi &api, KvdHandle handle, const std::vector<kvdsim::Fault> &faults)
    : api_(api), handle_(handle), prev_(current)
{
    // The faults are loaded before the run becomes current, so no kvd_* call sees a run without
    // its faults.
    for (const auto &f : faults)
        calls_.add_fault(f);
    current = this;
}

DispatchRun::~DispatchRun() { current = prev_; }

namespace {

using kvdsim::Arg;
using Args = std::vector<Arg>;

// Statuses of calls that no backend can serve (no simulator loaded).
constexpr int kNoBackend = -2;

// Who serves a call that is not recorded; null when nobody can.
const KvdApi *unrecorded_backend() noexcept
{
    // Inside a run, calls that are not recorded still go to the run's backend, which can be the
    // Linux library and not the simulator.
    if (current != nullptr)
        return &current->api();
    // simulator_api throws when no simulator is loaded. The callers are noexcept, so an escaping
    // exception would terminate the process; here it becomes null instead. Because the cached
    // table stays unset after a throw, each call without a simulator repeats the lookup.
    try {
        return &simulator_api();
    } catch (...) {
        return nullptr;
    }
}

// One call into kvd_*. `ours`: it belongs to the current run (its handle,
// or one of the calls without a handle). `refused`: what it returns when
// no backend can serve it.
template <class MakeArgs, class Forward>
int dispatch(const char *fn, bool ours, int refused, MakeArgs &&args, Forward &&fwd) noexcept
{
    // No run, or another handle: the call is forwarded as it is, with no record and no fault. If
    // no backend exists, the caller's refused value is returned, kNoBackend for status calls and 0
    // for yes/no queries.
    DispatchRun *run = current;
    if (run == nullptr || !ours) {
        const KvdApi *api = unrecorded_backend();
        return api != nullptr ? fwd(*api) : refused;
    }
    int ret = 0;
    bool faulted = false;
    // take_fault decides whether this call is replaced and sets ret to the replacement status. If
    // it throws, the call is treated as having no fault.
    try {
        faulted = run->take_fault(fn, &ret);
    } catch (...) {
    }
    // A faulted call never reaches the backend, so output arguments are left as the caller passed
    // them.
    if (!faulted)
        ret = fwd(run->api());
    // The record is made after the call, so it holds the status actually returned. Arguments are
    // built only here, through the lambda, so calls outside a run do no allocation. For example,
    // kvd_eth_setPortState(h, 2, 1) in a run records the name, [2, 1] and the status. The handle
    // is not part of the record.
    try {
        run->record(kvdsim::Call{fn, args(), ret});
    } catch (...) {
        // Out of memory: the call happened; only its record is lost.
    }
    return ret;
}

template <class MakeArgs, class Forward>
int with_handle(KvdHandle h, const char *fn, int refused, MakeArgs &&args, Forward &&fwd) noexcept
{
    // A call is the run's only when its handle equals the run's handle. A call with any other
    // handle is forwarded unrecorded, even while a run is active.
    const bool ours = current != nullptr && h == current->handle();
    return dispatch(fn, ours, refused, std::forward<MakeArgs>(args), std::forward<Forward>(fwd));
}

template <class MakeArgs, class Forward>
int without_handle(const char *fn, int refused, MakeArgs &&args, Forward &&fwd) noexcept
{
    // Calls that take no handle count as the run's whenever a run is current.
    return dispatch(fn, true, refused, std::forward<MakeArgs>(args), std::forward<Forward>(fwd));
}

// ---- recorded forms of the arguments, as the simulator records them --------

// An interface name: at most one name buffer long; a null pointer as 0.
Arg name_arg(const char *name)
{
    // strnlen limits the read to KVD_IFNAME_LEN bytes, so a buffer with no terminator is not read
    // past. A longer name is recorded as its first KVD_IFNAME_LEN bytes.
    return name == nullptr ? Arg::num(0) : Arg::str(std::string_view(name, strnlen(name, KVD_IFNAME_LEN)));
}

// An input text; a null pointer as 0.
Arg text_arg(const char *text) { return text == nullptr ? Arg::num(0) : Arg::str(text); }

// Reads exactly KVD_AAA_SERVERS rows of Len bytes each, and cuts each row at its first NUL or at
// Len bytes. texts must point at that many rows.
template <std::size_t Len>
Arg text_list(const char (*texts)[Len])
{
    Args v;
    v.reserve(KVD_AAA_SERVERS);
    for (int i = 0; i < KVD_AAA_SERVERS; ++i)
        v.push_back(Arg::str(std::string_view(texts[i], strnlen(texts[i], Len))));
    return Arg::of(std::move(v));
}

// Reads exactly KVD_AAA_SERVERS ints, in order, from numbers.
Arg number_list(const int *numbers)
{
    Args v;
    v.reserve(KVD_AAA_SERVERS);
    for (int i = 0; i < KVD_AAA_SERVERS; ++i)
        v.push_back(Arg::num(numbers[i]));
    return Arg::of(std::move(v));
}

} // namespace

} // namespace ethcfg

using namespace ethcfg;

// ---- ports, interfaces, VLAN tuple, bridges --------------------------------

ETHCFG_EXPORT int kvd_eth_pgetNumPorts(KvdHandle h)
{
    // Getters record only their inputs. Output pointers such as state are written by the backend
    // and are not recorded.
    return with_handle(
        h, "kvd_eth_pgetNumPorts", kNoBackend, [] { return Args{}; },
        [&](const KvdApi &a) { return a.eth_pgetNumPorts(h); });
}

ETHCFG_EXPORT int kvd_eth_getPort2Eth(int port, char *name)
{
    return without_handle(
        "kvd_eth_getPort2Eth", kNoBackend, [&] { return Args{Arg::num(port)}; },
        [&](const KvdApi &a) { return a.eth_getPort2Eth(port, name); });
}

ETHCFG_EXPORT int kvd_if_isNameEth(const char *name)
{
    // Refused as 0, so without a backend the query reads as "not an Ethernet name" and not as an
    // error status.
    return without_handle(
        "kvd_if_isNameEth", 0, [&] { return Args{name_arg(name)}; },
        [&](const KvdApi &a) { return a.if_isNameEth(name); });
}

ETHCFG_EXPORT int kvd_eth_pgetPortState(KvdHandle h, int port, int *state)
{
    return with_handle(
        h, "kvd_eth_pgetPortState", kNoBackend, [&] { return Args{Arg::num(port)}; },
        [&](const KvdApi &a) { return a.eth_pgetPortState(h, port, state); });
}

ETHCFG_EXPORT int kvd_eth_setPortState(KvdHandle h, int port, int state)
{
    return with_handle(
        h, "kvd_eth_setPortState", kNoBackend,
        [&] {
            return Args{Arg::num(port), Arg::num(state)};
        },
        [&](const KvdApi &a) { return a.eth_setPortState(h, port, state); });
}

// Only the name and buffer size are recorded. members is an output buffer, and its contents are
// left to the backend.
ETHCFG_EXPORT int kvd_if_pgetVlanConfig(KvdHandle h, const char *ifname, int *bridge, int *type,
                                        int *untag_id, char *members, int size)
{
    return with_handle(
        h, "kvd_if_pgetVlanConfig", kNoBackend,
        [&] {
            return Args{name_arg(ifname), Arg::num(size)};
        },
        [&](const KvdApi &a) {
            return a.if_pgetVlanConfig(h, ifname, bridge, type, untag_id, members, size);
        });
}

ETHCFG_EXPORT int kvd_if_setVlanConfig(KvdHandle h, const char *ifname, int bridge, int type, int untag_id,
                                       const char *members)
{
    return with_handle(
        h, "kvd_if_setVlanConfig", kNoBackend,
        [&] {
            // members is recorded as text, and a null pointer is recorded as 0.
            return Args{name_arg(ifname), Arg::num(bridge), Arg::num(type), Arg::num(untag_id),
                        text_arg(members)};
        },
        [&](const KvdApi &a) { return a.if_setVlanConfig(h, ifname, bridge, type, untag_id, members); });
}

ETHCFG_EXPORT int kvd_if_pgetAttachedBridge(KvdHandle h, const char *ifname, int *bridge)
{
    return with_handle(
        h, "kvd_if_pgetAttachedBridge", kNoBackend, [&] { return Args{name_arg(ifname)}; },
        [&](const KvdApi &a) { return a.if_pgetAttachedBridge(h, ifname, bridge); });
}

ETHCFG_EXPORT int kvd_if_pgetVirtualAttachedBridge(KvdHandle h, const char *ifname, int *bridge)
{
    return with_handle(
        h, "kvd_if_pgetVirtualAttachedBridge", kNoBackend, [&] { return Args{name_arg(ifname)}; },
        [&](const KvdApi &a) { return a.if_pgetVirtualAttachedBridge(h, ifname, bridge); });
}

ETHCFG_EXPORT int kvd_if_setAttachedBridge(KvdHandle h, const char *ifname, int bridge)
{
    return with_handle(
        h, "kvd_if_setAttachedBridge", kNoBackend,
        [&] {
            return Args{name_arg(ifname), Arg::num(bridge)};
        },
        [&](const KvdApi &a) { return a.if_setAttachedBridge(h, ifname, bridge); });
}

// ---- 802.1X -------------------------------------------------------------------

namespace {

using IfIs = int (*)(KvdHandle, const char *);
using IfGet = int (*)(KvdHandle, const char *, int *);
using IfSet = int (*)(KvdHandle, const char *, int);
using IfPset = int (*)(KvdHandle, const char *, int, int);
using IfTextGet = int (*)(KvdHandle, const char *, char *, int);
using IfTextSet = int (*)(KvdHandle, const char *, const char *);

// These helpers each serve one shape of signature. slot picks the KvdApi entry, so the same code
// forwards to whichever backend table is in use. fn is both the recorded name and the name faults
// are matched against.
int if_is(KvdHandle h, const char *fn, IfIs KvdApi::*slot, const char *ifname)
{
    // Yes/no queries are refused as 0, like kvd_if_isNameEth.
    return with_handle(
        h, fn, 0, [&] { return Args{name_arg(ifname)}; },
        [&](const KvdApi &a) { return (a.*slot)(h, ifname); });
}

int if_get(KvdHandle h, const char *fn, IfGet KvdApi::*slot, const char *ifname, int *out)
{
    return with_handle(
        h, fn, kNoBackend, [&] { return Args{name_arg(ifname)}; },
        [&](const KvdApi &a) { return (a.*slot)(h, ifname, out); });
}

int if_set(KvdHandle h, const char *fn, IfSet KvdApi::*slot, const char *ifname, int value)
{
    return with_handle(
        h, fn, kNoBackend,
        [&] {
            return Args{name_arg(ifname), Arg::num(value)};
        },
        [&](const KvdApi &a) { return (a.*slot)(h, ifname, value); });
}

// The third recorded argument is extra, kept as passed.
int if_pset(KvdHandle h, const char *fn, IfPset KvdApi::*slot, const char *ifname, int value, int extra)
{
    return with_handle(
        h, fn, kNoBackend,
        [&] {
            return Args{name_arg(ifname), Arg::num(value), Arg::num(extra)};
        },
        [&](const KvdApi &a) { return (a.*slot)(h, ifname, value, extra); });
}

// Records the name and size only, so a value read back, such as an EAP password, does not appear
// in the record.
int if_text_get(KvdHandle h, const char *fn, IfTextGet KvdApi::*slot, const char *ifname, char *buf, int size)
{
    return with_handle(
        h, fn, kNoBackend,
        [&] {
            return Args{name_arg(ifname), Arg::num(size)};
        },
        [&](const KvdApi &a) { return (a.*slot)(h, ifname, buf, size); });
}

// The text is recorded in full through text_arg, with no length limit.
int if_text_set(KvdHandle h, const char *fn, IfTextSet KvdApi::*slot, const char *ifname, const char *text)
{
    return with_handle(
        h, fn, kNoBackend,
        [&] {
            return Args{name_arg(ifname), text_arg(text)};
        },
        [&](const KvdApi &a) { return (a.*slot)(h, ifname, text); });
}

} // namespace

ETHCFG_EXPORT int kvd_eth1x_isMacBypassEnabled(KvdHandle h, const char *ifname)
{
    return if_is(h, "kvd_eth1x_isMacBypassEnabled", &KvdApi::eth1x_isMacBypassEnabled, ifname);
}

ETHCFG_EXPORT int kvd_eth1x_isVLANAwareEnabled(KvdHandle h, const char *ifname)
{
    return if_is(h, "kvd_eth1x_isVLANAwareEnabled", &KvdApi::eth1x_isVLANAwareEnabled, ifname);
}

ETHCFG_EXPORT int kvd_eth1x_pgetRole(KvdHandle h, const char *ifname, int *role)
{
    return if_get(h, "kvd_eth1x_pgetRole", &KvdApi::eth1x_pgetRole, ifname, role);
}

ETHCFG_EXPORT int kvd_eth1x_pgetProfileID(KvdHandle h, const char *ifname, int *id)
{
    return if_get(h, "kvd_eth1x_pgetProfileID", &KvdApi::eth1x_pgetProfileID, ifname, id);
}

ETHCFG_EXPORT int kvd_eth1x_pgetGuestVID(KvdHandle h, const char *ifname, int *vid)
{
    return if_get(h, "kvd_eth1x_pgetGuestVID", &KvdApi::eth1x_pgetGuestVID, ifname, vid);
}

ETHCFG_EXPORT int kvd_eth1x_pgetNASIDType(KvdHandle h, const char *ifname, int *type)
{
    return if_get(h, "kvd_eth1x_pgetNASIDType", &KvdApi::eth1x_pgetNASIDType, ifname, type);
}

ETHCFG_EXPORT int kvd_eth1x_pgetNASIDDelimiter(KvdHandle h, const char *ifname, int *delimiter)
{
    return if_get(h, "kvd_eth1x_pgetNASIDDelimiter", &KvdApi::eth1x_pgetNASIDDelimiter, ifname, delimiter);
}

ETHCFG_EXPORT int kvd_eth1x_setRole(KvdHandle h, const char *ifname, int role)
{
    return if_set(h, "kvd_eth1x_setRole", &KvdApi::eth1x_setRole, ifname, role);
}

ETHCFG_EXPORT int kvd_eth1x_setMacBypass(KvdHandle h, const char *ifname, int enable)
{
    return if_set(h, "kvd_eth1x_setMacBypass", &KvdApi::eth1x_setMacBypass, ifname, enable);
}

ETHCFG_EXPORT int kvd_eth1x_setVLANAware(KvdHandle h, const char *ifname, int enable)
{
    return if_set(h, "kvd_eth1x_setVLANAware", &KvdApi::eth1x_setVLANAware, ifname, enable);
}

ETHCFG_EXPORT int kvd_eth1x_setGuestVID(KvdHandle h, const char *ifname, int vid)
{
    return if_set(h, "kvd_eth1x_setGuestVID", &KvdApi::eth1x_setGuestVID, ifname, vid);
}

ETHCFG_EXPORT int kvd_eth1x_setNASIDType(KvdHandle h, const char *ifname, int type)
{
    return if_set(h, "kvd_eth1x_setNASIDType", &KvdApi::eth1x_setNASIDType, ifname, type);
}

ETHCFG_EXPORT int kvd_eth1x_setNASIDDelimiter(KvdHandle h, const char *ifname, int delimiter)
{
    return if_set(h, "kvd_eth1x_setNASIDDelimiter", &KvdApi::eth1x_setNASIDDelimiter, ifname, delimiter);
}

ETHCFG_EXPORT int kvd_eth1x_psetProfileID(KvdHandle h, const char *ifname, int id, int extra)
{
    return if_pset(h, "kvd_eth1x_psetProfileID", &KvdApi::eth1x_psetProfileID, ifname, id, extra);
}

ETHCFG_EXPORT int kvd_eth1x_psetVLANAware(KvdHandle h, const char *ifname, int enable, int extra)
{
    return if_pset(h, "kvd_eth1x_psetVLANAware", &KvdApi::eth1x_psetVLANAware, ifname, enable, extra);
}

ETHCFG_EXPORT int kvd_eth1x_pgetNASID(KvdHandle h, const char *ifname, char *buf, int size)
{
    return if_text_get(h, "kvd_eth1x_pgetNASID", &KvdApi::eth1x_pgetNASID, ifname, buf, size);
}

ETHCFG_EXPORT int kvd_eth1x_pgetEAPIdentity(KvdHandle h, const char *ifname, char *buf, int size)
{
    return if_text_get(h, "kvd_eth1x_pgetEAPIdentity", &KvdApi::eth1x_pgetEAPIdentity, ifname, buf, size);
}

ETHCFG_EXPORT int kvd_eth1x_pgetEAPPassword(KvdHandle h, const char *ifname, char *buf, int size)
{
    return if_text_get(h, "kvd_eth1x_pgetEAPPassword", &KvdApi::eth1x_pgetEAPPassword, ifname, buf, size);
}

ETHCFG_EXPORT int kvd_eth1x_setNASID(KvdHandle h, const char *ifname, const char *text)
{
    return if_text_set(h, "kvd_eth1x_setNASID", &KvdApi::eth1x_setNASID, ifname, text);
}

ETHCFG_EXPORT int kvd_eth1x_psetEAPIdentity(KvdHandle h, const char *ifname, const char *text)
{
    return if_text_set(h, "kvd_eth1x_psetEAPIdentity", &KvdApi::eth1x_psetEAPIdentity, ifname, text);
}

ETHCFG_EXPORT int kvd_eth1x_psetEAPPassword(KvdHandle h, const char *ifname, const char *text)
{
    return if_text_set(h, "kvd_eth1x_psetEAPPassword", &KvdApi::eth1x_psetEAPPassword, ifname, text);
}

ETHCFG_EXPORT int
kvd_eth1x_pgetAAA(KvdHandle h, const char *ifname, char auth_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                  int auth_port[KVD_AAA_SERVERS], char auth_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN],
                  char acct_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN], int acct_port[KVD_AAA_SERVERS],
                  char acct_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN])
{
    // All six arrays are outputs here, so only the interface name is recorded.
    return with_handle(
        h, "kvd_eth1x_pgetAAA", kNoBackend, [&] { return Args{name_arg(ifname)}; },
        [&](const KvdApi &a) {
            return a.eth1x_pgetAAA(h, ifname, auth_addr, auth_port, auth_secret, acct_addr, acct_port,
                                   acct_secret);
        });
}

ETHCFG_EXPORT int kvd_eth1x_setAAA(KvdHandle h, const char *ifname,
                                   const char auth_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                                   const int auth_port[KVD_AAA_SERVERS],
                                   const char auth_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN],
                                   const char acct_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                                   const int acct_port[KVD_AAA_SERVERS],
                                   const char acct_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN])
{
    // With an array missing only the name is recorded.
    const bool complete = auth_addr != nullptr && auth_port != nullptr && auth_secret != nullptr &&
                          acct_addr != nullptr && acct_port != nullptr && acct_secret != nullptr;
    // The arrays reach the backend unchanged whether or not they are complete. The check only
    // keeps the record builder from reading through a null pointer. For example, with auth_port
    // null the record is just [name].
    return with_handle(
        h, "kvd_eth1x_setAAA", kNoBackend,
        [&] {
            if (!complete)
                return Args{name_arg(ifname)};
            // The recorded order matches the parameter order: addresses, ports and secrets for
            // authentication, then for accounting.
            return Args{name_arg(ifname),       text_list(auth_addr), number_list(auth_port),
                        text_list(auth_secret), text_list(acct_addr), number_list(acct_port),
                        text_list(acct_secret)};
        },
        [&](const KvdApi &a) {
            return a.eth1x_setAAA(h, ifname, auth_addr, auth_port, auth_secret, acct_addr, acct_port,
                                  acct_secret);
        });
}

// ---- board, LLDP, WAN detection, DNS cache, mesh -----------------------------

ETHCFG_EXPORT int kvd_bsp_getMACBase(char *buf, int size)
{
    // This call takes no handle, so inside a run it is always recorded. Only the size is kept,
    // because buf receives the result.
    return without_handle(
        "kvd_bsp_getMACBase", kNoBackend, [&] { return Args{Arg::num(size)}; },
        [&](const KvdApi &a) { return a.bsp_getMACBase(buf, size); });
}

namespace {

// Calls with a handle and no interface. Yes/no queries are refused as 0; getters and setters are
// refused as kNoBackend.
int global_is(KvdHandle h, const char *fn, int (*KvdApi::*slot)(KvdHandle))
{
    return with_handle(
        h, fn, 0, [] { return Args{}; }, [&](const KvdApi &a) { return (a.*slot)(h); });
}

int global_get(KvdHandle h, const char *fn, int (*KvdApi::*slot)(KvdHandle, int *), int *out)
{
    return with_handle(
        h, fn, kNoBackend, [] { return Args{}; }, [&](const KvdApi &a) { return (a.*slot)(h, out); });
}

int global_set(KvdHandle h, const char *fn, int (*KvdApi::*slot)(KvdHandle, int), int value)
{
    return with_handle(
        h, fn, kNoBackend, [&] { return Args{Arg::num(value)}; },
        [&](const KvdApi &a) { return (a.*slot)(h, value); });
}

} // namespace

ETHCFG_EXPORT int kvd_lldpd_isEnabled(KvdHandle h)
{
    return global_is(h, "kvd_lldpd_isEnabled", &KvdApi::lldpd_isEnabled);
}

ETHCFG_EXPORT int kvd_lldpd_setEnable(KvdHandle h, int enable)
{
    return global_set(h, "kvd_lldpd_setEnable", &KvdApi::lldpd_setEnable, enable);
}

ETHCFG_EXPORT int kvd_lldpd_pgetInterval(KvdHandle h, int *interval)
{
    return global_get(h, "kvd_lldpd_pgetInterval", &KvdApi::lldpd_pgetInterval, interval);
}

ETHCFG_EXPORT int kvd_lldpd_setInterval(KvdHandle h, int interval)
{
    return global_set(h, "kvd_lldpd_setInterval", &KvdApi::lldpd_setInterval, interval);
}

ETHCFG_EXPORT int kvd_lldpd_pgetHoldtime(KvdHandle h, int *holdtime)
{
    return global_get(h, "kvd_lldpd_pgetHoldtime", &KvdApi::lldpd_pgetHoldtime, holdtime);
}

ETHCFG_EXPORT int kvd_lldpd_setHoldtime(KvdHandle h, int holdtime)
{
    return global_set(h, "kvd_lldpd_setHoldtime", &KvdApi::lldpd_setHoldtime, holdtime);
}

ETHCFG_EXPORT int kvd_lldpd_pgetMgmt(KvdHandle h, int *mgmt)
{
    return global_get(h, "kvd_lldpd_pgetMgmt", &KvdApi::lldpd_pgetMgmt, mgmt);
}

ETHCFG_EXPORT int kvd_lldpd_setMgmt(KvdHandle h, int mgmt)
{
    return global_set(h, "kvd_lldpd_setMgmt", &KvdApi::lldpd_setMgmt, mgmt);
}

ETHCFG_EXPORT int kvd_lldpd_psetIfname(KvdHandle h, int enable, const char *ifname, int extra)
{
    // Recorded in call order: enable, then name, then extra.
    return with_handle(
        h, "kvd_lldpd_psetIfname", kNoBackend,
        [&] {
            return Args{Arg::num(enable), name_arg(ifname), Arg::num(extra)};
        },
        [&](const KvdApi &a) { return a.lldpd_psetIfname(h, enable, ifname, extra); });
}

ETHCFG_EXPORT int kvd_lan_getWanDetectMode(KvdHandle h, int *mode)
{
    return global_get(h, "kvd_lan_getWanDetectMode", &KvdApi::lan_getWanDetectMode, mode);
}

ETHCFG_EXPORT int kvd_dnscache_isEnabled(KvdHandle h, const char *ifname)
{
    return if_is(h, "kvd_dnscache_isEnabled", &KvdApi::dnscache_isEnabled, ifname);
}

ETHCFG_EXPORT int kvd_dnscache_psetEnable(KvdHandle h, const char *ifname, int enable)
{
    return if_set(h, "kvd_dnscache_psetEnable", &KvdApi::dnscache_psetEnable, ifname, enable);
}

ETHCFG_EXPORT int kvd_meshd_isEnabled(KvdHandle h)
{
    return global_is(h, "kvd_meshd_isEnabled", &KvdApi::meshd_isEnabled);
}

ETHCFG_EXPORT int kvd_wlan_real_iface(KvdHandle h, const char *name, char *buf, int size)
{
    // A failed lookup is 0, as the backends report it.
    return with_handle(
        h, "kvd_wlan_real_iface", 0,
        [&] {
            // buf is an output, so only the name and the size are recorded.
            return Args{name_arg(name), Arg::num(size)};
        },
        [&](const KvdApi &a) { return a.wlan_real_iface(h, name, buf, size); });
}

// ---- helpers: forwarded, never recorded or faulted ---------------------------

ETHCFG_EXPORT int is_kvd_error(int status, int flag)
{
    // Uses the same choice as unrecorded calls: the current run's backend, whatever the handle,
    // else the simulator.
    const KvdApi *api = unrecorded_backend();
    // With no backend: status 0 is not an error, any other status is, except KVD_NOT_SET when flag
    // is nonzero. For example, (KVD_NOT_SET, 1) gives 0 and (KVD_NOT_SET, 0) gives 1.
    if (api == nullptr)
        return status != 0 && !(flag != 0 && status == KVD_NOT_SET);
    return api->is_error(status, flag);
}

ETHCFG_EXPORT const char *kvd_strerror(int status)
{
    const KvdApi *api = unrecorded_backend();
    // The fallback is a string literal, so the returned pointer stays valid for the life of the
    // process.
    return api != nullptr ? api->error_text(status) : "no platform library";
}
