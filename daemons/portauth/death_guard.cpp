#include "death_guard.h"

#include "bridge_port.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace portauth {

namespace {

constexpr char kStandDown = 'q';
constexpr int kGuardFd = 3;

volatile std::sig_atomic_t g_guard_signal = 0;
void on_guard_signal(int /*signal*/) { g_guard_signal = 1; }

// Lock and flush, retried: the helper is gone and nobody else will.
void close_port(const std::string &ifname)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        kvdlinux::portaccess::BridgePort port;
        if (!port.open(ifname).empty())
            return; // the interface is gone: nothing passes it
        const std::string locked = port.set_locked(true);
        const std::string flushed = port.forget_all();
        const auto left = port.read_entries(false);
        if (locked.empty() && flushed.empty() && left && left->empty())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void close_ports(const std::vector<std::string> &ifnames)
{
    for (const std::string &ifname : ifnames)
        close_port(ifname);
}

[[noreturn]] void guard_main(const std::vector<std::string> &ifnames, int read_fd)
{
    (void)prctl(PR_SET_NAME, "portauth-guard", 0, 0, 0);
    // Its own process group: a starter that kills the helper's group with
    // SIGKILL does not take the guard with it.
    (void)setpgid(0, 0);
    // Only the pipe is kept: the helper's sockets and files are its own.
    if (read_fd != kGuardFd) {
        (void)dup2(read_fd, kGuardFd);
        (void)close(read_fd);
    }
    (void)close_range(kGuardFd + 1, ~0U, 0);
    // The helper blocks its terminating signals for its signalfd; the
    // guard takes them itself: one of them closes the port as EOF does.
    struct sigaction sa {};
    sa.sa_handler = on_guard_signal;
    for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        (void)sigaction(s, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    for (;;) {
        char byte = 0;
        const ssize_t n = read(kGuardFd, &byte, 1);
        if (n == 1 && byte == kStandDown)
            _exit(0);
        if (n < 0 && errno == EINTR && g_guard_signal == 0)
            continue;
        if (n == 1)
            continue;
        // End of file (the helper died), an error, or a signal.
        close_ports(ifnames);
        _exit(0);
    }
}

} // namespace

DeathGuard::~DeathGuard()
{
    if (pipe_ >= 0)
        (void)close(pipe_);
}

std::string DeathGuard::start(const std::vector<std::string> &ifnames)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::string("guard: pipe: ") + std::strerror(errno);
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        (void)close(fds[0]);
        (void)close(fds[1]);
        return std::string("guard: fork: ") + std::strerror(e);
    }
    if (pid == 0) {
        (void)close(fds[1]);
        guard_main(ifnames, fds[0]);
    }
    (void)close(fds[0]);
    if (pipe_ >= 0)
        (void)close(pipe_);
    pipe_ = fds[1];
    pid_ = pid;
    return {};
}

bool DeathGuard::alive()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0)
        return true;
    pid_ = -1;
    return false;
}

void DeathGuard::stand_down()
{
    if (pipe_ < 0)
        return;
    const char byte = kStandDown;
    (void)!write(pipe_, &byte, 1);
    (void)close(pipe_);
    pipe_ = -1;
    if (pid_ <= 0)
        return;
    // It leaves within a millisecond or so; a reload waits on this, so
    // look often (2 s at most in all).
    for (int i = 0; i < 2000; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_ = -1;
}

} // namespace portauth
