#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "atomic_file.h"
#include "process_owner.h"

namespace kvdlinux {

namespace {

using Clock = std::chrono::steady_clock;

// Through syscall(2): not every C library this builds with wraps them.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int signal_pidfd(int fd, int sig)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0U));
}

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

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string exe_of(pid_t pid)
{
    char link[64];
    (void)std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return {};
    std::string exe(target, static_cast<std::size_t>(n));
    // An upgraded (replaced) binary still runs; its old path is what counts.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

// Whether pid runs the program at path (as this process sees it). The link
// text alone is not enough: a process started in another mount namespace
// (ip netns exec) under a root that is not a mount of its own (a chroot)
// reads back with the path from that namespace's real root, so the
// executable's file identity decides.
std::optional<std::pair<dev_t, ino_t>> file_id(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

bool runs_program(pid_t pid, const std::string &path)
{
    const std::string exe = exe_of(pid);
    if (exe.empty())
        return false;
    if (exe == path)
        return true;
    if (exe.size() <= path.size() || !exe.ends_with(path))
        return false;
    const auto running = file_id("/proc/" + std::to_string(pid) + "/exe");
    return running && running == file_id(path);
}

std::string resolved(const std::string &path)
{
    char real[4096];
    return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// Fields of /proc/PID/stat after the command name (which may hold spaces
// and parentheses): fields[0] is field 3 (state).
std::vector<std::string> stat_fields(pid_t pid)
{
    std::string text;
    if (read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096, &text) != 0)
        return {};
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream in(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; fields.size() < 20 && in >> f;)
        fields.push_back(f);
    return fields;
}

pid_t parent_of(pid_t pid)
{
    const auto f = stat_fields(pid);
    return f.size() >= 2 ? static_cast<pid_t>(std::strtol(f[1].c_str(), nullptr, 10)) : 0;
}

std::vector<std::string> cmdline_of(pid_t pid)
{
    std::string text;
    // /proc files report size 0; read_small_file reads to the end anyway.
    if (read_small_file("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16, &text) != 0)
        return {};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nul = text.find('\0', start);
        const std::size_t end = nul == std::string::npos ? text.size() : nul;
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

ino_t netns_of(const std::string &proc_dir)
{
    struct stat st {};
    return ::stat((proc_dir + "/ns/net").c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    DIR *d = ::opendir("/proc");
    if (d == nullptr)
        return pids;
    while (const dirent *e = ::readdir(d)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && pid > 1)
            pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return pids;
}

// Inodes of the listening Unix sockets bound at path in our namespace.
std::set<unsigned long> listening_socket_inodes(const std::string &path)
{
    std::set<unsigned long> inodes;
    std::string table;
    if (read_small_file("/proc/self/net/unix", 16 << 20, &table) != 0)
        return inodes;
    std::istringstream in(table);
    std::string line;
    std::getline(in, line); // header
    // Num RefCount Protocol Flags Type St Inode Path
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::vector<std::string> fields;
        for (std::string f; fields.size() < 8 && row >> f;)
            fields.push_back(f);
        // Flags 00010000 (__SO_ACCEPTCON): a listening socket.
        if (fields.size() == 8 && fields[7] == path && fields[3] == "00010000")
            inodes.insert(std::strtoul(fields[6].c_str(), nullptr, 10));
    }
    return inodes;
}

bool holds_socket(pid_t pid, const std::set<unsigned long> &inodes)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (const dirent *e = ::readdir(d)) {
        char target[128];
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string link(target, static_cast<std::size_t>(n));
        const std::string prefix = "socket:[";
        if (link.rfind(prefix, 0) == 0 &&
            inodes.contains(std::strtoul(link.c_str() + prefix.size(), nullptr, 10))) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

} // namespace

// Every process's executable, as one read of /proc found them.
struct ProcessTable {
    std::vector<std::pair<pid_t, std::string>> exes;
};

namespace {

ProcessTable read_process_table()
{
    ProcessTable t;
    const pid_t self = ::getpid();
    for (const pid_t pid : all_pids()) {
        if (pid == self)
            continue;
        std::string exe = exe_of(pid);
        if (!exe.empty())
            t.exes.emplace_back(pid, std::move(exe));
    }
    return t;
}

// The table of the innermost ProcessScanScope of this thread, if any.
thread_local const ProcessTable *t_scope_table = nullptr;

// A process seen in /proc, with what identifies it.
struct Seen {
    PidRecord rec;
    pid_t parent = 0;
    std::vector<std::string> args;
};

// The programs of a scan with their files' identities.
using ProgramIds = std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>>;

ProgramIds program_ids(const std::set<std::string> &exes)
{
    ProgramIds ids;
    for (const std::string &e : exes) {
        if (const auto id = file_id(e))
            ids.emplace_back(e, *id);
    }
    return ids;
}

// Which of exes pid runs, read again (the table may be older than this
// pid's process) and named as we see the program; empty: none.
std::string program_of(pid_t pid, const std::string &listed, const std::set<std::string> &exes,
                       const ProgramIds &ids)
{
    if (exes.contains(listed))
        return exe_of(pid) == listed ? listed : std::string();
    // Seen from another mount namespace under a chroot, the path carries
    // the chroot's own in front: only such a path is worth the file's
    // identity.
    for (const auto &[e, want] : ids) {
        if (listed.size() > e.size() && listed.ends_with(e) &&
            file_id("/proc/" + std::to_string(pid) + "/exe") == want)
            return e;
    }
    return {};
}

// Processes of one of `exes` in our network namespace, for which `match`
// holds, with their start time taken when seen.
template <typename Match>
std::vector<Seen> scan(const std::set<std::string> &exes, Match match, bool strangers = false)
{
    std::vector<Seen> out;
    const ino_t ours = netns_of("/proc/self");
    std::optional<ProcessTable> own;
    if (t_scope_table == nullptr)
        own = read_process_table();
    const ProcessTable &table = own ? *own : *t_scope_table;
    const ProgramIds ids = program_ids(exes);
    for (const auto &[pid, listed] : table.exes) {
        const std::string exe = program_of(pid, listed, exes, ids);
        if (exe.empty() || netns_of("/proc/" + std::to_string(pid)) != ours)
            continue;
        Seen s;
        s.rec.pid = pid;
        s.rec.exe = exe;
        s.rec.start_time = process_start_time(pid);
        s.parent = parent_of(pid);
        s.args = cmdline_of(pid);
        // Only our own user's processes are found: another's is never
        // adopted or stopped, however like ours it looks.
        if (s.rec.start_time != 0 && match(s) && may_be_ours(pid, exe) != strangers)
            out.push_back(std::move(s));
    }
    return out;
}

// The processes of setup's program that carry its marker. A match whose
// parent runs the same program (lldpd's monitor above the child that holds
// the socket; a helper's guard child below it) stands for that parent too:
// the topmost is listed first, then the others.
std::vector<Seen> find_marked(const DaemonSetup &setup)
{
    if (setup.argv.empty() || (setup.marker_arg.empty() && setup.marker_socket.empty()))
        return {};
    const std::string exe = resolved(setup.argv[0]);
    const std::set<std::string> exes{exe};
    std::set<unsigned long> inodes;
    if (!setup.marker_socket.empty())
        inodes = listening_socket_inodes(setup.marker_socket);
    auto marked = scan(exes, [&](const Seen &s) {
        if (!setup.marker_arg.empty() &&
            std::find(s.args.begin(), s.args.end(), setup.marker_arg) != s.args.end())
            return true;
        return !inodes.empty() && holds_socket(s.rec.pid, inodes);
    });
    // Parents of the same program above a match.
    std::vector<Seen> out;
    std::set<pid_t> listed;
    for (const Seen &m : marked) {
        std::vector<Seen> chain{m};
        for (int depth = 0; depth < 4; ++depth) {
            const pid_t up = chain.back().parent;
            if (up <= 1 || !runs_program(up, exe) || !may_be_ours(up, exe))
                break;
            Seen p;
            p.rec.pid = up;
            p.rec.exe = exe;
            p.rec.start_time = process_start_time(up);
            p.parent = parent_of(up);
            p.args = cmdline_of(up);
            if (p.rec.start_time == 0)
                break;
            chain.push_back(std::move(p));
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if (listed.insert(it->rec.pid).second)
                out.push_back(*it);
    }
    // Topmost first: stopping a parent first lets it end its children.
    std::stable_sort(out.begin(), out.end(), [&](const Seen &a, const Seen &b) {
        const bool a_top = !listed.contains(a.parent);
        const bool b_top = !listed.contains(b.parent);
        return a_top && !b_top;
    });
    return out;
}

int stop_each(const std::vector<Seen> &found, int grace_ms, pid_t keep)
{
    int stopped = 0;
    for (const Seen &s : found) {
        if (s.rec.pid == keep)
            continue;
        const ProcessHandle h = ProcessHandle::open(s.rec);
        if (h.valid() && h.alive()) {
            (void)h.stop(grace_ms);
            ++stopped;
        }
    }
    return stopped;
}

const char *phase_text(RecordPhase p)
{
    switch (p) {
    case RecordPhase::kStarting: return "starting";
    case RecordPhase::kRunning: return "running";
    case RecordPhase::kStopping: return "stopping";
    }
    return "stopping";
}

// The state directory is private: checked when it was opened, and again
// here, since only while it is are its records trusted.
bool still_private(const DaemonSetup &setup)
{
    if (setup.state_dir_fd < 0) {
        std::string why;
        return check_private_dir(setup.state_dir, &why) == 0;
    }
    struct stat st {};
    return ::fstat(setup.state_dir_fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

bool read_pid_record(const DaemonSetup &setup, PidRecord *out)
{
    if (setup.state_dir_fd < 0)
        return read_pid_record(setup.state_dir, setup.record, out);
    std::string text;
    return still_private(setup) && read_file_at(setup.state_dir_fd, setup.record, 8192, &text) == 0 &&
           parse_pid_record(text, out);
}

namespace {

Error write_record(const DaemonSetup &setup, const PidRecord &rec)
{
    if (setup.state_dir_fd < 0)
        return write_pid_record(setup.state_dir, setup.record, rec);
    std::string why;
    if (const int rc = write_file_at(setup.state_dir_fd, setup.state_dir, setup.record, record_text(rec),
                                     &why, Sync::kReplaceOnly);
        rc != 0)
        return Error::from_errno(kInternal, rc, why);
    return Error();
}

void remove_record(const DaemonSetup &setup)
{
    if (setup.state_dir_fd >= 0)
        (void)remove_file_at(setup.state_dir_fd, setup.record);
    else
        (void)::unlink((setup.state_dir + "/" + setup.record).c_str());
}

// The daemon's log for appending (O_NOFOLLOW), or -1 (its output then goes
// to /dev/null). Whatever else sits at its name, a planted symlink say,
// goes first, so the daemon (which may open the same name itself) never
// writes through it.
int open_log(const DaemonSetup &setup)
{
    if (setup.log.empty())
        return -1;
    constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    struct stat st {};
    if (setup.state_dir_fd >= 0) {
        if (setup.log.find('/') != std::string::npos)
            return -1;
        if (::fstatat(setup.state_dir_fd, setup.log.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(st.st_mode))
            (void)::unlinkat(setup.state_dir_fd, setup.log.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
        return ::openat(setup.state_dir_fd, setup.log.c_str(), kFlags, 0600);
    }
    const std::string path = setup.state_dir + "/" + setup.log;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        (void)::unlink(path.c_str());
    return ::open(path.c_str(), kFlags, 0600);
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
[[noreturn]] void run_intermediate(const ChildPlan &p, int go_write)
{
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
        release();
        close_fd(&go_write_);
        close_fd(&report_read_);
        close_fd(&exec_read_);
        close_fd(&ready_read_);
    }
    Starter(const Starter &) = delete;
    Starter &operator=(const Starter &) = delete;

    Error run(PidRecord *out)
    {
        Error e = launch();
        if (e.ok())
            e = record_and_exec();
        if (e.ok())
            e = await_ready();
        if (!e.ok()) {
            // A program not yet let go ends by itself at this.
            close_fd(&go_write_);
            if (handle_.valid())
                (void)handle_.stop(setup_.stop_grace_ms);
            remove_record(setup_);
            return e;
        }
        rec_.phase = RecordPhase::kRunning;
        if (Error w = write_record(setup_, rec_); !w.ok()) {
            (void)handle_.stop(setup_.stop_grace_ms);
            remove_record(setup_);
            return fail(w.message(), EIO);
        }
        if (out != nullptr)
            *out = rec_;
        return Error();
    }

private:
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
        if (Error w = write_record(setup_, rec_); !w.ok())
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

    // A watch on the state directory that wakes the wait when a file there
    // is written or renamed into place (the daemon's own pid file, say);
    // -1 when there is no such file to wait for, or no watch.
    int watch_ready_file() const
    {
        if (setup_.ready_file.empty())
            return -1;
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            return -1;
        // The directory that was checked, by its descriptor when it is open.
        const std::string dir = setup_.state_dir_fd >= 0
                                    ? "/proc/self/fd/" + std::to_string(setup_.state_dir_fd)
                                    : setup_.state_dir;
        if (::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
            (void)::close(fd);
            return -1;
        }
        return fd;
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
        int watch = watch_ready_file();
        const auto unwatch = [&watch] { close_fd(&watch); };
        int step = 2;
        for (;;) {
            // poll passes over the descriptors that are -1.
            pollfd fds[4] = {{handle_.fd(), POLLIN, 0},
                             {report_read_, POLLIN, 0},
                             {ready_read_, POLLIN, 0},
                             {watch, POLLIN, 0}};
            const int wait = setup_.ready ? std::min(step, remaining_ms(deadline)) : remaining_ms(deadline);
            const int got = ::poll(fds, 4, wait);
            if (got < 0 && errno != EINTR) {
                const int e = errno;
                unwatch();
                return fail(std::string("poll: ") + std::strerror(e), e);
            }
            if (got > 0 && (fds[0].revents != 0 || fds[1].revents != 0)) {
                unwatch();
                return fail(exit_line(), ECHILD);
            }
            if (got > 0 && fds[2].revents != 0)
                take_ready_byte();
            if (got > 0 && fds[3].revents != 0)
                drain(watch);
            if (byte_seen_ && (!setup_.ready || setup_.ready(rec_.pid))) {
                unwatch();
                return Error();
            }
            if (remaining_ms(deadline) == 0) {
                unwatch();
                return not_ready_in_time();
            }
            step = std::min(step * 2, 50);
        }
    }

    // Reads what the watch has, so that the next poll waits for news.
    static void drain(int fd)
    {
        alignas(inotify_event) char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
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

unsigned long long process_start_time(pid_t pid)
{
    const auto f = stat_fields(pid);
    // fields[0] is field 3 (state), so the start time (field 22) is [19].
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X")
        return 0;
    return std::strtoull(f[19].c_str(), nullptr, 10);
}

bool read_pid_record(const std::string &dir, const std::string &name, PidRecord *out)
{
    std::string why;
    if (check_private_dir(dir, &why) != 0)
        return false;
    std::string text;
    if (read_small_file(dir + "/" + name, 8192, &text) != 0)
        return false;
    return parse_pid_record(text, out);
}

bool parse_pid_record(const std::string &text, PidRecord *out)
{
    std::istringstream in(text);
    long long pid = 0;
    std::string phase;
    PidRecord rec;
    if (!(in >> pid >> rec.start_time >> phase))
        return false;
    in >> std::ws;
    std::getline(in, rec.exe);
    if (pid <= 1 || pid > 0x7fffffff || rec.start_time == 0 || rec.exe.empty() || rec.exe.front() != '/')
        return false;
    if (phase == "starting")
        rec.phase = RecordPhase::kStarting;
    else if (phase == "running")
        rec.phase = RecordPhase::kRunning;
    else if (phase == "stopping")
        rec.phase = RecordPhase::kStopping;
    else
        return false;
    rec.pid = static_cast<pid_t>(pid);
    *out = rec;
    return true;
}

std::string record_text(const PidRecord &rec)
{
    return std::to_string(rec.pid) + " " + std::to_string(rec.start_time) + " " + phase_text(rec.phase) +
           " " + rec.exe + "\n";
}

Error write_pid_record(const std::string &dir, const std::string &name, const PidRecord &rec)
{
    std::string why;
    if (const int rc = atomic_write(dir, name, record_text(rec), &why, Sync::kReplaceOnly); rc != 0)
        return Error::from_errno(kInternal, rc, why);
    return Error();
}

bool process_matches(const PidRecord &rec)
{
    if (rec.pid <= 1 || rec.start_time == 0)
        return false;
    // A process of another user (or one traced) is never ours, whatever a
    // record says: it is neither trusted nor signalled.
    return process_start_time(rec.pid) == rec.start_time && runs_program(rec.pid, rec.exe) &&
           may_be_ours(rec.pid, rec.exe);
}

ProcessHandle::~ProcessHandle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

ProcessHandle::ProcessHandle(ProcessHandle &&other) noexcept : fd_(other.fd_), pid_(other.pid_)
{
    other.fd_ = -1;
    other.pid_ = 0;
}

ProcessHandle &ProcessHandle::operator=(ProcessHandle &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        pid_ = other.pid_;
        other.fd_ = -1;
        other.pid_ = 0;
    }
    return *this;
}

ProcessHandle ProcessHandle::open(const PidRecord &rec)
{
    ProcessHandle h;
    if (rec.pid <= 1 || rec.start_time == 0)
        return h;
    const int fd = open_pidfd(rec.pid);
    if (fd < 0)
        return h;
    // Checked after the pidfd is open: a process with the recorded start
    // time then is the one the pidfd holds, whoever gets the pid later.
    if (!process_matches(rec)) {
        ::close(fd);
        return h;
    }
    h.fd_ = fd;
    h.pid_ = rec.pid;
    return h;
}

bool ProcessHandle::alive() const { return valid() && !wait_gone(0); }

bool ProcessHandle::wait_gone(int timeout_ms) const
{
    if (!valid())
        return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

bool ProcessHandle::stop(int grace_ms) const
{
    if (!valid())
        return true;
    if (signal_pidfd(fd_, SIGTERM) != 0 && errno == ESRCH)
        return true;
    if (wait_gone(grace_ms))
        return true;
    (void)signal_pidfd(fd_, SIGKILL);
    return wait_gone(2000);
}

pid_t daemon_pid(const std::string &state_dir, const std::string &record)
{
    DaemonSetup setup;
    setup.state_dir = state_dir;
    setup.record = record;
    return daemon_pid(setup);
}

namespace {

// The setup's record when it says the daemon runs and the process is ours.
bool read_running_record(const DaemonSetup &setup, PidRecord *rec)
{
    return read_pid_record(setup, rec) && rec->phase == RecordPhase::kRunning &&
           ProcessHandle::open(*rec).valid();
}

} // namespace

pid_t daemon_pid(const DaemonSetup &setup)
{
    PidRecord rec;
    return read_running_record(setup, &rec) ? rec.pid : 0;
}

bool recorded_daemon_running(const std::string &state_dir, int dirfd, const std::string &record,
                             PidRecord *rec)
{
    DaemonSetup setup;
    setup.state_dir = state_dir;
    setup.state_dir_fd = dirfd;
    setup.record = record;
    PidRecord found;
    if (!read_running_record(setup, &found))
        return false;
    if (rec != nullptr)
        *rec = found;
    return true;
}

namespace {

// True when pid is ancestor or one of its descendants (a few levels down).
bool within(pid_t pid, pid_t ancestor)
{
    for (int depth = 0; depth < 4 && pid > 1 && pid != ancestor; ++depth)
        pid = parent_of(pid);
    return pid == ancestor;
}

// Adopts the lost process found when it is alone (with its own children)
// and runs exactly what setup would run: a fresh record. Its pid, or 0.
pid_t adopt(const DaemonSetup &setup, const std::vector<Seen> &found)
{
    const Seen &top = found.front();
    const bool alone = std::all_of(found.begin(), found.end(),
                                   [&](const Seen &s) { return within(s.rec.pid, top.rec.pid); });
    if (!alone || top.args != setup.argv || top.rec.exe != resolved(setup.argv[0]))
        return 0;
    PidRecord adopted = top.rec;
    adopted.phase = RecordPhase::kRunning;
    if (!process_matches(adopted) || !write_record(setup, adopted).ok())
        return 0;
    return adopted.pid;
}

} // namespace

pid_t settle_daemon(const DaemonSetup &setup)
{
    if (!still_private(setup))
        return 0;
    PidRecord rec;
    pid_t kept = 0;
    if (read_pid_record(setup, &rec)) {
        const ProcessHandle h = ProcessHandle::open(rec);
        if (h.valid() && rec.phase == RecordPhase::kRunning) {
            kept = rec.pid;
        } else {
            // A start or a stop cut short: not trusted to serve.
            if (h.valid())
                (void)h.stop(setup.stop_grace_ms);
            remove_record(setup);
        }
    }
    const std::vector<Seen> found = find_marked(setup);
    if (kept != 0) {
        // Strays beside ours; our own children (a helper's guard) stay.
        std::vector<Seen> strays;
        std::copy_if(found.begin(), found.end(), std::back_inserter(strays),
                     [&](const Seen &s) { return !within(s.rec.pid, kept); });
        (void)stop_each(strays, setup.stop_grace_ms, 0);
        return kept;
    }
    if (found.empty())
        return 0;
    if (const pid_t adopted = adopt(setup, found); adopted != 0)
        return adopted;
    (void)stop_each(found, setup.stop_grace_ms, 0);
    return 0;
}

Error start_daemon(const DaemonSetup &setup, PidRecord *out)
{
    if (setup.argv.empty() || setup.argv[0].empty() || setup.argv[0].front() != '/')
        return Error::from_errno(kInternal, ENOENT, "the program is not installed");
    if (!still_private(setup))
        return Error::from_errno(kInternal, EPERM, setup.state_dir + ": not a private directory");
    (void)stop_daemon(setup);
    Starter s(setup);
    return s.run(out);
}

int stop_daemon(const DaemonSetup &setup)
{
    int stopped = 0;
    PidRecord rec;
    pid_t recorded = 0;
    if (read_pid_record(setup, &rec)) {
        const ProcessHandle h = ProcessHandle::open(rec);
        if (h.valid()) {
            recorded = rec.pid;
            // A kill from here on leaves a record the next commit finishes.
            rec.phase = RecordPhase::kStopping;
            (void)write_record(setup, rec);
            (void)h.stop(setup.stop_grace_ms);
            ++stopped;
        }
    }
    stopped += stop_each(find_marked(setup), setup.stop_grace_ms, recorded);
    remove_record(setup);
    return stopped;
}

std::vector<pid_t> strangers_like(const DaemonSetup &setup)
{
    if (setup.argv.empty() || setup.argv[0].empty() || setup.marker_arg.empty())
        return {};
    const auto found = scan(
        {resolved(setup.argv[0])},
        [&](const Seen &s) {
            return std::find(s.args.begin(), s.args.end(), setup.marker_arg) != s.args.end();
        },
        true);
    std::vector<pid_t> out;
    out.reserve(found.size());
    for (const Seen &s : found)
        out.push_back(s.rec.pid);
    return out;
}

int stop_strays(const std::string &state_dir, const std::vector<std::string> &programs)
{
    std::set<std::string> exes;
    for (const std::string &p : programs)
        if (!p.empty())
            exes.insert(resolved(p));
    const std::string prefix = state_dir + "/";
    const auto found = scan(exes, [&](const Seen &s) {
        return std::any_of(s.args.begin() + (s.args.empty() ? 0 : 1), s.args.end(),
                           [&](const std::string &a) { return a.rfind(prefix, 0) == 0; });
    });
    return stop_each(found, 3000, 0);
}

std::string last_log_line(const std::string &state_dir, const std::string &log_name)
{
    DaemonSetup setup;
    setup.state_dir = state_dir;
    setup.log = log_name;
    return last_log_line(setup);
}

std::string last_log_line(const DaemonSetup &setup)
{
    if (setup.log.empty())
        return {};
    std::string text;
    const int rc = setup.state_dir_fd >= 0
                       ? read_file_at(setup.state_dir_fd, setup.log, 1 << 20, &text)
                       : read_small_file(setup.state_dir + "/" + setup.log, 1 << 20, &text);
    if (rc != 0)
        return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

ProcessScanScope::ProcessScanScope()
    : table_(std::make_unique<ProcessTable>(read_process_table())), outer_(t_scope_table)
{
    t_scope_table = table_.get();
}

ProcessScanScope::~ProcessScanScope() { t_scope_table = outer_; }

} // namespace kvdlinux
