/*
 * Runs and stops daemon programs. run_until_backgrounded forks, execs with only PATH in the
 * environment, and polls until the child exits. A daemon exits that way once it has gone to the
 * background. running_pid trusts a pid file only when /proc shows that path among the process's
 * arguments. stop_daemon builds on running_pid, sending SIGTERM and then SIGKILL while polling
 * liveness through /proc.
 */
#include "daemon_process.h"

#include "private_file.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace portaccess {

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// After fork, in the child: async-signal-safe calls only.
[[noreturn]] void exec_child(char *const argv[], char *const envp[])
{
    // O_CLOEXEC marks only this descriptor; the dup2 copies on 0, 1 and 2 stay open across execve.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
    // Nothing of the parent (netlink sockets, the store) is inherited.
    const long max_fd = sysconf(_SC_OPEN_MAX);
    // Closing stops at descriptor 65536 even when the limit is higher.
    for (long fd = 3; fd < max_fd && fd < 65536; ++fd)
        close(static_cast<int>(fd));
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and execve, so it is cleared here for the daemon.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, envp);
    // Reached only when execve fails; the parent reports exit status 127 as "cannot be run".
    _exit(127);
}

// Alive and not a zombie (a zombie's cmdline reads empty).
bool is_alive(int pid)
{
    std::string cmdline;
    return read_small_file("/proc/" + std::to_string(pid) + "/cmdline", cmdline) && !cmdline.empty();
}

} // namespace

std::string run_until_backgrounded(const std::vector<std::string> &argv, int timeout_ms)
{
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    static char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {path_env, nullptr};
    const pid_t pid = fork();
    if (pid < 0)
        return argv[0] + ": fork: " + std::strerror(errno);
    if (pid == 0)
        exec_child(args.data(), envp);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        // WNOHANG plus a 20 ms sleep polls the child instead of blocking past the deadline.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return argv[0] + ": wait: " + std::strerror(errno);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie is left behind.
            waitpid(pid, &status, 0);
            return argv[0] + ": did not start within " + std::to_string(timeout_ms / 1000) + " s";
        }
        sleep_ms(20);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return argv[0] + ": cannot be run";
    return argv[0] + ": failed to start (status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
}

int running_pid(const std::string &pid_file)
{
    std::string text;
    if (!read_small_file(pid_file, text))
        return 0;
    char *end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    // Pids 0 and 1, anything above 4194304, and text with no leading digits are refused.
    if (pid <= 1 || pid > 4194304 || end == text.c_str())
        return 0;
    std::string cmdline;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/cmdline", cmdline))
        return 0;
    // Arguments are NUL-separated; the pid file's path must be one of them.
    std::size_t start = 0;
    while (start < cmdline.size()) {
        const std::size_t nul = cmdline.find('\0', start);
        // "/usr/sbin/d\0-P\0/s/d.pid\0" is checked as three arguments, and the third equals a
        // pid_file of "/s/d.pid".
        const std::size_t len = (nul == std::string::npos ? cmdline.size() : nul) - start;
        if (cmdline.compare(start, len, pid_file) == 0)
            return static_cast<int>(pid);
        start += len + 1;
    }
    return 0;
}

bool stop_daemon(const std::string &pid_file)
{
    const int pid = running_pid(pid_file);
    if (pid > 0) {
        // Up to 250 polls of 20 ms follow SIGTERM. If the process is still alive, SIGKILL follows
        // with up to 100 more polls (2 s).
        kill(pid, SIGTERM);
        // hostapd and the helper clean up within a second; 5 s is generous.
        for (int i = 0; i < 250 && is_alive(pid); ++i)
            sleep_ms(20);
        if (is_alive(pid)) {
            kill(pid, SIGKILL);
            for (int i = 0; i < 100 && is_alive(pid); ++i)
                sleep_ms(20);
        }
    }
    // The pid file is removed even when no matching process was found.
    unlink(pid_file.c_str());
    return pid > 0;
}

std::string find_program(const std::vector<std::string> &candidates)
{
    for (const auto &c : candidates) {
        // access checks execute permission for the real user. The first path that passes is
        // returned, and an empty string means none passed.
        if (access(c.c_str(), X_OK) == 0)
            return c;
    }
    return {};
}

} // namespace portaccess
