/*
 * Runs radsecproxy as a local RADIUS proxy for authenticator ports whose servers sit at
 * kProxyAddress. proxy_client_secret takes the secret from the first such server.
 * radsecproxy_config renders the configuration from that secret and from HOST.json's nas_ip and
 * upstreams, refusing any value plain rejects. settle_radius_proxy compares that text with the
 * file on disk to decide whether to leave, start, restart or stop the daemon, logging each step in
 * a CommitOutcome. stop_radius_proxy stops it and removes its file. In dry mode settle only reads
 * the pid record and lists the actions.
 */
#include "radius_proxy.h"

#include "private_file.h"
#include "process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace portaccess {

namespace {

constexpr const char *kRecord = "radsecproxy.pid";
constexpr const char *kConfig = "radsecproxy.conf";
constexpr const char *kLog = "radsecproxy.log";
constexpr std::string_view kBadProxyValue = "value holds a character radsecproxy's file cannot carry";

bool uses_proxy(const AaaServer &s) { return s.addr == kProxyAddress; }

// radsecproxy's values: no whitespace, quote, backslash, brace or '#'
// (HOST.json's are checked when it is read; the ports' secret here).
bool plain(const std::string &v)
{
    // An empty value is refused too, so a proxy port with an empty secret makes the whole
    // configuration refused.
    if (v.empty())
        return false;
    for (const char ch : v) {
        const auto u = static_cast<unsigned char>(ch);
        // u <= 0x20 rejects space and control bytes, and u >= 0x7f rejects DEL and every non-ASCII
        // byte. For example, "s3cr#t" is refused at '#'.
        if (u <= 0x20 || u >= 0x7f || ch == '"' || ch == '\\' || ch == '#' || ch == '\'' || ch == '{' ||
            ch == '}')
            return false;
    }
    return true;
}

// Ready once its authentication socket is bound: our own bind is refused.
bool listening(pid_t /*pid*/)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1812);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// The configuration path doubles as marker_arg, so the process layer can recognise radsecproxy
// processes by that argument. argv[0] is empty when find_program finds no radsecproxy.
kvdlinux::DaemonSetup proxy_setup(const std::string &state_dir)
{
    kvdlinux::DaemonSetup s;
    s.state_dir = state_dir;
    s.record = kRecord;
    const std::string conf = state_dir + "/" + kConfig;
    // -f: in the foreground, logging to its output (our log file).
    s.argv = {kvdlinux::find_program("radsecproxy"), "-f", "-c", conf};
    s.log = kLog;
    s.marker_arg = conf;
    s.ready = listening;
    s.ready_timeout_ms = 10000;
    s.stop_grace_ms = 3000;
    return s;
}

} // namespace

std::string proxy_client_secret(const std::vector<PortSettings> &ports)
{
    for (const PortSettings &p : ports) {
        if (!is_authenticator(p.role))
            continue;
        for (const auto *list : {&p.auth, &p.acct}) {
            for (const AaaServer &s : *list) {
                if (uses_proxy(s))
                    return s.secret;
            }
        }
    }
    return {};
}

WriterResult radsecproxy_config(const HostContext &host, const std::string &client_secret)
{
    if (!plain(client_secret))
        return WriterResult::refuse(kBadProxyValue, "local RADIUS proxy secret");
    std::string t = "# The local RADIUS proxy, written by the platform backend.\n";
    t += "ListenUDP 127.0.0.1:1812\nListenUDP 127.0.0.1:1813\nLogLevel 3\n";
    // hostapd's requests leave from HOST.json nas_ip when it is set.
    std::string hosts = "\thost 127.0.0.1\n";
    if (!host.nas_ip.empty() && host.nas_ip != kProxyAddress) {
        if (!plain(host.nas_ip))
            return WriterResult::refuse(kBadProxyValue, "nas_ip");
        hosts += "\thost " + host.nas_ip + "\n";
    }
    t += "client ethcfg-local {\n" + hosts + "\ttype udp\n\tsecret " + client_secret + "\n}\n";
    std::string realm;
    // Upstreams are numbered from 1: the second becomes "upstream2", and its refusal names
    // "radius_proxy upstream 2".
    for (std::size_t i = 0; i < host.proxy_upstreams.size(); ++i) {
        const ProxyUpstream &u = host.proxy_upstreams[i];
        for (const std::string *v : {&u.addr, &u.secret}) {
            if (!plain(*v))
                return WriterResult::refuse(kBadProxyValue, "radius_proxy upstream " + std::to_string(i + 1));
        }
        const std::string name = "upstream" + std::to_string(i + 1);
        // radsecproxy takes an IPv6 host in brackets.
        const std::string host_name = u.addr.find(':') != std::string::npos ? "[" + u.addr + "]" : u.addr;
        // Over TLS, one server entry carries both authentication and accounting on auth_port. Over
        // UDP, a second "-acct" server uses acct_port.
        if (u.tls) {
            for (const std::string *v : {&u.ca_cert, &u.client_cert, &u.client_key}) {
                if (!plain(*v))
                    return WriterResult::refuse(kBadProxyValue,
                                                "radius_proxy upstream " + std::to_string(i + 1));
            }
            t += "tls " + name + " {\n\tCACertificateFile " + u.ca_cert + "\n\tCertificateFile " +
                 u.client_cert + "\n\tCertificateKeyFile " + u.client_key + "\n}\n";
            t += "server " + name + " {\n\thost " + host_name + "\n\tport " + std::to_string(u.auth_port) +
                 "\n\ttype tls\n\ttls " + name + "\n\tsecret " + u.secret +
                 "\n\tCertificateNameCheck off\n\tStatusServer on\n}\n";
            realm += "\tserver " + name + "\n\taccountingServer " + name + "\n";
        } else {
            t += "server " + name + " {\n\thost " + host_name + "\n\tport " + std::to_string(u.auth_port) +
                 "\n\ttype udp\n\tsecret " + u.secret + "\n\tStatusServer on\n}\n";
            t += "server " + name + "-acct {\n\thost " + host_name + "\n\tport " +
                 std::to_string(u.acct_port) + "\n\ttype udp\n\tsecret " + u.secret + "\n}\n";
            realm += "\tserver " + name + "\n\taccountingServer " + name + "-acct\n";
        }
    }
    // The catch-all realm sends every request, whatever its realm, to the servers listed, in
    // upstream order.
    t += "realm * {\n" + realm + "}\n";
    return WriterResult::ok(std::move(t));
}

