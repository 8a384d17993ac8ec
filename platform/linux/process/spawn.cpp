// Starting a daemon: an intermediate process in a session of its own forks
// the program, which waits until its record is written before it execs;
// readiness is waited for by events (its exit, its ready byte, its ready
// file), bounded.
#include "process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "deadline.h"
#include "file_wait.h"
#include "pid_record.h"
#include "private_file.h"
#include "proc_read.h"

namespace kvdlinux {

namespace {

// Messages on the report channel from the intermediate process and the
// child before exec: fixed size, so each write is atomic.
enum ReportKind : int { kReportPid = 1, kReportForkError, kReportExecError, kReportExited };
struct Report {
    int kind = 0;
    int value = 0;
};

void write_report(int fd, int kind, int value)
{
    const Report r{kind, value};
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

// The daemon's log for appending (O_NOFOLLOW), or -1 (its output then goes
// to /dev/null). Whatever else sits at its name, a planted symlink say,
// goes first, so the daemon (which may open the same name itself) never
// writes through it.
int open_log(const DaemonSetup &setup)
{
    if (setup.log.empty() || setup.state_dir_fd < 0 || setup.log.find('/') != std::string::npos)
        return -1;
    constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    struct stat st {};
    if (::fstatat(setup.state_dir_fd, setup.log.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode))
        (void)::unlinkat(setup.state_dir_fd, setup.log.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    return ::openat(setup.state_dir_fd, setup.log.c_str(), kFlags, 0600);
}

// Everything the child needs, built before fork: after it only
// async-signal-safe calls are made.
struct ChildPlan {
    std::vector<std::string> args;
    std::vector<char *> argv;
    int log = -1;         // the log, opened by the starter; -1: /dev/null
    int go = -1;          // read end: a byte means "recorded, exec now"; EOF means "give up"
    int hold = -1;        // intermediate's read end: a byte or EOF ends it
    int report = -1;      // intermediate's write end: the program's pid, later its exit status
    int exec_report = -1; // the program's write end until exec: an exec error; EOF means it ran
    int ready = -1;       // write end given to the program as descriptor 3, or -1
};

// Moves fd above the standard descriptors and 3, close-on-exec.
int lift(int fd)
{
    if (fd < 0)
        return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    return high >= 0 ? high : fd;
}

[[noreturn]] void run_program(const ChildPlan &p)
{
    char go = 0;
    ssize_t n = 0;
    do
        n = ::read(p.go, &go, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1 || go != 'g')
        ::_exit(1); // the starter went away before recording us: never run
    ::close(p.go);

    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (::sigaction(sig, &dfl, nullptr) == 0)
            continue;
        // glibc keeps two real-time signals for itself and refuses them; one
        // that our starter ignored would stay ignored across exec. An
        // all-zero kernel sigaction is SIG_DFL on every architecture.
        unsigned long zero[8] = {};
        (void)::syscall(SYS_rt_sigaction, sig, zero, nullptr, (NSIG - 1) / 8);
    }

    const int report = lift(p.exec_report);
    const int ready = lift(p.ready);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = p.log;
    if (out < 0)
        out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    in = lift(in);
    out = lift(out);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        write_report(report, kReportExecError, errno != 0 ? errno : EBADF);
        ::_exit(127);
    }
    int first_closed = 3;
    if (ready >= 0) {
        if (::dup2(ready, 3) < 0) {
            write_report(report, kReportExecError, errno);
            ::_exit(127);
        }
        first_closed = 4;
    }
    // Every other descriptor closes at exec; the report channel too, which
    // tells the starter that exec succeeded.
    if (::close_range(static_cast<unsigned>(first_closed), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = first_closed; fd < 65536; ++fd)
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // A daemon holds no mount busy; "/" cannot fail to exist, and if it
    // did the daemon would only keep the caller's folder.
    if (::chdir("/") != 0)
        errno = 0;
    // Nothing of the caller's environment: it is not ours to hand on.
    static char path_only[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *const env[] = {path_only, nullptr};
    ::execve(p.argv[0], p.argv.data(), env);
    write_report(report, kReportExecError, errno);
    ::_exit(127);
}

// The intermediate: a session of its own, forks the program and reports its
// pid; then, until the starter lets go, reports the program's exit status
// if it ends. When it leaves, the program is nobody's child here.
// Closes every descriptor from 3 up but those in keep (-1 entries are
// ignored); async-signal-safe.
void close_all_but(std::array<int, 7> keep)
{
    // Insertion sort: no allocation after fork.
    for (std::size_t i = 1; i < keep.size(); ++i)
        for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j)
            std::swap(keep[j - 1], keep[j]);
    unsigned from = 3;
    for (const int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < from)
            continue;
        if (static_cast<unsigned>(fd) > from && ::close_range(from, static_cast<unsigned>(fd) - 1, 0) != 0) {
            for (unsigned f = from; f < static_cast<unsigned>(fd); ++f)
                (void)::close(static_cast<int>(f));
        }
        from = static_cast<unsigned>(fd) + 1;
    }
    if (::close_range(from, ~0U, 0) != 0) {
        for (unsigned f = from; f < 65536; ++f)
            (void)::close(static_cast<int>(f));
    }
}

[[noreturn]] void run_intermediate(const ChildPlan &p, int go_write)
{
    // Only its own channels: another start under way (or another thread's)
    // must not find its channels held open here, nor its program inherit
    // them before exec.
    close_all_but({p.go, go_write, p.hold, p.report, p.exec_report, p.ready, p.log});
    (void)::setsid();
    // Its program's status is waited for: a caller that ignores SIGCHLD
    // would have it reaped unseen.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(SIGCHLD, &dfl, nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        write_report(p.report, kReportForkError, errno);
        ::_exit(1);
    }
    if (pid == 0) {
        ::close(go_write);
        ::close(p.hold);
        ::close(p.report);
        run_program(p);
    }
    ::close(p.go);
    ::close(go_write);
    ::close(p.exec_report);
    if (p.ready >= 0)
        ::close(p.ready);
    if (p.log >= 0)
        ::close(p.log);
    write_report(p.report, kReportPid, pid);
    const int pidfd = open_pidfd(pid);
    pollfd fds[2] = {{p.hold, POLLIN, 0}, {pidfd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, pidfd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[0].revents != 0)
            ::_exit(0);
        if (fds[1].revents != 0) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) == 0) {
                const int status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
                write_report(p.report, kReportExited, status);
            }
            ::_exit(0);
        }
    }
}

