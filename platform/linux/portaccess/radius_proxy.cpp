/*
 * Runs radsecproxy as the local RADIUS proxy that authenticator ports can point their server slots
 * at. proxy_host_secret reads the stored client secret or makes a new one, and with_proxy_secret
 * writes it into every slot that names the proxy. settle_radius_proxy then takes that secret back
 * from the ports, renders the whole config from HOST.json's upstreams, and starts, restarts or
 * stops the daemon. It restarts only when the rendered text differs from the file on disk.
 * stop_radius_proxy stops the daemon with no conditions and removes its file.
 */
#include "radius_proxy.h"

#include "private_file.h"
#include "process.h"
#include "socket_owner.h"
#include "value_check.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvdlinux::portaccess {

namespace {

// Names inside the state directory. The record and log go to DaemonSetup by bare name; the config
// is joined to the path that radsecproxy is given.
constexpr const char *kRecord = "radsecproxy.pid";
constexpr const char *kConfig = "radsecproxy.conf";
constexpr const char *kLog = "radsecproxy.log";
// What a dry run hands its clients: the apply makes the real one.
constexpr const char *kDrySecret = "secret-made-by-the-apply";
constexpr Refusal kBadProxyValue{kInternal, "value holds a character radsecproxy's file cannot carry"};

// An exact text match: a slot counts only when its address is spelled exactly as kProxyAddress.
bool uses_proxy(const AaaServer &s) { return s.addr == kProxyAddress; }

// radsecproxy's values: no whitespace, quote, backslash, brace or '#'
// (HOST.json's are checked when it is read; the ports' secret here).
bool plain(const std::string &v)
{
    // An empty value is refused. Bytes must lie above 0x20 and below 0x7f, which excludes space,
    // control bytes, DEL and all non-ASCII bytes; "s3cret" passes, while "my secret" and "a#b"
    // fail.
    return !v.empty() && std::ranges::all_of(v, [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u > 0x20 && u < 0x7f && std::string_view("\"\\#'{}").find(ch) == std::string_view::npos;
    });
}

std::string block(const std::string &kind, const std::string &name, const std::vector<std::string> &lines)
{
    // For example, block("client", "x", {"type udp"}) gives "client x {\n\ttype udp\n}\n".
    std::string t = kind;
    t.append(" ").append(name).append(" {\n");
    for (const std::string &l : lines)
        t.append("\t").append(l).append("\n");
    t.append("}\n");
    return t;
}

// A RadSec server's block: its certificate must name it. By default its
// address (or the name given as host) against the certificate's
// subjectAltName or CN, radsecproxy's own check; with a server_name, that
// name as the whole CN (this radsecproxy cannot check another name than
// its host against subjectAltName).
std::vector<std::string> tls_server_lines(const ProxyUpstream &u, const std::string &host_name,
                                          const std::string &name)
{
    // A RadSec server uses auth_port for everything; acct_port is not used here.
    std::vector<std::string> lines = {"host " + host_name, "port " + std::to_string(u.auth_port), "type tls",
                                      "tls " + name, "secret " + u.secret};
    if (u.server_name.empty()) {
        lines.emplace_back("CertificateNameCheck on");
    } else {
        // Each dot becomes "[.]" so the regex matches it literally; "a.b" gives /^a[.]b$/.
        std::string pattern;
        for (char ch : u.server_name)
            pattern += ch == '.' ? std::string("[.]") : std::string(1, ch);
        lines.emplace_back("CertificateNameCheck off");
        lines.push_back("MatchCertificateAttribute CN:/^" + pattern + "$/");
    }
    lines.emplace_back("StatusServer on");
    return lines;
}

// The upstreams' tls, server and realm blocks, or the upstream whose value
// cannot go into the file.
Result<std::string> upstream_blocks(const HostContext &host)
{
    // t collects the tls and server blocks in upstream order; realm collects the server lines of
    // the single catch-all realm written after the loop.
    std::string t;
    std::string realm;
    for (std::size_t i = 0; i < host.proxy_upstreams.size(); ++i) {
        const ProxyUpstream &u = host.proxy_upstreams[i];
        // Upstream names are 1-based (upstream1, upstream2, …), and refusals count the same way.
        const std::string name = "upstream" + std::to_string(i + 1);
        // Every value that reaches the file is checked; the certificate paths are checked only
        // when the upstream uses TLS.
        const bool ok = plain(u.addr) && plain(u.secret) &&
                        (!u.tls || (plain(u.ca_cert) && plain(u.client_cert) && plain(u.client_key)));
        if (!ok)
            return refuse(kBadProxyValue, "radius_proxy upstream " + std::to_string(i + 1));
        // radsecproxy takes an IPv6 host in brackets.
        const std::string host_name = u.addr.find(':') != std::string::npos ? "[" + u.addr + "]" : u.addr;
        if (u.tls) {
            t += block("tls", name,
                       {"CACertificateFile " + u.ca_cert, "CertificateFile " + u.client_cert,
                        "CertificateKeyFile " + u.client_key});
            t += block("server", name, tls_server_lines(u, host_name, name));
            // Over TLS, one server carries both authentication and accounting, so the realm names
            // it twice.
            realm.append("\tserver ").append(name).append("\n\taccountingServer ").append(name).append("\n");
        } else {
            // Over UDP, authentication and accounting go to separate server blocks on their own
            // ports; only the authentication one gets StatusServer.
            t += block("server", name,
                       {"host " + host_name, "port " + std::to_string(u.auth_port), "type udp",
                        "secret " + u.secret, "StatusServer on"});
            t += block("server", name + "-acct",
                       {"host " + host_name, "port " + std::to_string(u.acct_port), "type udp",
                        "secret " + u.secret});
            realm.append("\tserver ")
                .append(name)
                .append("\n\taccountingServer ")
                .append(name)
                .append("-acct\n");
        }
    }
    // With no upstreams this block would be empty, but settle_radius_proxy stops the proxy before
    // it gets here.
    t.append("realm * {\n").append(realm).append("}\n");
    return t;
}

const std::vector<unsigned> &proxy_ports()
{
    // These match the two ListenUDP ports written by radsecproxy_config.
    static const std::vector<unsigned> ports = {1812, 1813};
    return ports;
}

// Ready once the process we started holds the proxy's sockets, and no
// other process holds one that receives what is sent to them.
bool listening(pid_t pid) { return loopback_ports_owned(pid, proxy_ports()).empty(); }

// argv[0] is empty when the program is not found; settle_radius_proxy checks this only when a
// start is needed. Readiness waits up to 10 s for listening(), and a stop allows 3 s of grace.
kvdlinux::DaemonSetup proxy_setup(const std::string &state_dir, int dirfd)
{
    kvdlinux::DaemonSetup s;
    s.state_dir = state_dir;
    s.state_dir_fd = dirfd;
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

// Returns the first proxy slot of an authenticator port, looking at auth before acct. It relies on
// with_proxy_secret having given every such slot the same secret. Returns empty when no port uses
// the proxy.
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

Result<std::string> radsecproxy_config(const HostContext &host, const std::string &client_secret)
{
    // The secret comes from the ports, not HOST.json, so it is checked here; an empty secret is
    // refused too.
    if (!plain(client_secret))
        return refuse(kBadProxyValue, "local RADIUS proxy secret");
    std::string t = "# The local RADIUS proxy, written by the platform backend.\n";
    // Listens only on loopback, on the two ports that listening() and the listener check in
    // settle_radius_proxy look at.
    t += "ListenUDP 127.0.0.1:1812\nListenUDP 127.0.0.1:1813\nLogLevel 3\n";
    // hostapd's requests leave from HOST.json nas_ip when it is set.
    std::vector<std::string> client = {std::string("host ") + kProxyAddress};
    // nas_ip is added as a second client host so that requests sent from that source are accepted.
    // It is skipped when it equals the proxy address, so the host is not listed twice.
    if (!host.nas_ip.empty() && host.nas_ip != kProxyAddress) {
        if (!plain(host.nas_ip))
            return refuse(kBadProxyValue, "nas_ip");
        client.push_back("host " + host.nas_ip);
    }
    client.emplace_back("type udp");
    client.push_back("secret " + client_secret);
    t += block("client", "ethcfg-local", client);
    Result<std::string> upstreams = upstream_blocks(host);
    if (!upstreams.ok())
        return upstreams.take_error();
    t += *upstreams;
    return t;
}

namespace {

// No port uses the proxy (or it has nowhere to forward): it stops.
void stop_unused(const HostContext &host, const kvdlinux::DaemonSetup &setup,
                 const kvdlinux::ProcessScan &scan, pid_t running, bool dry, CommitOutcome &out)
{
    // A dry run lists the stop without a pid and touches nothing. A real run removes the config
    // even when no process was running.
    if (running > 0) {
        if (!dry)
            (void)kvdlinux::stop_daemon(setup, scan);
        out.actions.push_back("radsecproxy stopped" + (dry ? "" : " (pid " + std::to_string(running) + ")"));
        ++out.daemon_reconfigs;
    }
    if (!dry)
        remove_dir_file(host.state_dir_fd, host.state_dir, host.state_dir + "/" + kConfig);
}

// (Re)starts it on text; the file changes only once the process that
// read the old one is gone.
Error start_with(const HostContext &host, const kvdlinux::DaemonSetup &setup,
                 const kvdlinux::ProcessScan &scan, const std::string &text, pid_t running, bool dry,
                 CommitOutcome &out)
{
    // Counted for a start or a restart, in dry runs too.
    const std::string verb = running > 0 ? "restarted" : "started";
    ++out.daemon_reconfigs;
    if (dry) {
        out.actions.push_back("radsecproxy " + verb);
        return Error();
    }
    if (running > 0)
        (void)kvdlinux::stop_daemon(setup, scan);
    if (auto err = write_dir_file(host.state_dir_fd, host.state_dir, host.state_dir + "/" + kConfig, text);
        !err.empty())
        return Error(kInternal, err);
    // Counted before the start is tried, so a failed start still counts as a spawn.
    ++out.processes_spawned;
    kvdlinux::PidRecord rec;
    if (kvdlinux::Error e = kvdlinux::start_daemon(setup, scan, &rec); !e.ok()) {
        // Not ready: a socket of another process is the likely cause.
        const std::string why = loopback_ports_owned(0, proxy_ports());
        return Error::from_errno(e.status(), e.sys_errno(),
                                 e.message() + (why.empty() ? "" : " (" + why + ")"));
    }
    out.actions.push_back("radsecproxy " + verb + " (pid " + std::to_string(rec.pid) + ")");
    return Error();
}

// The proxy's failures, each one line.
Error proxy_error(const std::string &why) { return Error(kInternal, "radsecproxy: " + why); }

} // namespace

Error settle_radius_proxy(const HostContext &host, const std::vector<PortSettings> &ports, bool dry,
                          const kvdlinux::ProcessScan &scan, CommitOutcome &out)
{
    // A dry run only reads the record; a real one settles it against the scan, which can find a
    // process whose record was lost.
    const kvdlinux::DaemonSetup setup = proxy_setup(host.state_dir, host.state_dir_fd);
    const std::string secret = proxy_client_secret(ports);
    const pid_t running = dry ? kvdlinux::daemon_pid(setup) : kvdlinux::settle_daemon(setup, scan);
    // The proxy stops when no port uses it or it has nowhere to forward. The notice appears only
    // when ports do use it.
    if (secret.empty() || host.proxy_upstreams.empty()) {
        if (!secret.empty())
            out.notices.emplace_back("the local RADIUS proxy has no upstream in HOST.json (radius_proxy): "
                                     "its ports refuse every client");
        stop_unused(host, setup, scan, running, dry, out);
        return Error();
    }
    const Result<std::string> conf = radsecproxy_config(host, secret);
    if (!conf.ok())
        return conf.error().about("radsecproxy");
    std::string old;
    // A running proxy whose file already holds this exact text is kept. An unreadable or different
    // file leads to a restart.
    if (running > 0 &&
        read_dir_file(host.state_dir_fd, host.state_dir, host.state_dir + "/" + kConfig, old) &&
        old == *conf) {
        // Still ours alone: a socket another process bound since (beside
        // a wildcard one, say) would answer for the proxy.
        if (const std::string why = dry ? std::string() : loopback_ports_owned(running, proxy_ports());
            !why.empty())
            return proxy_error("pid " + std::to_string(running) + " is not the only listener: " + why);
        return Error();
    }
    // Reached only when a start or restart is needed, so a running proxy with unchanged text is
    // kept even if the program is gone.
    if (setup.argv[0].empty())
        return proxy_error("not installed");
    if (Error e = start_with(host, setup, scan, *conf, running, dry, out); !e.ok())
        return e.about("radsecproxy");
    return Error();
}

bool uses_local_proxy(const PortSettings &port)
{
    // Only authenticator ports count; a single proxy slot in either auth or acct is enough.
    if (!is_authenticator(port.role))
        return false;
    return std::ranges::any_of(port.auth, uses_proxy) || std::ranges::any_of(port.acct, uses_proxy);
}

Result<std::string> proxy_host_secret(const HostContext &host, bool dry)
{
    const std::string path = host.state_dir + "/" + kProxySecretFile;
    std::string text;
    if (read_dir_file(host.state_dir_fd, host.state_dir, path, text)) {
        // Trailing newlines are stripped because the secret is written with one below.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        // Accepts 32 to 64 plain characters; a secret made here is 48.
        if (text.size() >= 32 && text.size() <= 64 && plain(text))
            return text;
        // A dry run never writes, so a damaged or missing file gives the placeholder instead.
        if (dry)
            return std::string(kDrySecret);
        // Damaged: a new one, which every client of the proxy gets below.
    } else if (dry) {
        return std::string(kDrySecret);
    }
    // 24 random bytes give 48 hex characters, which pass the length and plain checks on the next
    // read. getrandom with flags 0 waits for the kernel's pool. EINTR is retried and short reads
    // are added up; zero or any other error fails.
    unsigned char bytes[24];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Error(kInternal, "cannot make the local RADIUS proxy's secret: no random bytes");
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string secret;
    for (unsigned char b : bytes) {
        // High nibble first: the byte 0xa7 gives "a7".
        secret += kHex[b >> 4];
        secret += kHex[b & 15];
    }
    if (auto e = write_dir_file(host.state_dir_fd, host.state_dir, path, secret + "\n"); !e.empty())
        return Error(kInternal, e);
    return secret;
}

std::vector<PortSettings> with_proxy_secret(std::vector<PortSettings> ports, const std::string &secret)
{
    // Every port's slots are set, whatever its role. The vector is taken by value and the changed
    // copy is returned.
    for (PortSettings &p : ports) {
        for (auto *list : {&p.auth, &p.acct}) {
            for (AaaServer &s : *list) {
                if (uses_proxy(s))
                    s.secret = secret;
            }
        }
    }
    return ports;
}

void stop_radius_proxy(const std::string &state_dir, int dirfd, const kvdlinux::ProcessScan &scan,
                       std::vector<std::string> *actions)
{
    const kvdlinux::DaemonSetup setup = proxy_setup(state_dir, dirfd);
    // The pid is read before the stop so the action line can name it. A line is added when there
    // was a record or the stop reports a process stopped.
    const pid_t pid = kvdlinux::daemon_pid(setup);
    const int stopped = kvdlinux::stop_daemon(setup, scan);
    if (actions != nullptr && (pid > 0 || stopped > 0))
        actions->push_back("radsecproxy stopped" +
                           (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()));
    // The config is removed whether or not anything was running.
    remove_dir_file(dirfd, state_dir, state_dir + "/" + kConfig);
}

} // namespace kvdlinux::portaccess
