// eth-portauth: keeps locked bridge ports in step with hostapd. For each
// port it attaches to hostapd's control socket of that port, opens the
// port to each client hostapd authorizes and closes it again when the
// client leaves, checks the bridge against hostapd's stations every few
// seconds, drops every client when the link goes, and closes the port
// whenever it stops or hostapd stops answering. The platform backend
// runs one for every port of a host (--ports-file, re-read on SIGHUP);
// --port serves a single port.
#include "death_guard.h"
#include "port_set.h"
#include "port_watcher.h"

#include <CLI/CLI.hpp>
#include <cap-ng.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr int kAttachMs = 5000;
// Every signal whose default action ends the process: each closes every
// port first. SIGKILL cannot be caught; the guard covers it. SIGHUP
// re-reads the port set (with --ports-file; it ends a single port's
// helper like the others). MIPS has no SIGSTKFLT.
constexpr int kTerminating[] = {SIGTERM,   SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
                                SIGSTKFLT
#endif
};

int fail(std::FILE *log, const std::string &what)
{
    (void)std::fprintf(log != nullptr ? log : stderr, "eth-portauth: %s\n", what.c_str());
    (void)std::fflush(log != nullptr ? log : stderr);
    return 1;
}

// Only CAP_NET_ADMIN is needed from here on: the forwarding table and the
// port flag. The control socket and the state files are root's own.
bool drop_capabilities()
{
    capng_clear(CAPNG_SELECT_BOTH);
    if (capng_update(CAPNG_ADD, static_cast<capng_type_t>(CAPNG_EFFECTIVE | CAPNG_PERMITTED),
                     CAP_NET_ADMIN) != 0)
        return false;
    return capng_apply(CAPNG_SELECT_BOTH) == 0;
}

// The OOM killer's SIGKILL would leave the port to the guard; better it
// picks another process (both are small). Without CAP_SYS_RESOURCE (in a
// container) the kernel refuses: the guard still covers that death, so
// the starter is told and nothing more.
void shun_oom_killer()
{
    const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "-1000", 5) != 5)
        (void)fail(nullptr, std::string("oom_score_adj: ") + std::strerror(errno));
    if (fd >= 0)
        (void)close(fd);
}

// The terminating signals arrive through a descriptor the loop polls, so
// the port is closed from ordinary code, not from a handler.
int signal_fd()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kTerminating)
        sigaddset(&set, s);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignore, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

struct Options {
    std::string ctrl_path;
    std::string ifname;
    std::string ports_file;
    std::string served_file;
    std::string mode_text = "per-client";
    std::string log_path;
    std::string clients_file;
    int ready_fd = -1;
};

// hostapd's socket is STATE/hostapd-IF.ctrl/IF; the list of clients to
// prompt after a restart lives beside it in STATE.
std::string default_clients_file(const Options &o)
{
    std::string dir = o.ctrl_path;
    for (int i = 0; i < 2; ++i) {
        const auto slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    }
    return (dir.empty() ? std::string("/") : dir) + "/eth-portauth-" + o.ifname + ".clients";
}

void say_ready(int &fd)
{
    if (fd < 0)
        return;
    (void)!write(fd, "1", 1);
    (void)close(fd);
    fd = -1;
}

// Serves the port until a terminating signal.
void serve(portauth::PortWatcher &watcher, portauth::DeathGuard &guard, int sig_fd, std::FILE *log,
           const std::string &ifname)
{
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back(pollfd{sig_fd, POLLIN, 0});
        watcher.add_fds(fds);
        const int n = poll(fds.data(), fds.size(), watcher.ms_until_due());
        if (n < 0 && errno != EINTR)
            return;
        if ((fds[0].revents & POLLIN) != 0)
            return;
        watcher.service(fds);
        if (!guard.alive()) {
            if (const std::string err = guard.start({ifname}); !err.empty())
                (void)fail(log, std::string(ifname).append(": ").append(err));
        }
    }
}