bool send_byte(int fd, char c) { return ::send(fd, &c, 1, MSG_NOSIGNAL) == 1; }

// Reads one report, waiting at most timeout_ms; false on timeout or EOF.
bool read_report(int fd, int timeout_ms, Report *r)
{
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n <= 0)
        return false;
    ssize_t got = 0;
    do
        got = ::read(fd, r, sizeof *r);
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof *r);
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
}

std::string status_text(int status)
{
    return status > 128 ? "killed by signal " + std::to_string(status - 128)
                        : "status " + std::to_string(status);
}

// One start: the channels, the intermediate, the record, the wait for
// readiness. Cleans up whatever it made when it fails.
class Starter {
public:
    explicit Starter(const DaemonSetup &setup) : setup_(setup), name_(program_name(setup)) {}
    ~Starter()
    {
        // Begun and never finished: nobody waits for it to serve.
        if (begun_)
            undo();
        release();
        close_fd(&go_write_);
        close_fd(&report_read_);
        close_fd(&exec_read_);
        close_fd(&ready_read_);
    }
    Starter(const Starter &) = delete;
    Starter &operator=(const Starter &) = delete;

    pid_t pid() const { return rec_.pid; }

    // The program recorded and exec'ed; a failure is undone at once.
    Error begin()
    {
        Error e = launch();
        if (e.ok())
            e = record_and_exec();
        if (!e.ok())
            undo();
        begun_ = e.ok();
        return e;
    }

    // Its readiness awaited and recorded.
    Error finish(PidRecord *out)
    {
        Error e = await_ready();
        begun_ = false;
        if (!e.ok()) {
            undo();
            return e;
        }
        rec_.phase = RecordPhase::kRunning;
        if (Error w = write_pid_record(setup_, rec_); !w.ok()) {
            (void)handle_.stop(setup_.stop_grace_ms);
            remove_record(setup_);
            return fail(w.message(), EIO);
        }
        if (out != nullptr)
            *out = rec_;
        return Error();
    }

private:
    // A program not yet let go ends by itself at this; one that runs is
    // stopped. Its record goes.
    void undo()
    {
        close_fd(&go_write_);
        if (handle_.valid())
            (void)handle_.stop(setup_.stop_grace_ms);
        remove_record(setup_);
    }

    static std::string program_name(const DaemonSetup &setup)
    {
        const std::string &p = setup.argv.empty() ? std::string() : setup.argv[0];
        return p.substr(p.rfind('/') + 1);
    }

    Error fail(const std::string &what, int sys_errno) const
    {
        return Error::from_errno(kInternal, sys_errno, name_ + ": " + what);
    }

