/*
 * Maps backend statuses to readable text and libnl error numbers into the range
 * kNetlinkBase..kNetlinkLowest. status_text tries the fixed table first, then the netlink range,
 * whose strings are built once from nl_geterror. Any other number is formatted into a small
 * per-thread buffer ring. netlink_status is the inverse of the netlink lookup: for err -3, it
 * returns -103, which status_text reads as "netlink: " plus libnl's text for error 3.
 */
#include "status_codes.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <netlink/errno.h>

#include "kvd.h"

namespace kvdlinux {

namespace {

// Returns nullptr for a status without fixed text, which sends status_text on to the netlink range
// or the formatted fallback.
const char *fixed_text(int status)
{
    switch (status) {
    case kOk: return "success";
    case KVD_NOT_SET: return "not set";
    case kBadIndex: return "port index out of range";
    case kNoSuchPort: return "no such port (or no host open)";
    case kBadArgument: return "bad argument (null pointer or buffer size below 1)";
    case kInternal: return "internal error of the Linux backend";
    case kBadPortState: return "port state must be 0 or 1";
    case kNoBridgeName: return "bridge number has no name in HOST.json";
    case kNotABridge: return "the bridge's name belongs to an interface that is not a bridge";
    case kReadOnly: return "host is open read-only";
    case kStoreWrite: return "cannot write the store (nothing changed)";
    case kBadVlanType: return "VLAN type must be 0 (access) or 1 (trunk)";
    case kBadVlanId: return "untagged VLAN id must be 0..4094";
    case kBadMembers: return "VLAN members must be like \"1,10-20\" with ids 1..4094";
    case kBadSwitch: return "value must be 0 or 1";
    case kBadInterval: return "LLDP interval must be 1..3600 seconds";
    case kBadHoldtime: return "LLDP hold time must be 1..65535 seconds";
    case kNoSuchDevice: return "port's interface is gone from the kernel";
    case kControlCharacter: return "value holds a control character";
    case kTextTooLong: return "value is too long";
    case kNotAnAddress: return "RADIUS server address is not an IP address";
    case kBadServerPort: return "RADIUS server port must be 0 to 65535";
    case kBadRole: return "802.1X role must be 0 to 4";
    case kBadNasIdType: return "NAS-ID type must be 0 (text) or 2 (MAC form)";
    case kBadNasIdDelimiter: return "NAS-ID delimiter must be 0 (colon) or 1 (hyphen)";
    case kPortNotLocked: return "802.1X port could not be locked (the notices say why)";
    case kBadGuestVid: return "guest VLAN must be 1..4094 (0: none)";
    case kGuestNotAware: return "a guest VLAN needs a VLAN-aware port";
    case kGuestVidTaken: return "guest VLAN must not be VLAN 1 nor one of the port's own VLANs";
    default: return nullptr;
    }
}

// There are 100 codes, and index i holds libnl error i, so status -100 is index 0 and -199 is
// index 99.
constexpr int kNetlinkCodes = kNetlinkBase - kNetlinkLowest + 1;

// "netlink: <libnl's text>", built once; the pointers stay valid.
const char *netlink_text(int status)
{
    // Built on first use; a function-local static is initialised once even with threads, and the
    // strings live until exit, so the c_str() pointers stay valid.
    static const std::array<std::string, kNetlinkCodes> texts = [] {
        std::array<std::string, kNetlinkCodes> t;
        for (int i = 0; i < kNetlinkCodes; ++i)
            t[static_cast<std::size_t>(i)] = std::string("netlink: ") + nl_geterror(i);
        return t;
    }();
    return texts[static_cast<std::size_t>(kNetlinkBase - status)].c_str();
}

} // namespace

int netlink_status(int err)
{
    int e = std::abs(err);
    if (e == 0)
        e = NLE_FAILURE;
    // Zero, or a number past the table's last index 99, falls back to NLE_FAILURE, so the result
    // lies in -101..-199.
    if (e > kNetlinkBase - kNetlinkLowest)
        e = NLE_FAILURE;
    return kNetlinkBase - e;
}

const char *status_text(int status)
{
    if (const char *t = fixed_text(status))
        return t;
    if (status <= kNetlinkBase && status >= kNetlinkLowest)
        return netlink_text(status);
    // Anything else: a per-thread ring, so a text survives a few lookups.
    thread_local std::array<std::array<char, 32>, 8> ring{};
    // There are eight 32-byte slots used in turn: a returned pointer is overwritten by the eighth
    // later fallback lookup on the same thread.
    thread_local std::size_t next = 0;
    char *out = ring[next].data();
    next = (next + 1) % ring.size();
    (void)std::snprintf(out, ring[0].size(), "error %d", status);
    return out;
}

} // namespace kvdlinux
