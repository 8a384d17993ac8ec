// The one way the backend starts, finds and stops its daemons and helpers.
//
// Every process is recorded before it runs: the child is forked, waits on
// a socket until the record (pid, start time, executable, phase) is in the
// private state directory, and only then execs. A record is trusted only
// while the state directory is still private, and a recorded pid only while
// it has the recorded start time and executable; every signal goes through
// a pidfd opened and checked that way, so a recycled pid is never touched.
// Daemons run in the foreground under this layer, detached (own session,
// not our child once ready), and are ready when they say so, within a
// bounded time. A process whose record was lost is found again by the
// arguments (or the Unix socket) only it has, and adopted or stopped.
#ifndef KVD_LINUX_PROCESS_H
#define KVD_LINUX_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace kvdlinux {

// What a record says of its process. A start or stop cut short by a kill
// leaves kStarting or kStopping behind: such a process is not trusted to
// run and is stopped by the next commit.
enum class RecordPhase { kStarting, kRunning, kStopping };

struct PidRecord {
    pid_t pid = 0;
    unsigned long long start_time = 0; // /proc/PID/stat field 22, clock ticks since boot
    std::string exe;                   // the executable's resolved path
    RecordPhase phase = RecordPhase::kRunning;
};

// The first of "/usr/sbin", "/sbin", "/usr/bin", "/bin" that has an
// executable `name`, or "".
std::string find_program(const std::string &name);
// The first of the absolute paths that is executable, or "".
std::string first_executable(const std::vector<std::string> &paths);

// The start time of a live (not zombie) pid, or 0.
unsigned long long process_start_time(pid_t pid);

// A record's text, and the record again from it (false when malformed).
std::string record_text(const PidRecord &rec);
bool parse_pid_record(const std::string &text, PidRecord *out);

// True when the record's process is alive and is the one recorded: same
// start time, same executable.
bool process_matches(const PidRecord &rec);

// A process pinned by a pidfd: signals and waits reach that process or
// nothing, whoever holds its pid later.
class ProcessHandle {
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle &&other) noexcept;
    ProcessHandle &operator=(ProcessHandle &&other) noexcept;
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    // A handle on rec's process when it is alive and is the recorded one;
    // an empty handle otherwise.
    static ProcessHandle open(const PidRecord &rec);

    bool valid() const { return fd_ >= 0; }
    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }
    bool alive() const;
    // True when it is gone within timeout_ms (poll on the pidfd).
    bool wait_gone(int timeout_ms) const;
    // SIGTERM, up to grace_ms, then SIGKILL through the same pidfd. True
    // when it is gone.
    bool stop(int grace_ms) const;

private:
    int fd_ = -1;
    pid_t pid_ = 0;
};

// One daemon or helper of a state directory.
struct DaemonSetup {
    // The state directory's path: for the daemon's own arguments and for
    // messages, never to reach a file of it.
    std::string state_dir;
    // The state directory as it was opened and checked (its descriptor):
    // the record, the log and the ready file are reached through it alone.
    // -1: none that can be trusted (missing, or open to others): no record
    // is read or written, and the daemon is found by its markers only.
    int state_dir_fd = -1;
    std::string record;            // its record's file name in state_dir, e.g. "dnsmasq.pid"
    std::vector<std::string> argv; // argv[0]: the program's absolute path
    std::string log;               // file name in state_dir for its output; "" or unopenable: /dev/null
    // What only our instance carries, to find it without its record: an
    // argument (its configuration file), or the Unix socket it listens on
    // (for a daemon that rewrites its arguments). Processes of the same
    // executable in this network namespace match.
    std::string marker_arg;
    std::string marker_socket;
    // Readiness: the byte '1' on descriptor 3 (the program is told which
    // descriptor in its arguments), and/or a probe that answers true once
    // the daemon serves (its control socket answers, say). Checked until
    // ready_timeout_ms.
    bool ready_fd = false;
    std::function<bool(pid_t)> ready;
    // A file the program writes in state_dir once it serves (its own pid
    // file): a write there makes the wait ask the probe at once.
    std::string ready_file;
    int ready_timeout_ms = 10000;
    int stop_grace_ms = 3000;
};

