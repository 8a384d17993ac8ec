// eth-portauth: keeps one locked bridge port in step with its hostapd.
// It attaches to hostapd's control socket, opens the port to each client
// hostapd authorizes and closes it again when the client leaves. Started
// and stopped by the platform backend together with that hostapd.
#include "ctrl_client.h"
#include "nas_id_text.h"
#include "port_authorizer.h"
#include "private_file.h"

#include <CLI/CLI.hpp>
#include <cap-ng.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int /*signal*/) { g_stop = 1; }

// hostapd answers a PING within milliseconds; silence this long means it
// is gone.
constexpr int kIdleMs = 5000;
constexpr int kReplyMs = 2000;

bool connect_and_attach(portaccess::CtrlClient &ctrl, const std::string &path)
{
    // hostapd creates its socket before it goes to the background, so a
    // short bounded retry covers only a slow start.
    for (int i = 0; i < 50; ++i) {
        if (ctrl.open(path)) {
            auto reply = ctrl.request("ATTACH", kReplyMs);
            return reply && reply->rfind("OK", 0) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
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

int fail(std::FILE *log, const std::string &what)
{
    (void)std::fprintf(log != nullptr ? log : stderr, "eth-portauth: %s\n", what.c_str());
    return 1;
}

struct Options {
    std::string ctrl_path;
    std::string ifname;
    std::string mode_text = "per-client";
    std::string pid_file;
    std::string log_path;
    bool foreground = false;
    int ready_fd = -1;
};

// The pid file names this very process (a later helper may own it by now).
bool pid_file_is_mine(const std::string &pid_file)
{
    std::string text;
    if (!portaccess::read_small_file(pid_file, text))
        return false;
    long pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return ec == std::errc() && end != text.data() && pid == getpid();
}

void handle_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    (void)sigaction(SIGTERM, &sa, nullptr);
    (void)sigaction(SIGINT, &sa, nullptr);
}

void detach_from_terminal()
{
    (void)setsid();
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        (void)dup2(null_fd, STDIN_FILENO);
        (void)dup2(null_fd, STDOUT_FILENO);
        (void)dup2(null_fd, STDERR_FILENO);
    }
    handle_stop_signals();
}

// Follows hostapd's events until a signal, or until hostapd stops
// answering. 0, or 1 when hostapd went away.
int follow(portaccess::CtrlClient &ctrl, portauth::PortAuthorizer &auth, std::FILE *log,
           const std::string &ctrl_path)
{
    while (g_stop == 0) {
        auto event = ctrl.next_event(kIdleMs);
        if (event) {
            if (auto err = auth.on_event(*event); !err.empty())
                (void)fail(log, err);
            continue;
        }
        if (g_stop != 0)
            break;
        auto pong = ctrl.request("PING", kReplyMs);
        if (!pong || pong->rfind("PONG", 0) != 0)
            return fail(log, ctrl_path + ": hostapd is gone; port closed");
    }
    return 0;
}

// Under the backend's process layer: it says it is ready on the given
// descriptor, then serves until a signal or until hostapd goes.
int serve_in_foreground(const Options &o, portaccess::CtrlClient &ctrl, portauth::PortAuthorizer &auth,
                        std::FILE *log)
{
    handle_stop_signals();
    if (o.ready_fd >= 0) {
        const char ready = '1';
        if (write(o.ready_fd, &ready, 1) != 1)
            return fail(log, std::string("ready descriptor: ") + std::strerror(errno));
        (void)close(o.ready_fd);
    }
    const int status = follow(ctrl, auth, log, o.ctrl_path);
    // Whatever ends the helper, the port is left closed.
    auth.close_port();
    (void)ctrl.request("DETACH", kReplyMs);
    return status;
}

int run(const Options &o)
{
    const auto mode = o.mode_text == "multi-host" ? portauth::Mode::kMultiHost : portauth::Mode::kPerClient;
    std::FILE *log = nullptr;
    if (!o.log_path.empty()) {
        const int fd = open(o.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        log = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (log == nullptr)
            return fail(nullptr, o.log_path + ": " + std::strerror(errno));
    }
    portaccess::BridgePort port;
    if (auto err = port.open(o.ifname); !err.empty())
        return fail(log, err);
    portaccess::CtrlClient ctrl;
    if (!connect_and_attach(ctrl, o.ctrl_path))
        return fail(log, o.ctrl_path + ": hostapd does not answer");
    if (!drop_capabilities())
        return fail(log, "cannot drop capabilities");

    // Start from hostapd's view: whoever it has authorized already.
    portauth::PortAuthorizer auth(port, mode, log);
    auto stations = portaccess::authorized_stations(ctrl);
    if (!stations)
        return fail(log, o.ctrl_path + ": hostapd does not list its stations");
    for (const auto &text : *stations) {
        if (auto mac = portaccess::parse_mac(text)) {
            if (auto err = auth.authorize(*mac); !err.empty())
                return fail(log, err);
        }
    }

    if (o.foreground)
        return serve_in_foreground(o, ctrl, auth, log);
    // Into the background once ready, as hostapd does: the backend's start
    // returns when the port is served.
    const pid_t child = fork();
    if (child < 0)
        return fail(log, std::string("fork: ") + std::strerror(errno));
    if (child > 0) {
        if (auto err = portaccess::write_private_file(o.pid_file, std::to_string(child) + "\n");
            !err.empty()) {
            (void)kill(child, SIGTERM);
            return fail(log, err);
        }
        return 0;
    }
    detach_from_terminal();
    const int status = follow(ctrl, auth, log, o.ctrl_path);
    // Whatever ends the helper, the port is left closed.
    auth.close_port();
    (void)ctrl.request("DETACH", kReplyMs);
    if (pid_file_is_mine(o.pid_file))
        (void)unlink(o.pid_file.c_str());
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        Options o;
        CLI::App app{"Opens a locked bridge port to the clients its hostapd authorizes."};
        app.add_option("--ctrl", o.ctrl_path, "hostapd's control socket")->required();
        app.add_option("--port", o.ifname, "the bridge port hostapd serves")->required();
        app.add_option("--mode", o.mode_text, "per-client or multi-host")
            ->check(CLI::IsMember({"per-client", "multi-host"}));
        auto *foreground = app.add_flag("--foreground", o.foreground, "stay in the foreground; no pid file");
        app.add_option("--pid-file", o.pid_file, "written once running in the background")
            ->excludes(foreground);
        app.add_option("--ready-fd", o.ready_fd, "descriptor to write '1' to once serving")
            ->needs(foreground)
            ->check(CLI::Range(3, 1 << 20));
        app.add_option("--log", o.log_path, "one line per authorization change");
        CLI11_PARSE(app, argc, argv);
        if (!o.foreground && o.pid_file.empty())
            return fail(nullptr, "--pid-file is required without --foreground");
        return run(o);
    } catch (const std::exception &e) {
        return fail(nullptr, e.what());
    }
}
