/*
 * Finds the RADIUS faults of one authenticator port and appends them to its radius_faults as text.
 * radius_bind_failure scans hostapd's log after its last server choice for the port.
 * silent_servers parses hostapd's MIB reply into per-server counter blocks. mab_unanswered keeps
 * the last MAC-bypass verdict in the authorizer's log. add_radius_faults reads both logs through
 * log_tail and sends the MIB request on the already open control client; a MIB request without a
 * reply adds no server lines.
 */
#include "status_radius.h"

#include "daemon_paths.h"
#include "status_log.h"

#include <charconv>
#include <map>
#include <sstream>

namespace kvdlinux::status {

namespace {

// A missing key, non-numeric text, trailing characters or an overflowing value all count as 0, so
// a malformed counter can never make a server look asked or answered.
long counter(const std::map<std::string, std::string> &server, const std::string &key)
{
    const auto it = server.find(key);
    if (it == server.end())
        return 0;
    long v = 0;
    const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
    return ec == std::errc() && end == it->second.data() + it->second.size() ? v : 0;
}

} // namespace

std::string radius_bind_failure(const std::string &log, const std::string &port)
{
    // hostapd names the server it chose ("eth1: RADIUS Authentication
    // server A:P", also after a failover), then binds the client's socket
    // to radius_client_addr; a failure follows as "bind[radius]: REASON"
    // before anything else of the port's RADIUS client.
    const std::string chose = " " + port + ": RADIUS Authentication server ";
    // rfind keeps only the last choice, so a bind failure before a later failover is not reported
    // unless it recurs after it.
    const std::string::size_type at = log.rfind(chose);
    if (at == std::string::npos)
        return {};
    std::istringstream in(log.substr(at));
    std::string line;
    // Skipped because it contains the server-choice text that would otherwise end the loop at
    // once.
    std::getline(in, line); // the choice itself
    while (std::getline(in, line)) {
        // Any later choice, of any port and for authentication or accounting, ends the search,
        // because the failure must come right after the last choice.
        if (line.find(": RADIUS Authentication server ") != std::string::npos ||
            line.find(": RADIUS Accounting server ") != std::string::npos)
            break;
        const std::string::size_type bind = line.find("bind[radius]: ");
        if (bind != std::string::npos)
            return line.substr(bind + 14);
    }
    return {};
}

std::vector<std::string> silent_servers(const std::string &mib)
{
    // One block per server, each opened by radiusAuthServerIndex.
    std::vector<std::map<std::string, std::string>> servers;
    std::istringstream in(mib);
    std::string line;
    while (std::getline(in, line)) {
        const std::string::size_type eq = line.find('=');
        if (eq == std::string::npos || !line.starts_with("radiusAuth"))
            continue;
        const std::string key = line.substr(0, eq);
        // Each index line opens a new block. Keys seen before the first one are dropped by the
        // empty check below, and a key repeated within a block keeps its last value.
        if (key == "radiusAuthServerIndex")
            servers.emplace_back();
        if (!servers.empty())
            servers.back()[key] = line.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (const auto &s : servers) {
        const long requests = counter(s, "radiusAuthClientAccessRequests");
        const long answers = counter(s, "radiusAuthClientAccessAccepts") +
                             counter(s, "radiusAuthClientAccessRejects") +
                             counter(s, "radiusAuthClientAccessChallenges");
        // Asked, never answered, and hostapd already gave up waiting once.
        const bool waited = counter(s, "radiusAuthClientAccessRetransmissions") > 0 ||
                            counter(s, "radiusAuthClientTimeouts") > 0;
        // Example: 3 requests, 0 accepts, rejects and challenges, 1 timeout: reported. One answer,
        // or no retransmission and no timeout, skips the server.
        if (requests == 0 || answers > 0 || !waited)
            continue;
        const auto addr = s.find("radiusAuthServerAddress");
        const auto port = s.find("radiusAuthClientServerPortNumber");
        // "?" takes the place of an absent address or port key.
        out.push_back((addr != s.end() ? addr->second : "?") + ":" + (port != s.end() ? port->second : "?") +
                      " answered none of " + std::to_string(requests) + " requests");
    }
    return out;
}

std::string mab_unanswered(const std::string &log, const std::string &port)
{
    // "eth-portauth: eth1: MAC bypass: MAC accepted for N s", "... refused",
    // "... not checked: REASON": the last verdict counts.
    const std::string prefix = "eth-portauth: " + port + ": MAC bypass: ";
    std::string reason;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(prefix))
            continue;
        // The search starts after the prefix so the port name cannot match; 14 below is the length
        // of " not checked: ".
        const std::string::size_type not_checked = line.find(" not checked: ", prefix.size());
        if (not_checked != std::string::npos)
            reason = line.substr(not_checked + 14);
        else if (line.find(" accepted for ", prefix.size()) != std::string::npos ||
                 line.ends_with(" refused"))
            reason.clear();
    }
    return reason;
}

void add_radius_faults(const std::string &state_dir, int dirfd, portaccess::CtrlClient &ctrl, int timeout_ms,
                       Port &p)
{
    using portaccess::Daemon;
    const auto log_of = [&](Daemon d) {
        const std::string path = portaccess::daemon_paths(state_dir, d, p.name).log;
        // log_tail gets only the file name after the last '/'; the directory is given by dirfd.
        return log_tail(dirfd, path.substr(path.rfind('/') + 1));
    };
    const std::string hostapd_log = log_of(Daemon::kHostapd);
    if (const std::string why = radius_bind_failure(hostapd_log, p.name); !why.empty())
        p.radius_faults.push_back("hostapd's RADIUS client could not bind its socket (" + why +
                                  "): no request of the port reaches a RADIUS server");
    // The faults are appended in a fixed order: bind failure, then silent servers, then MAC
    // bypass.
    if (auto mib = ctrl.request("MIB", timeout_ms)) {
        for (const std::string &server : silent_servers(*mib))
            p.radius_faults.push_back("RADIUS server " + server);
    }
    const std::string portauth_log = log_of(Daemon::kPortAuth);
    if (const std::string why = mab_unanswered(portauth_log, p.name); !why.empty())
        p.radius_faults.push_back("MAC bypass: the last request was not answered (" + why + ")");
}

} // namespace kvdlinux::status
