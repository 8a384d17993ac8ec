/*
 * Reports on, and sets, the bound on how many addresses a port's bridge learns.
 * plan_learning_bound only reads the kernel release. bound_learning opens the port over rtnetlink,
 * reads the bridge's bound, writes it only when it differs and reads it back. A bound the kernel
 * does not report gives the no-bound notice, not an error, and each result carries the
 * BridgePort's request count.
 */
#include "learn_limit.h"

#include "bridge_port.h"

#include <sys/utsname.h>

#include <cstdio>

namespace kvdlinux::portaccess {

namespace {

std::string no_bound(const std::string &ifname)
{
    return ifname + ": this kernel has no bound on the addresses a bridge learns "
                    "(IFLA_BR_FDB_MAX_LEARNED, Linux 6.8): a device on this MAC-bypass port can "
                    "fill the bridge's table";
}

std::string bounded(const std::string &ifname, int limit)
{
    return ifname + ": its bridge learns at most " + std::to_string(limit) +
           " addresses (HOST.json mab_learn_limit); the kernel bounds the bridge as a whole, not each port";
}

} // namespace

LearnLimit plan_learning_bound(const std::string &ifname, int limit)
{
    LearnLimit out;
    utsname u{};
    int major = 0;
    int minor = 0;
    // NOLINTNEXTLINE(cert-err34-c): a release that does not read as two numbers is "not known"
    const bool known = uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2;
    out.notice =
        known && (major > 6 || (major == 6 && minor >= 8)) ? bounded(ifname, limit) : no_bound(ifname);
    return out;
}

LearnLimit bound_learning(const std::string &ifname, int limit)
{
    LearnLimit out;
    BridgePort bp;
    if (auto err = bp.open(ifname); !err.empty()) {
        out.error = Error(kInternal, err);
        return out;
    }
    const std::optional<unsigned> before = bp.bridge_learn_limit();
    out.requests = bp.requests();
    if (!before) {
        out.notice = no_bound(ifname);
        return out;
    }
    const auto want = static_cast<unsigned>(limit);
    // An equal bound sends no write, so only the read is counted.
    if (*before != want) {
        if (auto err = bp.set_bridge_learn_limit(want); !err.empty())
            out.error = Error(kInternal, err);
        else if (bp.bridge_learn_limit() != want)
            out.error = Error(kInternal, ifname + ": the kernel does not hold the bridge's learning bound");
    }
    out.requests = bp.requests();
    if (out.error.ok())
        out.notice = bounded(ifname, limit);
    return out;
}

std::optional<unsigned> bridge_learn_limit(const std::string &ifname)
{
    BridgePort bp;
    // An open failure and a port in no bridge both end as nullopt.
    if (!bp.open(ifname).empty())
        return std::nullopt;
    return bp.bridge_learn_limit();
}

} // namespace kvdlinux::portaccess