    Error launch()
    {
        plan_.args = setup_.argv;
        for (std::string &a : plan_.args)
            plan_.argv.push_back(a.data());
        plan_.argv.push_back(nullptr);
        plan_.log = open_log(setup_);

        int go[2] = {-1, -1};
        int hold[2] = {-1, -1};
        int report[2] = {-1, -1};
        int exec_report[2] = {-1, -1};
        int ready[2] = {-1, -1};
        const auto close_all = [&] {
            for (int *fd : {&go[0], &go[1], &hold[0], &hold[1], &report[0], &report[1], &exec_report[0],
                            &exec_report[1], &ready[0], &ready[1]})
                close_fd(fd);
        };
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold) != 0 ||
            ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(exec_report, O_CLOEXEC) != 0 ||
            (setup_.ready_fd && ::pipe2(ready, O_CLOEXEC) != 0)) {
            const int e = errno;
            close_all();
            close_fd(&plan_.log);
            return fail(std::string("cannot make its channels: ") + std::strerror(e), e);
        }
        plan_.go = go[0];
        plan_.hold = hold[0];
        plan_.report = report[1];
        plan_.exec_report = exec_report[1];
        plan_.ready = ready[1];
        intermediate_ = ::fork();
        if (intermediate_ == 0) {
            ::close(hold[1]);
            ::close(report[0]);
            ::close(exec_report[0]);
            if (ready[0] >= 0)
                ::close(ready[0]);
            run_intermediate(plan_, go[1]);
        }
        const int fork_errno = errno;
        go_write_ = std::exchange(go[1], -1);
        hold_write_ = std::exchange(hold[1], -1);
        report_read_ = std::exchange(report[0], -1);
        exec_read_ = std::exchange(exec_report[0], -1);
        ready_read_ = std::exchange(ready[0], -1);
        close_all();
        close_fd(&plan_.log);
        if (intermediate_ < 0)
            return fail(std::string("fork: ") + std::strerror(fork_errno), fork_errno);

        Report r;
        if (!read_report(report_read_, 5000, &r) || r.kind != kReportPid)
            return fail(r.kind == kReportForkError ? std::string("fork: ") + std::strerror(r.value)
                                                   : std::string("no child reported"),
                        r.kind == kReportForkError ? r.value : ECHILD);
        rec_.pid = r.value;
        rec_.exe = resolved(setup_.argv[0]);
        rec_.start_time = process_start_time(rec_.pid);
        rec_.phase = RecordPhase::kStarting;
        // Not yet exec'ed: the handle is checked against the start time
        // only (its executable is still ours).
        PidRecord now = rec_;
        now.exe = exe_of(rec_.pid);
        handle_ = ProcessHandle::open(now);
        if (!handle_.valid())
            return fail("the child vanished before it ran", ECHILD);
        return Error();
    }

    Error record_and_exec()
    {
        if (Error w = write_pid_record(setup_, rec_); !w.ok())
            return fail(w.message(), EIO);
        if (!send_byte(go_write_, 'g'))
            return fail("the child vanished before it ran", ECHILD);
        close_fd(&go_write_);
        // EOF once exec succeeded (the channel closes on exec); an errno
        // value when it failed.
        Report r;
        const bool failed = read_report(exec_read_, 5000, &r);
        close_fd(&exec_read_);
        if (failed && r.kind == kReportExecError)
            return fail(std::string("cannot run ") + setup_.argv[0] + ": " + std::strerror(r.value), r.value);
        return Error();
    }

    // The exit status the intermediate reports, waiting a little for it.
    std::string exit_line()
    {
        Report r;
        const auto deadline = Clock::now() + std::chrono::milliseconds(2000);
        while (read_report(report_read_, remaining_ms(deadline), &r)) {
            if (r.kind == kReportExited) {
                const std::string line = last_log_line(setup_);
                return "exited before it was ready (" + status_text(r.value) + ")" +
                       (line.empty() ? std::string() : ": " + line);
            }
        }
        const std::string line = last_log_line(setup_);
        return "exited before it was ready" + (line.empty() ? std::string() : ": " + line);
    }

    // Reads the ready descriptor once it has something: the byte '1'
    // means ready; anything else, or its end, is no readiness from there.
    void take_ready_byte()
    {
        char c = 0;
        const ssize_t r = ::read(ready_read_, &c, 1);
        if (r == 1 && c == '1')
            byte_seen_ = true;
        if (r <= 0 || byte_seen_)
            close_fd(&ready_read_);
    }

    Error not_ready_in_time() const
    {
        const std::string line = last_log_line(setup_);
        return fail("not ready within " + std::to_string(setup_.ready_timeout_ms) + " ms" +
                        (line.empty() ? std::string() : ": " + line),
                    ETIMEDOUT);
    }

    // Until the program says it is ready (its byte, its probe), exits, or
    // the deadline passes. An exit, the byte or a write of its ready file
    // wake the wait at once; the probe is also asked at growing intervals
    // (2 ms to 50 ms).
    Error await_ready()
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(setup_.ready_timeout_ms);
        // Nothing to wait for: running (exec succeeded) is all it says.
        if (!setup_.ready_fd && !setup_.ready)
            return Error();
        byte_seen_ = !setup_.ready_fd;
        // A write of the ready file (the daemon's own pid file, say) in the
        // directory that was checked wakes the wait; no ready file, no watch.
        const DirWatch watch(setup_.ready_file.empty() ? -1 : setup_.state_dir_fd);
        int step = 2;
        for (;;) {
            // poll passes over the descriptors that are -1.
            pollfd fds[4] = {{handle_.fd(), POLLIN, 0},
                             {report_read_, POLLIN, 0},
                             {ready_read_, POLLIN, 0},
                             {watch.fd(), POLLIN, 0}};
            const int wait = setup_.ready ? std::min(step, remaining_ms(deadline)) : remaining_ms(deadline);
            const int got = ::poll(fds, 4, wait);
            if (got < 0 && errno != EINTR) {
                const int e = errno;
                return fail(std::string("poll: ") + std::strerror(e), e);
            }
            if (got > 0 && (fds[0].revents != 0 || fds[1].revents != 0))
                return fail(exit_line(), ECHILD);
            if (got > 0 && fds[2].revents != 0)
                take_ready_byte();
            if (got > 0 && fds[3].revents != 0)
                watch.drain();
            if (byte_seen_ && (!setup_.ready || setup_.ready(rec_.pid)))
                return Error();
            if (remaining_ms(deadline) == 0)
                return not_ready_in_time();
            step = std::min(step * 2, 50);
        }
    }

    // Lets the intermediate go and reaps it: the program is on its own.
    void release()
    {
        close_fd(&hold_write_);
        if (intermediate_ > 0) {
            while (::waitpid(intermediate_, nullptr, 0) < 0 && errno == EINTR) {
            }
            intermediate_ = -1;
        }
    }

    const DaemonSetup &setup_;
    std::string name_;
    ChildPlan plan_;
    pid_t intermediate_ = -1;
    int go_write_ = -1;
    int hold_write_ = -1;
    int report_read_ = -1;
    int exec_read_ = -1;
    int ready_read_ = -1;
    bool byte_seen_ = false;
    bool begun_ = false;
    PidRecord rec_;
    ProcessHandle handle_;
};

} // namespace

