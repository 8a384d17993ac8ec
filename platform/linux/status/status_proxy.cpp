/*
 * Reports the radsecproxy daemon and each proxy upstream of the host configuration in the status
 * Host. add_radius_proxy counts the daemon as wanted when radsecproxy.conf exists in the state
 * directory, and as running when its pid record matches a live process. It adds a daemon row when
 * either holds. Then, if the host file loads, it adds one ProxyUpstream per configured upstream,
 * whose state upstream_state takes from the tail of the proxy log.
 */
#include "status_proxy.h"

#include "host_config.h"
#include "process.h"
#include "status_log.h"

#include <sstream>
#include <sys/stat.h>

namespace kvdlinux::status {

namespace {

bool contains(const std::string &line, const std::string &part)
{
    return line.find(part) != std::string::npos;
}

} // namespace

std::string upstream_state(const std::string &log, const std::string &name)
{
    std::string state = "not heard from yet";
    std::istringstream in(log);
    std::string line;
    // Every line is scanned and the last matching line wins, so an upstream that failed and later
    // answered reads as "answers".
    while (std::getline(in, line)) {
        if (contains(line, " from " + name + " to ") ||
            (contains(line, "connection to " + name + " (") && line.ends_with(" up")))
            state = "answers";
        else if (contains(line, "response, " + name + " dead?") ||
                 contains(line, "to server " + name + " lost") ||
                 (contains(line, "connection to " + name + " (") && contains(line, "failed")))
            state = "does not answer";
    }
    return state;
}

void add_radius_proxy(Host &h, int dirfd)
{
    const auto cfg = kvdlinux::load_host_config(h.host_file);
    struct stat st {};
    const bool wanted = stat((h.state_dir + "/radsecproxy.conf").c_str(), &st) == 0;
    kvdlinux::PidRecord rec;
    int pid = 0;
    if (kvdlinux::read_pid_record(dirfd, "radsecproxy.pid", &rec) && kvdlinux::process_matches(rec))
        pid = static_cast<int>(rec.pid);
    // Neither wanted nor running: no row and no upstreams, even when the host file lists
    // upstreams.
    if (!wanted && pid == 0)
        return;
    h.daemons.push_back(Daemon{"radsecproxy", "", pid, wanted});
    if (!cfg.ok())
        return;
    const std::string log = log_tail(dirfd, "radsecproxy.log");
    for (std::size_t i = 0; i < cfg->proxy_upstreams.size(); ++i) {
        const auto &u = cfg->proxy_upstreams[i];
        // Upstreams are named by their 1-based position ("upstream1" for index 0), the name the
        // log lines are searched for.
        const std::string name = "upstream" + std::to_string(i + 1);
        ProxyUpstream out{name, u.addr, u.tls ? "tls" : "udp", u.auth_port,
                          pid > 0 ? upstream_state(log, name) : "proxy not running"};
        h.proxy_upstreams.push_back(std::move(out));
    }
}

} // namespace kvdlinux::status