void settle_radius_proxy(const HostContext &host, const std::vector<PortSettings> &ports, bool dry,
                         CommitOutcome &out)
{
    const kvdlinux::DaemonSetup setup = proxy_setup(host.state_dir);
    const std::string secret = proxy_client_secret(ports);
    // Committing lets settle_daemon clear stale records and stray processes, returning the pid of
    // a kept or adopted proxy, or 0. A plan only reads the record, so it never stops or adopts
    // anything.
    const pid_t running =
        dry ? kvdlinux::daemon_pid(host.state_dir, kRecord) : kvdlinux::settle_daemon(setup);
    const std::string conf_path = host.state_dir + "/" + kConfig;
    // With no port using the proxy, or no upstream, the proxy is stopped and its file removed. The
    // notice appears only in the second case.
    if (secret.empty() || host.proxy_upstreams.empty()) {
        if (!secret.empty())
            out.notices.emplace_back("the local RADIUS proxy has no upstream in HOST.json (radius_proxy): "
                                     "its ports refuse every client");
        if (running > 0) {
            if (!dry)
                (void)kvdlinux::stop_daemon(setup);
            out.actions.push_back("radsecproxy stopped" +
                                  (dry ? "" : " (pid " + std::to_string(running) + ")"));
            ++out.daemon_reconfigs;
        }
        if (!dry)
            (void)unlink(conf_path.c_str());
        return;
    }
    const WriterResult conf = radsecproxy_config(host, secret);
    // The refusal is appended with a "; " separator, for example "radsecproxy: nas_ip: value holds
    // …". A running proxy is left as it is.
    if (!conf) {
        out.error += std::string(out.error.empty() ? "" : "; ") + "radsecproxy: " + conf.field + ": " +
                     std::string(*conf.refused);
        return;
    }
    std::string old;
    // An unreadable file counts as changed, so it is rewritten and the proxy restarted.
    const bool same = read_small_file(conf_path, old) && old == conf.text;
    // Running with identical text: nothing is done or counted, so clients' sessions through the
    // proxy continue.
    if (running > 0 && same)
        return;
    if (setup.argv[0].empty()) {
        out.error += std::string(out.error.empty() ? "" : "; ") + "radsecproxy: not installed";
        return;
    }
    const std::string verb = running > 0 ? "restarted" : "started";
    // daemon_reconfigs is counted in a plan too, so a plan reports the same count as the commit
    // would; processes_spawned counts only real starts.
    ++out.daemon_reconfigs;
    if (dry) {
        out.actions.push_back("radsecproxy " + verb);
        return;
    }
    // The file changes only once the process that read the old one is gone.
    if (running > 0)
        (void)kvdlinux::stop_daemon(setup);
    if (auto err = write_private_file(conf_path, conf.text); !err.empty()) {
        out.error += std::string(out.error.empty() ? "" : "; ") + "radsecproxy: " + err;
        return;
    }
    // Counted before the start, so a start that fails is still counted.
    ++out.processes_spawned;
    kvdlinux::PidRecord rec;
    std::string err;
    if (kvdlinux::start_daemon(setup, &rec, &err) != 0) {
        out.error += std::string(out.error.empty() ? "" : "; ") + "radsecproxy: " + err;
        return;
    }
    out.actions.push_back("radsecproxy " + verb + " (pid " + std::to_string(rec.pid) + ")");
}

void stop_radius_proxy(const std::string &state_dir, std::vector<std::string> *actions)
{
    const kvdlinux::DaemonSetup setup = proxy_setup(state_dir);
    // The pid is read before stopping, because stop_daemon removes the record. A line is still
    // added when only marker-found processes were stopped, just without a pid.
    const pid_t pid = kvdlinux::daemon_pid(state_dir, kRecord);
    const int stopped = kvdlinux::stop_daemon(setup);
    if (actions != nullptr && (pid > 0 || stopped > 0))
        actions->push_back("radsecproxy stopped" +
                           (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()));
    (void)unlink((state_dir + "/" + kConfig).c_str());
}

} // namespace portaccess
