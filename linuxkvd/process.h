// Daemons the backend starts: detached into their own session so they
// outlive the process that started them, in its network namespace, with a
// pid record in the state directory that names the exact process (pid,
// start time and executable), so that a recycled pid is never signalled.
#ifndef KVD_LINUX_PROCESS_H
#define KVD_LINUX_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvdlinux {

struct PidRecord {
    pid_t pid = 0;
    unsigned long long start_time = 0; // /proc/PID/stat field 22, clock ticks since boot
    std::string exe;                   // the executable's path
};

// The first of "/usr/sbin", "/sbin", "/usr/bin", "/bin" that has an
// executable `name`, or "".
std::string find_program(const std::string &name);

// Starts argv (argv[0] a full path) detached: a new session, standard input
// from /dev/null, output and errors appended to log_path, signal mask and
// dispositions reset, no descriptor of ours inherited, an environment of
// PATH only (none of the caller's variables). Returns 0 and the
// daemon's record, or an errno value (from fork, or from exec in the child).
int spawn_detached(const std::vector<std::string> &argv, const std::string &log_path, PidRecord *out);

// Reads dir/name ("PID START_TIME EXE\n"); false when missing or malformed.
bool read_pid_record(const std::string &dir, const std::string &name, PidRecord *out);
int write_pid_record(const std::string &dir, const std::string &name, const PidRecord &rec, std::string *err);

// True when the record's process is alive and is the one started: same
// start time, same executable.
bool process_matches(const PidRecord &rec);

// Stops the recorded process if it is still ours: SIGTERM, up to
// timeout_ms for it to go, then SIGKILL. True when it is gone (or was not
// ours to stop).
bool stop_process(const PidRecord &rec, int timeout_ms);

// The start time of a live pid, or 0.
unsigned long long process_start_time(pid_t pid);

// Sleeps ms milliseconds, through signals.
void sleep_ms(int ms);

// The last line of a daemon's log in the state directory, for a message.
std::string last_log_line(const std::string &state_dir, const char *log_name);

} // namespace kvdlinux

#endif