// A daemon's record in the state directory open as dirfd ("PID START_TIME
// PHASE EXE\n"); false when dirfd is -1, the directory is no longer
// private, or the record is missing or malformed.
bool read_pid_record(int dirfd, const std::string &record, PidRecord *out);
bool read_pid_record(const DaemonSetup &setup, PidRecord *out);
// Replaces the setup's record, through its open state directory.
Error write_pid_record(const DaemonSetup &setup, const PidRecord &rec);

// Whether the daemon that `record` names in the state directory open as
// dirfd runs and is ours: its record says it runs, and the process is the
// recorded one. Its record in *rec when rec is given. Reads only.
bool recorded_daemon_running(int dirfd, const std::string &record, PidRecord *rec);
// The same as a pid, or 0.
pid_t daemon_pid(int dirfd, const std::string &record);
pid_t daemon_pid(const DaemonSetup &setup);

// One reading of /proc: every process's executable, as it was when taken.
// The searches for processes whose record was lost (settle_daemon,
// stop_daemon, stop_strays, strangers_like) go through it instead of
// reading every process again for each daemon, so a commit of many ports
// reads /proc once. Whatever they find in it is checked again (executable,
// start time, network namespace) before it is signalled; what starts after
// it was taken is not in it, so one is kept only where that is ours: a
// commit, which records every process it starts. A stop outside a commit
// (a down) takes a fresh one.
class ProcessScan {
public:
    struct Entry {
        pid_t pid = 0;
        std::string exe; // as /proc/PID/exe read then
    };

    static ProcessScan take();
    const std::vector<Entry> &entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// At commit: brings what runs to one process that the record names. A
// process left starting or stopping by a cut-short commit is stopped; one
// that runs without a record is adopted (a fresh record) when it is alone
// and runs exactly setup.argv, else stopped; strays beside a recorded one
// are stopped. Returns the pid that runs, or 0.
pid_t settle_daemon(const DaemonSetup &setup, const ProcessScan &scan);

// Starts setup's program after stopping whatever of it still runs (found
// in scan when its record was lost): recorded first (phase kStarting),
// exec'ed, ready, recorded kRunning. The child gets default signal
// dispositions and an empty mask, PATH as its only environment variable,
// /dev/null as input, the log as output, a session of its own, and no
// other descriptor (but 3 with ready_fd). A program that exits before it
// is ready, or is not ready in time, fails the start with its status and
// the last line of its log; it is then stopped and its record removed.
// The error keeps the errno value behind it (ETIMEDOUT: not ready in
// time).
Error start_daemon(const DaemonSetup &setup, const ProcessScan &scan, PidRecord *out);

// The same start in two halves, so that independent daemons start together
// and are awaited together: begin() stops whatever of it still runs (found
// in scan when its record was lost), records and execs the program and
// returns at once; finish() waits for
// its readiness and records it running, with start_daemon's errors. A
// start dropped unfinished stops its program and removes its record. The
// setup is copied: its probe must not refer to the caller's locals.
class DaemonStart {
public:
    static DaemonStart begin(const DaemonSetup &setup, const ProcessScan &scan);
    DaemonStart(DaemonStart &&) noexcept;
    DaemonStart &operator=(DaemonStart &&) noexcept;
    DaemonStart(const DaemonStart &) = delete;
    DaemonStart &operator=(const DaemonStart &) = delete;
    ~DaemonStart();

    // The program's pid once it runs; 0 when begin failed.
    pid_t pid() const;
    Error finish(PidRecord *out);

private:
    struct Pending;
    explicit DaemonStart(std::unique_ptr<Pending> p);
    std::unique_ptr<Pending> p_;
};

// Stops the recorded process (record marked kStopping first) and every
// process of scan found by the markers, then removes the record. Returns
// how many processes were stopped.
int stop_daemon(const DaemonSetup &setup, const ProcessScan &scan);

// Stops every process of scan in this network namespace whose executable
// is one of `programs` and whose arguments name a file in state_dir,
// however it got there (records lost, helpers' children). Returns how
// many.
int stop_strays(const std::string &state_dir, const std::vector<std::string> &programs,
                const ProcessScan &scan);

// The last line of a daemon's log (the file log_name of the state
// directory open as dirfd), for a message.
std::string last_log_line(int dirfd, const std::string &log_name);
std::string last_log_line(const DaemonSetup &setup);

} // namespace kvdlinux

#endif