std::string dir_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Which signal the descriptor holds; 0 when none could be read.
int take_signal(int sig_fd)
{
    signalfd_siginfo info{};
    if (read(sig_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

// Serves every port of the set until a terminating signal; SIGHUP
// re-reads the set.
void serve_set(portauth::PortSet &set, int sig_fd, std::FILE *log)
{
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back(pollfd{sig_fd, POLLIN, 0});
        set.add_fds(fds);
        const int n = poll(fds.data(), fds.size(), set.ms_until_due());
        if (n < 0 && errno != EINTR)
            return;
        if ((fds[0].revents & POLLIN) != 0) {
            const int sig = take_signal(sig_fd);
            if (sig != SIGHUP)
                return;
            if (auto err = set.reload(); !err.empty()) {
                (void)fail(log, err);
                return;
            }
            continue;
        }
        set.service(fds);
        if (auto err = set.keep_guard(); !err.empty())
            (void)fail(log, err);
    }
}

int run_set(Options o, std::FILE *log, int sig_fd)
{
    portauth::PortSet set(o.ports_file, o.served_file, dir_of(o.ports_file), log);
    // From here on every port it serves is closed whatever becomes of
    // this process.
    if (auto err = set.reload(); !err.empty())
        return fail(log, err);
    say_ready(o.ready_fd);
    serve_set(set, sig_fd, log);
    // Whatever ends the helper, every port is left closed.
    set.stop();
    return 0;
}

int run(Options o)
{
    const auto mode = o.mode_text == "multi-host" ? portauth::Mode::kMultiHost : portauth::Mode::kPerClient;
    std::FILE *log = nullptr;
    if (!o.log_path.empty()) {
        const int fd = open(o.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        log = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (log == nullptr)
            return fail(nullptr, o.log_path + ": " + std::strerror(errno));
    }
    const int sig_fd = signal_fd();
    if (sig_fd < 0)
        return fail(log, std::string("signals: ") + std::strerror(errno));
    shun_oom_killer();
    if (!drop_capabilities())
        return fail(log, "cannot drop capabilities");
    if (!o.ports_file.empty())
        return run_set(std::move(o), log, sig_fd);
    // From here on the port is closed whatever becomes of this process.
    portauth::DeathGuard guard;
    if (auto err = guard.start({o.ifname}); !err.empty())
        return fail(log, o.ifname + ": " + err);
    portauth::PortWatcher watcher({o.ifname, o.ctrl_path, o.clients_file, mode, {}, {}, {}}, log);
    if (auto err = watcher.start(kAttachMs); !err.empty()) {
        (void)watcher.stop();
        guard.stand_down();
        return fail(log, err);
    }
    say_ready(o.ready_fd);
    serve(watcher, guard, sig_fd, log, o.ifname);
    // Whatever ends the helper, the port is left closed.
    if (auto err = watcher.stop(); !err.empty())
        (void)fail(log, err);
    guard.stand_down();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        Options o;
        CLI::App app{"Opens a locked bridge port to the clients its hostapd authorizes."};
        auto *ctrl = app.add_option("--ctrl", o.ctrl_path, "hostapd's control socket of the one port");
        auto *port = app.add_option("--port", o.ifname, "the one bridge port hostapd serves");
        auto *ports = app.add_option("--ports-file", o.ports_file,
                                     "every port to serve, 'IFNAME MODE STAMP' a line; re-read on SIGHUP");
        app.add_option("--served-file", o.served_file,
                       "with --ports-file: the ports served, written after each read")
            ->needs(ports);
        ctrl->needs(port)->excludes(ports);
        port->needs(ctrl)->excludes(ports);
        app.add_option("--mode", o.mode_text, "per-client or multi-host")
            ->check(CLI::IsMember({"per-client", "multi-host"}));
        app.add_option("--ready-fd", o.ready_fd, "'1' is written here once every port is served")
            ->check(CLI::Range(0, 65535));
        app.add_option("--log", o.log_path, "one line per authorization change");
        app.add_option("--clients-file", o.clients_file,
                       "the clients to ask again after a restart (default: beside hostapd's socket folder)");
        CLI11_PARSE(app, argc, argv);
        if (o.ports_file.empty() && o.ifname.empty())
            return fail(nullptr, "--port and --ctrl, or --ports-file, are required");
        if (!o.ports_file.empty() && o.served_file.empty())
            o.served_file = o.ports_file + ".served";
        if (o.clients_file.empty() && o.ports_file.empty())
            o.clients_file = default_clients_file(o);
        return run(std::move(o));
    } catch (const std::exception &e) {
        return fail(nullptr, e.what());
    }
}