std::string find_program(const std::string &name)
{
    return first_executable({"/usr/sbin/" + name, "/sbin/" + name, "/usr/bin/" + name, "/bin/" + name});
}

std::string first_executable(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        struct stat st {};
        if (!path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

Error start_daemon(const DaemonSetup &setup, const ProcessScan &scan, PidRecord *out)
{
    DaemonStart start = DaemonStart::begin(setup, scan);
    return start.finish(out);
}

struct DaemonStart::Pending {
    explicit Pending(const DaemonSetup &s) : setup(s), starter(setup) {}
    DaemonSetup setup; // before starter, which refers to it
    Starter starter;
    Error begun;
};

DaemonStart::DaemonStart(std::unique_ptr<Pending> p) : p_(std::move(p)) {}
DaemonStart::DaemonStart(DaemonStart &&) noexcept = default;
DaemonStart &DaemonStart::operator=(DaemonStart &&) noexcept = default;
DaemonStart::~DaemonStart() = default;

DaemonStart DaemonStart::begin(const DaemonSetup &setup, const ProcessScan &scan)
{
    auto p = std::make_unique<Pending>(setup);
    if (setup.argv.empty() || setup.argv[0].empty() || setup.argv[0].front() != '/') {
        p->begun = Error::from_errno(kInternal, ENOENT, "the program is not installed");
    } else if (!still_private(setup.state_dir_fd)) {
        p->begun = Error::from_errno(kInternal, EPERM, setup.state_dir + ": not a private directory");
    } else {
        (void)stop_daemon(setup, scan);
        p->begun = p->starter.begin();
    }
    return DaemonStart(std::move(p));
}

pid_t DaemonStart::pid() const { return p_ && p_->begun.ok() ? p_->starter.pid() : 0; }

Error DaemonStart::finish(PidRecord *out)
{
    if (!p_)
        return Error::from_errno(kInternal, EINVAL, "no start under way");
    Error e = p_->begun.ok() ? p_->starter.finish(out) : p_->begun;
    p_.reset();
    return e;
}

std::string last_log_line(int dirfd, const std::string &log_name)
{
    std::string text;
    if (dirfd < 0 || log_name.empty() || read_file_at(dirfd, log_name, 1 << 20, &text) != 0)
        return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string last_log_line(const DaemonSetup &setup) { return last_log_line(setup.state_dir_fd, setup.log); }

} // namespace kvdlinux
