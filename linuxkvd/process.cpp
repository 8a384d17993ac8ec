#include "process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "atomic_file.h"

namespace kvdlinux {

namespace {

int read_full(int fd, void *buf, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, static_cast<char *>(buf) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(done);
}

void write_full(int fd, const void *buf, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, static_cast<const char *>(buf) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::string exe_of(pid_t pid)
{
    char link[64];
    (void)std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return {};
    return std::string(target, static_cast<std::size_t>(n));
}

// Child side of spawn_detached, after fork: only async-signal-safe calls.
[[noreturn]] void become_daemon(char *const *argv, const char *log_path, int report_fd)
{
    (void)::setsid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        const int zero = 0;
        write_full(report_fd, &zero, sizeof zero);
        write_full(report_fd, &e, sizeof e);
        ::_exit(1);
    }
    if (pid > 0) {
        // The intermediate: hands the daemon's pid over and leaves, so the
        // daemon is nobody's child here.
        const int p = pid;
        write_full(report_fd, &p, sizeof p);
        ::_exit(0);
    }
    // The daemon.
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        (void)::sigaction(sig, &dfl, nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (in >= 0)
        (void)::dup2(in, 0);
    if (out >= 0) {
        (void)::dup2(out, 1);
        (void)::dup2(out, 2);
    }
    // Every other descriptor of ours closes at exec; the report pipe too,
    // which tells the parent that exec succeeded.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        const long max = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    (void)::chdir("/");
    // Nothing of the caller's environment: it is not ours to hand on, and
    // the daemons need none of it.
    static char path_only[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *const env[] = {path_only, nullptr};
    ::execve(argv[0], argv, env);
    const int e = errno;
    write_full(report_fd, &e, sizeof e);
    ::_exit(127);
}

} // namespace

std::string find_program(const std::string &name)
{
    for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

unsigned long long process_start_time(pid_t pid)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::string text;
    if (read_small_file(path, 4096, &text) != 0)
        return 0;
    // The command name may hold spaces and parentheses: fields count from
    // the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(text.substr(close + 1));
    std::string field;
    // Fields 3..21 precede the start time (field 22).
    for (int i = 3; i <= 21; ++i)
        if (!(in >> field))
            return 0;
    unsigned long long start = 0;
    if (!(in >> start))
        return 0;
    return start;
}

int spawn_detached(const std::vector<std::string> &argv, const std::string &log_path, PidRecord *out)
{
    // Everything the child needs is built before fork.
    std::vector<std::string> args = argv;
    std::vector<char *> cargs;
    cargs.reserve(args.size() + 1);
    for (std::string &a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    const std::string &log = log_path;
    // The log is appended to (O_NOFOLLOW in the child); whatever else sits
    // at its name, a planted symlink say, goes first, so the daemon (which
    // may open the same name itself, as dnsmasq does) never writes through
    // it.
    struct stat st {};
    if (::lstat(log.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && ::unlink(log.c_str()) != 0)
        return errno;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return e;
    }
    if (child == 0) {
        ::close(report[0]);
        become_daemon(cargs.data(), log.c_str(), report[1]);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int daemon_pid = 0;
    int err = 0;
    const int got = read_full(report[0], &daemon_pid, sizeof daemon_pid);
    const int more = read_full(report[0], &err, sizeof err);
    ::close(report[0]);
    if (got != sizeof daemon_pid)
        return ECHILD;
    if (daemon_pid == 0)
        return more == sizeof err && err != 0 ? err : ECHILD;
    if (more == sizeof err) {
        // exec failed; the daemon has gone with status 127. It is not our
        // child (the intermediate was), so nothing to reap.
        return err != 0 ? err : ENOEXEC;
    }
    out->pid = daemon_pid;
    out->exe = argv[0];
    out->start_time = process_start_time(daemon_pid);
    return 0;
}

bool read_pid_record(const std::string &dir, const std::string &name, PidRecord *out)
{
    std::string text;
    if (read_small_file(dir + "/" + name, 8192, &text) != 0)
        return false;
    std::istringstream in(text);
    long long pid = 0;
    PidRecord rec;
    if (!(in >> pid >> rec.start_time))
        return false;
    in >> std::ws;
    std::getline(in, rec.exe);
    if (pid <= 1 || pid > 0x7fffffff || rec.exe.empty() || rec.exe.front() != '/')
        return false;
    rec.pid = static_cast<pid_t>(pid);
    *out = rec;
    return true;
}

int write_pid_record(const std::string &dir, const std::string &name, const PidRecord &rec, std::string *err)
{
    const std::string text =
        std::to_string(rec.pid) + " " + std::to_string(rec.start_time) + " " + rec.exe + "\n";
    return atomic_write(dir, name, text, err);
}

bool process_matches(const PidRecord &rec)
{
    if (rec.pid <= 1 || rec.start_time == 0)
        return false;
    if (process_start_time(rec.pid) != rec.start_time)
        return false;
    // The executable as recorded; a deleted (upgraded) binary shows as
    // "PATH (deleted)".
    const std::string exe = exe_of(rec.pid);
    if (exe == rec.exe || exe == rec.exe + " (deleted)")
        return true;
    char real[4096];
    return ::realpath(rec.exe.c_str(), real) != nullptr && exe == real;
}

bool stop_process(const PidRecord &rec, int timeout_ms)
{
    if (!process_matches(rec))
        return true;
    if (::kill(rec.pid, SIGTERM) != 0)
        return errno == ESRCH;
    const int step = 10;
    for (int waited = 0; waited < timeout_ms; waited += step) {
        // A zombie of ours (a daemon started by this very process is not:
        // it was double-forked) also counts as gone.
        if (!process_matches(rec))
            return true;
        sleep_ms(step);
    }
    if (process_matches(rec))
        (void)::kill(rec.pid, SIGKILL);
    for (int waited = 0; waited < 1000; waited += step) {
        if (!process_matches(rec))
            return true;
        sleep_ms(step);
    }
    return false;
}

void sleep_ms(int ms)
{
    timespec ts{};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string last_log_line(const std::string &state_dir, const char *log_name)
{
    std::string text;
    if (read_small_file(state_dir + "/" + log_name, 1 << 20, &text) != 0)
        return {};
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

} // namespace kvdlinux
