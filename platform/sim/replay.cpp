// Replaying a recorded call against a simulator, with fresh out-values.
#include <stdexcept>

#include "sim_internal.h"

namespace kvdsim {

namespace {

// Every replay failure ends here as std::invalid_argument carrying the whole call as format_call
// prints it, so the message shows which recorded call could not be rerun.
[[noreturn]] void bad(const Call &c, const char *why)
{
    throw std::invalid_argument("cannot replay " + format_call(c) + ": " + why);
}

void want_args(const Call &c, std::size_t n)
{
    if (c.args.size() != n)
        bad(c, "wrong number of arguments");
}

// Reads argument i as a number, narrowed to int. args.at throws std::out_of_range rather than
// invalid_argument when i is past the end, so dispatch checks the count with want_args before
// reading any argument.
int num(const Call &c, std::size_t i)
{
    const Arg &a = c.args.at(i);
    if (a.kind != Arg::Kind::Int)
        bad(c, "a number was expected");
    return static_cast<int>(a.i);
}

// A recorded text; a recorded 0 stands for a null pointer.
const char *text(const Call &c, std::size_t i)
{
    const Arg &a = c.args.at(i);
    if (a.kind == Arg::Kind::Str)
        return a.s.c_str();
    // This matches text_arg, which records a null pointer as Arg::num(0). Any other number, and
    // any list, is rejected.
    if (a.kind == Arg::Kind::Int && a.i == 0)
        return nullptr;
    bad(c, "a text was expected");
}

// An out-buffer of the recorded size: on the stack when it fits.
class OutBuffer {
public:
    // Sizes up to 1024 use the stack array. Larger sizes get a heap vector of exactly that many
    // bytes: a recorded 4096 gives big_ 4096 bytes. Zero or negative sizes leave big_ empty, and
    // the call still receives the recorded size to judge for itself.
    explicit OutBuffer(int size)
    {
        if (size > static_cast<int>(small_.size()))
            big_.resize(static_cast<std::size_t>(size));
    }
    // big_ is non-empty only when the constructor resized it, so its emptiness chooses between the
    // two storages.
    char *data() { return big_.empty() ? small_.data() : big_.data(); }

private:
    // Only written by the call and never read back: left uninitialised.
    std::array<char, 1024> small_;
    std::vector<char> big_;
};

// Each row is zeroed before copy_out, so every byte after the copied text is defined whatever
// copy_out itself writes.
template <std::size_t Len>
void fill_texts(const Call &c, std::size_t i, char (&out)[KVD_AAA_SERVERS][Len])
{
    const Arg &a = c.args.at(i);
    if (a.kind != Arg::Kind::List || a.list.size() != KVD_AAA_SERVERS)
        bad(c, "a list of three texts was expected");
    for (std::size_t k = 0; k < KVD_AAA_SERVERS; ++k) {
        if (a.list[k].kind != Arg::Kind::Str)
            bad(c, "a list of three texts was expected");
        std::memset(out[k], 0, Len);
        copy_out(out[k], static_cast<int>(Len), a.list[k].s);
    }
}

// Port numbers are narrowed to int one by one. Any non-number element rejects the whole call
// before it runs.
void fill_ports(const Call &c, std::size_t i, int (&out)[KVD_AAA_SERVERS])
{
    const Arg &a = c.args.at(i);
    if (a.kind != Arg::Kind::List || a.list.size() != KVD_AAA_SERVERS)
        bad(c, "a list of three numbers was expected");
    for (std::size_t k = 0; k < KVD_AAA_SERVERS; ++k) {
        if (a.list[k].kind != Arg::Kind::Int)
            bad(c, "a list of three numbers was expected");
        out[k] = static_cast<int>(a.list[k].i);
    }
}

// Two recorded shapes are accepted. One is the name alone. The other is seven arguments: name,
// then auth address, port and secret, then accounting address, port and secret. Any other count
// throws.
int replay_set_aaa(KvdHandle h, const Call &c)
{
    if (c.args.size() == 1) // recorded with missing arrays
        return kvd_eth1x_setAAA(h, text(c, 0), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    want_args(c, 7);
    AaaServerTables t;
    fill_texts(c, 1, t.auth_addr);
    fill_ports(c, 2, t.auth_port);
    fill_texts(c, 3, t.auth_secret);
    fill_texts(c, 4, t.acct_addr);
    fill_ports(c, 5, t.acct_port);
    fill_texts(c, 6, t.acct_secret);
    return kvd_eth1x_setAAA(h, text(c, 0), t.auth_addr, t.auth_port, t.auth_secret, t.acct_addr, t.acct_port,
                            t.acct_secret);
}

// Only the interface name is recorded. The six tables serve as fresh out-buffers and are dropped
// with the result.
int replay_get_aaa(KvdHandle h, const Call &c)
{
    want_args(c, 1);
    AaaServerTables t;
    return kvd_eth1x_pgetAAA(h, text(c, 0), t.auth_addr, t.auth_port, t.auth_secret, t.acct_addr, t.acct_port,
                             t.acct_secret);
}

using IfIntGet = int (*)(KvdHandle, const char *, int *);
using IfIntSet = int (*)(KvdHandle, const char *, int);
using IfIntPset = int (*)(KvdHandle, const char *, int, int);
using IfTextGet = int (*)(KvdHandle, const char *, char *, int);
using IfTextSet = int (*)(KvdHandle, const char *, const char *);
using IfIs = int (*)(KvdHandle, const char *);
using IntGet = int (*)(KvdHandle, int *);
using IntSet = int (*)(KvdHandle, int);
using Is = int (*)(KvdHandle);

// Each lambda covers one signature shape. The comma operator runs want_args before any argument is
// read, so a wrong count is reported instead of an out_of_range. out is the shared scratch for
// every int out-parameter, and its value is never used.
int dispatch(KvdHandle h, Fn fn, const Call &c)
{
    int out = 0;
    auto if_get = [&](IfIntGet f) { return want_args(c, 1), f(h, text(c, 0), &out); };
    auto if_set = [&](IfIntSet f) { return want_args(c, 2), f(h, text(c, 0), num(c, 1)); };
    auto if_pset = [&](IfIntPset f) { return want_args(c, 3), f(h, text(c, 0), num(c, 1), num(c, 2)); };
    auto if_is = [&](IfIs f) { return want_args(c, 1), f(h, text(c, 0)); };
    auto if_text_get = [&](IfTextGet f) {
        want_args(c, 2);
        // The recorded size sizes the buffer and is also passed on, so the call sees the same
        // buffer size it saw when recorded.
        OutBuffer buf(num(c, 1));
        return f(h, text(c, 0), buf.data(), num(c, 1));
    };
    auto if_text_set = [&](IfTextSet f) { return want_args(c, 2), f(h, text(c, 0), text(c, 1)); };
    auto get = [&](IntGet f) { return want_args(c, 0), f(h, &out); };
    auto set = [&](IntSet f) { return want_args(c, 1), f(h, num(c, 0)); };
    auto is = [&](Is f) { return want_args(c, 0), f(h); };

    switch (fn) {
    case Fn::eth_pgetNumPorts: return is(kvd_eth_pgetNumPorts);
    // This call takes no handle, so it reaches whichever simulator is bound to the thread. replay
    // makes sure that is this one.
    case Fn::eth_getPort2Eth: {
        want_args(c, 1);
        char name[KVD_IFNAME_LEN];
        return kvd_eth_getPort2Eth(num(c, 0), name);
    }
    case Fn::if_isNameEth: return want_args(c, 1), kvd_if_isNameEth(text(c, 0));
    case Fn::eth_pgetPortState: return want_args(c, 1), kvd_eth_pgetPortState(h, num(c, 0), &out);
    case Fn::eth_setPortState: return want_args(c, 2), kvd_eth_setPortState(h, num(c, 0), num(c, 1));
    // Only the name and the list buffer size are recorded. The three ints and the list text are
    // fresh out-values.
    case Fn::if_pgetVlanConfig: {
        want_args(c, 2);
        int type = 0;
        int untag = 0;
        OutBuffer buf(num(c, 1));
        return kvd_if_pgetVlanConfig(h, text(c, 0), &out, &type, &untag, buf.data(), num(c, 1));
    }
    case Fn::if_setVlanConfig:
        want_args(c, 5);
        return kvd_if_setVlanConfig(h, text(c, 0), num(c, 1), num(c, 2), num(c, 3), text(c, 4));
    case Fn::if_pgetAttachedBridge: return if_get(kvd_if_pgetAttachedBridge);
    case Fn::if_pgetVirtualAttachedBridge: return if_get(kvd_if_pgetVirtualAttachedBridge);
    case Fn::if_setAttachedBridge: return if_set(kvd_if_setAttachedBridge);
    case Fn::eth1x_isMacBypassEnabled: return if_is(kvd_eth1x_isMacBypassEnabled);
    case Fn::eth1x_isVLANAwareEnabled: return if_is(kvd_eth1x_isVLANAwareEnabled);
    case Fn::eth1x_pgetRole: return if_get(kvd_eth1x_pgetRole);
    case Fn::eth1x_pgetProfileID: return if_get(kvd_eth1x_pgetProfileID);
    case Fn::eth1x_pgetGuestVID: return if_get(kvd_eth1x_pgetGuestVID);
    case Fn::eth1x_pgetNASIDType: return if_get(kvd_eth1x_pgetNASIDType);
    case Fn::eth1x_pgetNASIDDelimiter: return if_get(kvd_eth1x_pgetNASIDDelimiter);
    case Fn::eth1x_setRole: return if_set(kvd_eth1x_setRole);
    case Fn::eth1x_setMacBypass: return if_set(kvd_eth1x_setMacBypass);
    case Fn::eth1x_setVLANAware: return if_set(kvd_eth1x_setVLANAware);
    case Fn::eth1x_setGuestVID: return if_set(kvd_eth1x_setGuestVID);
    case Fn::eth1x_setNASIDType: return if_set(kvd_eth1x_setNASIDType);
    case Fn::eth1x_setNASIDDelimiter: return if_set(kvd_eth1x_setNASIDDelimiter);
    case Fn::eth1x_psetProfileID: return if_pset(kvd_eth1x_psetProfileID);
    case Fn::eth1x_psetVLANAware: return if_pset(kvd_eth1x_psetVLANAware);
    case Fn::eth1x_pgetNASID: return if_text_get(kvd_eth1x_pgetNASID);
    case Fn::eth1x_pgetEAPIdentity: return if_text_get(kvd_eth1x_pgetEAPIdentity);
    case Fn::eth1x_pgetEAPPassword: return if_text_get(kvd_eth1x_pgetEAPPassword);
    case Fn::eth1x_setNASID: return if_text_set(kvd_eth1x_setNASID);
    case Fn::eth1x_psetEAPIdentity: return if_text_set(kvd_eth1x_psetEAPIdentity);
    case Fn::eth1x_psetEAPPassword: return if_text_set(kvd_eth1x_psetEAPPassword);
    case Fn::eth1x_pgetAAA: return replay_get_aaa(h, c);
    case Fn::eth1x_setAAA: return replay_set_aaa(h, c);
    // The only recorded argument is the buffer size. Like the port-name lookup, this call goes
    // through the thread binding.
    case Fn::bsp_getMACBase: {
        want_args(c, 1);
        OutBuffer buf(num(c, 0));
        return kvd_bsp_getMACBase(buf.data(), num(c, 0));
    }
    case Fn::lldpd_isEnabled: return is(kvd_lldpd_isEnabled);
    case Fn::lldpd_setEnable: return set(kvd_lldpd_setEnable);
    case Fn::lldpd_pgetInterval: return get(kvd_lldpd_pgetInterval);
    case Fn::lldpd_setInterval: return set(kvd_lldpd_setInterval);
    case Fn::lldpd_pgetHoldtime: return get(kvd_lldpd_pgetHoldtime);
    case Fn::lldpd_setHoldtime: return set(kvd_lldpd_setHoldtime);
    case Fn::lldpd_pgetMgmt: return get(kvd_lldpd_pgetMgmt);
    case Fn::lldpd_setMgmt: return set(kvd_lldpd_setMgmt);
    case Fn::lldpd_psetIfname:
        want_args(c, 3);
        return kvd_lldpd_psetIfname(h, num(c, 0), text(c, 1), num(c, 2));
    case Fn::lan_getWanDetectMode: return get(kvd_lan_getWanDetectMode);
    case Fn::dnscache_isEnabled: return if_is(kvd_dnscache_isEnabled);
    case Fn::dnscache_psetEnable: return if_set(kvd_dnscache_psetEnable);
    case Fn::meshd_isEnabled: return is(kvd_meshd_isEnabled);
    case Fn::wlan_real_iface: return if_text_get(kvd_wlan_real_iface);
    // count_ is a bound of the enum, not a function. It shares the unknown-function error below.
    case Fn::count_: break;
    }
    // Every case returns, so reaching here means no case matched. bad throws, so dispatch never
    // falls off its end.
    bad(c, "unknown function");
}

// Recorded names to functions: open addressing on a cheap hash of the
// length and three characters; every hit is confirmed by a whole compare.
class FnIndex {
public:
    // Linear probing: each name's index goes in the first free slot at or after its hash. Because
    // kFnCount is below kSlots, a free slot always exists and the loop ends.
    FnIndex()
    {
        slots_.fill(kEmpty);
        for (std::size_t i = 0; i < kFnCount; ++i) {
            std::size_t s = hash(kFnNames[i]);
            while (slots_[s] != kEmpty)
                s = (s + 1) & kMask;
            slots_[s] = static_cast<std::uint8_t>(i);
        }
    }

    // Probing stops at the first empty slot, which always exists since the table is never full.
    // Names whose hash collides just move on to the next slot after the whole-string compare
    // fails.
    bool find(std::string_view name, Fn *fn) const
    {
        for (std::size_t s = hash(name);; s = (s + 1) & kMask) {
            const std::uint8_t i = slots_[s];
            if (i == kEmpty)
                return false;
            if (kFnNames[i] == name) {
                *fn = static_cast<Fn>(i);
                return true;
            }
        }
    }

private:
    // The mask replaces a modulo, which only works because the slot count is a power of two.
    static constexpr std::size_t kSlots = 256; // a power of two, well above kFnCount
    static constexpr std::size_t kMask = kSlots - 1;
    // 0xff marks a free slot. The static_assert keeps every real index below it, so no function
    // can be mistaken for an empty slot.
    static constexpr std::uint8_t kEmpty = 0xff;
    static_assert(kFnCount < kEmpty);

    // Names shorter than two characters hash to their length, 0 or 1. For "kvd_eth_pgetNumPorts"
    // (n = 20): 740 + 's'(115)*7 + 't'(116)*3 + 'e'(101) = 1994, and 1994 & 255 = 202.
    static std::size_t hash(std::string_view s)
    {
        const std::size_t n = s.size();
        if (n < 2)
            return n;
        const auto at = [&](std::size_t i) -> std::size_t { return static_cast<unsigned char>(s[i]); };
        return (n * 37u + at(n - 1) * 7u + at(n - 2) * 3u + at(n / 2)) & kMask;
    }

    std::array<std::uint8_t, kSlots> slots_;
};

} // namespace

int Simulator::replay(const Call &call)
{
    // Built once, on the first replay from any instance. It holds only the fixed name table, so
    // all simulators share it.
    static const FnIndex index;
    Fn fn;
    if (!index.find(call.fn, &fn))
        bad(call, "unknown function");
    // The calls without a handle reach the simulator bound to the thread.
    if (thread_simulator() == this)
        return dispatch(handle(), fn, call);
    // This binds this simulator for the calls that take no handle. The binding is restored to the
    // previous one, which may be another simulator or null, when dispatch returns or throws.
    ThreadBinding bind(*this);
    return dispatch(handle(), fn, call);
}

} // namespace kvdsim
