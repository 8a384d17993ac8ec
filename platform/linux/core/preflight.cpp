/*
 * Checks, before an apply changes the host, that the process holds CAP_NET_ADMIN in its effective
 * set, that the longest Unix control socket path under the state directory fits in sockaddr_un,
 * and that the daemon programs can be found. preflight runs these checks in that order and returns
 * the first failure as one Error naming the host file. privilege_check can also be called alone,
 * with the caller's own wording of what needs the right.
 */
#include "preflight.h"

#include <sys/un.h>

#include <cap-ng.h>
#include <linux/capability.h>

#include "daemon_paths.h"
#include "lldpd.h"
#include "process.h"

namespace kvdlinux {

namespace {

// Reads the process's capability sets through libcap-ng. If that read fails, the answer is no, so
// a process whose capabilities cannot be read counts as lacking the right.
bool may_change_network()
{
    // The effective set of this process, as the kernel checks it.
    if (capng_get_caps_process() != 0)
        return false;
    return capng_have_capability(CAPNG_EFFECTIVE, CAP_NET_ADMIN) != 0;
}

// Which ones a commit needs depends on the settings the plug-in makes, so
// every daemon is looked for, where the commit looks for it.
std::string missing_program()
{
    // Both port-access daemons are looked for on every host, whatever its ports use. The first one
    // with no program found is reported with every place it was looked for, joined with " or ".
    for (const auto d : {portaccess::Daemon::kHostapd, portaccess::Daemon::kWpaSupplicant}) {
        if (!portaccess::daemon_program(d).empty())
            continue;
        std::string places;
        for (const std::string &p : portaccess::daemon_places(d))
            places += (places.empty() ? "" : " or ") + p;
        return std::string(portaccess::daemon_name(d)) + " (" + places + ")";
    }
    // The directories in the message are fixed text; they are not taken from find_program's
    // search.
    for (const char *name : {"lldpd", "dnsmasq"})
        if (find_program(name).empty())
            return std::string(name) + " (/usr/sbin, /sbin, /usr/bin or /bin)";
    return {};
}

} // namespace

// The lldpd socket is the first candidate. A port's control path replaces it only when strictly
// longer, so on a tie the earlier path is kept.
std::string longest_socket_path(const HostConfig &cfg)
{
    std::string longest = cfg.state_dir + "/" + kLldpdSocket;
    for (const std::string &port : cfg.ports) {
        for (const auto d : {portaccess::Daemon::kHostapd, portaccess::Daemon::kWpaSupplicant}) {
            std::string ctrl = portaccess::daemon_paths(cfg.state_dir, d, port).ctrl;
            if (ctrl.size() > longest.size())
                longest = std::move(ctrl);
        }
    }
    return longest;
}

Error privilege_check(const std::string &host_file, const std::string &what)
{
    if (may_change_network())
        return Error();
    return Error(kInternal,
                 host_file + ": " + what + " needs CAP_NET_ADMIN (run as root), which this process lacks");
}

Error preflight(const HostConfig &cfg, const std::string &host_file)
{
    if (Error e = privilege_check(host_file, "changing the host"); !e.ok())
        return e;
    const std::string sock = longest_socket_path(cfg);
    // sun_path must also hold the terminating NUL. With Linux's 108-byte sun_path, a 107-byte path
    // passes and a 108-byte path is refused.
    constexpr std::size_t kMax = sizeof(sockaddr_un{}.sun_path) - 1;
    if (sock.size() > kMax)
        return Error(kInternal, host_file + ": state_dir " + cfg.state_dir +
                                    " is too long: the control socket " + sock + " would be " +
                                    std::to_string(sock.size()) +
                                    " bytes, a Unix socket path holds at most " + std::to_string(kMax));
    // Programs are looked for last, so a missing capability or a socket path that is too long is
    // reported ahead of a missing daemon.
    if (const std::string missing = missing_program(); !missing.empty())
        return Error(kInternal, host_file + ": the daemon " + missing + " is not installed");
    return Error();
}

} // namespace kvdlinux
