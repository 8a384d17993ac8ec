// eth-portauth: keeps one locked bridge port in step with its hostapd.
// It attaches to hostapd's control socket, opens the port to each client
// hostapd authorizes and closes it again when the client leaves. Started
// and stopped by the platform backend together with that hostapd.
#include "ctrl_client.h"
#include "nas_id.h"
#include "port_authorizer.h"
#include "private_file.h"

#include <CLI/CLI.hpp>
#include <cap-ng.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// hostapd answers a PING within milliseconds; silence this long means it
// is gone.
constexpr int kIdleMs = 5000;
constexpr int kReplyMs = 2000;

bool connect_and_attach(dot1x::CtrlClient &ctrl, const std::string &path)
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
    std::fprintf(log ? log : stderr, "eth-portauth: %s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string ctrl_path, ifname, mode_text = "per-client", pid_file, log_path;
    CLI::App app{"Opens a locked bridge port to the clients its hostapd authorizes."};
    app.add_option("--ctrl", ctrl_path, "hostapd's control socket")->required();
    app.add_option("--port", ifname, "the bridge port hostapd serves")->required();
    app.add_option("--mode", mode_text, "per-client or multi-host")
        ->check(CLI::IsMember({"per-client", "multi-host"}));
    app.add_option("--pid-file", pid_file, "written once running in the background")->required();
    app.add_option("--log", log_path, "one line per authorization change");
    CLI11_PARSE(app, argc, argv);
    const auto mode = mode_text == "multi-host" ? portauth::Mode::kMultiHost : portauth::Mode::kPerClient;

    std::FILE *log = nullptr;
    if (!log_path.empty()) {
        const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        log = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (!log)
            return fail(nullptr, log_path + ": " + std::strerror(errno));
    }
    dot1x::BridgePort port;
    if (auto err = port.open(ifname); !err.empty())
        return fail(log, err);
    dot1x::CtrlClient ctrl;
    if (!connect_and_attach(ctrl, ctrl_path))
        return fail(log, ctrl_path + ": hostapd does not answer");
    if (!drop_capabilities())
        return fail(log, "cannot drop capabilities");

    // Start from hostapd's view: whoever it has authorized already.
    portauth::PortAuthorizer auth(port, mode, log);
    auto stations = dot1x::authorized_stations(ctrl);
    if (!stations)
        return fail(log, ctrl_path + ": hostapd does not list its stations");
    for (const auto &text : *stations) {
        if (auto mac = dot1x::parse_mac(text)) {
            if (auto err = auth.authorize(*mac); !err.empty())
                return fail(log, err);
        }
    }

    // Into the background once ready, as hostapd does: the backend's start
    // returns when the port is served.
    const pid_t child = fork();
    if (child < 0)
        return fail(log, std::string("fork: ") + std::strerror(errno));
    if (child > 0) {
        if (auto err = dot1x::write_private_file(pid_file, std::to_string(child) + "\n"); !err.empty()) {
            kill(child, SIGTERM);
            return fail(log, err);
        }
        return 0;
    }
    setsid();
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int status = 0;
    while (!g_stop) {
        auto event = ctrl.next_event(kIdleMs);
        if (event) {
            if (auto err = auth.on_event(*event); !err.empty())
                std::fprintf(log ? log : stderr, "eth-portauth: %s\n", err.c_str());
            continue;
        }
        if (g_stop)
            break;
        auto pong = ctrl.request("PING", kReplyMs);
        if (!pong || pong->rfind("PONG", 0) != 0) {
            fail(log, ctrl_path + ": hostapd is gone; port closed");
            status = 1;
            break;
        }
    }
    // Whatever ends the helper, the port is left closed.
    auth.close_port();
    ctrl.request("DETACH", kReplyMs);
    std::string pid_text;
    if (dot1x::read_small_file(pid_file, pid_text) && std::atoi(pid_text.c_str()) == getpid())
        unlink(pid_file.c_str());
    return status;
}
