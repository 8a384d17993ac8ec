/*
 * Keeps each daemon's pid record as one text line, "PID START_TIME PHASE EXE", in the state
 * directory. The record is reached only through the directory's descriptor, and it is read only
 * after still_private has checked that descriptor again. ProcessHandle turns a record into a pidfd
 * and checks the start time and executable only after that pidfd is open, so its signals and polls
 * reach the recorded process or none. recorded_daemon_running and daemon_pid trust a record only
 * when it parses, says kRunning and opens a valid handle.
 */
#include "pid_record.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "deadline.h"
#include "private_file.h"
#include "proc_read.h"
#include "process_owner.h"

namespace kvdlinux {

namespace {

const char *phase_text(RecordPhase p)
{
    switch (p) {
    case RecordPhase::kStarting: return "starting";
    case RecordPhase::kRunning: return "running";
    case RecordPhase::kStopping: return "stopping";
    }
    // Reached only for a value outside the three enumerators, which is then written as stopping.
    return "stopping";
}

} // namespace

bool still_private(int dirfd)
{
    struct stat st {};
    // The test check_dir_fd made when the directory was opened, repeated on each read because the
    // owner or mode may have changed since. A negative descriptor fails before fstat.
    return dirfd >= 0 && ::fstat(dirfd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool read_pid_record(int dirfd, const std::string &record, PidRecord *out)
{
    std::string text;
    // A record larger than 8192 bytes makes read_file_at fail with EFBIG, so no record is
    // returned.
    return still_private(dirfd) && read_file_at(dirfd, record, 8192, &text) == 0 &&
           parse_pid_record(text, out);
}

bool read_pid_record(const DaemonSetup &setup, PidRecord *out)
{
    return read_pid_record(setup.state_dir_fd, setup.record, out);
}

Error write_pid_record(const DaemonSetup &setup, const PidRecord &rec)
{
    if (setup.state_dir_fd < 0)
        return Error::from_errno(kInternal, EBADF, setup.state_dir + ": not open");
    std::string why;
    // kReplaceOnly: the file is swapped in whole by rename, but neither the file nor the directory
    // is fsynced.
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
}

bool parse_pid_record(const std::string &text, PidRecord *out)
{
    std::istringstream in(text);
    long long pid = 0;
    std::string phase;
    PidRecord rec;
    // The pid is read as long long so that out-of-range text fails the check at 80 rather than
    // being truncated by the cast at 90.
    if (!(in >> pid >> rec.start_time >> phase))
        return false;
    in >> std::ws;
    // EXE is the rest of the line after the skipped whitespace, which is why record_text writes it
    // last. For example, "1234 56789 running /usr/sbin/my daemon" gives exe "/usr/sbin/my daemon".
    std::getline(in, rec.exe);
    // A zero start time is refused because process_start_time returns 0 for a missing or zombie
    // process, and a record with 0 could otherwise match one.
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

bool process_matches(const PidRecord &rec)
{
    // The same bounds parse_pid_record keeps, so a default or zeroed record never matches.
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

// The source is left empty so that only one destructor closes the pidfd.
ProcessHandle::ProcessHandle(ProcessHandle &&other) noexcept : fd_(other.fd_), pid_(other.pid_)
{
    other.fd_ = -1;
    other.pid_ = 0;
}

ProcessHandle &ProcessHandle::operator=(ProcessHandle &&other) noexcept
{
    // A self-move would otherwise close the descriptor it is about to keep.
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
    // Fails when no process has that pid, which leaves an empty handle.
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

// A zero-timeout poll: a readable pidfd means the process has exited.
bool ProcessHandle::alive() const { return valid() && !wait_gone(0); }

bool ProcessHandle::wait_gone(int timeout_ms) const
{
    if (!valid())
        return true;
    // The deadline is fixed once, so a poll cut short by EINTR resumes with the time that is left
    // instead of the full timeout.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0)
            return true;
        // Timeout, or any poll error other than EINTR, counts as still running.
        if (n == 0 || errno != EINTR)
            return false;
    }
}

bool ProcessHandle::stop(int grace_ms) const
{
    if (!valid())
        return true;
    // ESRCH means the process is already gone. Any other failure still falls through to waiting
    // and SIGKILL.
    if (signal_pidfd(fd_, SIGTERM) != 0 && errno == ESRCH)
        return true;
    if (wait_gone(grace_ms))
        return true;
    (void)signal_pidfd(fd_, SIGKILL);
    // The wait after SIGKILL is a fixed 2000 ms, so with grace_ms 3000 a stop can take about 5
    // seconds.
    return wait_gone(2000);
}

bool recorded_daemon_running(int dirfd, const std::string &record, PidRecord *rec)
{
    PidRecord found;
    // A live process still counts as not running when its record says kStarting or kStopping. The
    // handle only proves a match and its pidfd is closed at once.
    if (!read_pid_record(dirfd, record, &found) || found.phase != RecordPhase::kRunning ||
        !ProcessHandle::open(found).valid())
        return false;
    if (rec != nullptr)
        *rec = found;
    return true;
}

pid_t daemon_pid(int dirfd, const std::string &record)
{
    PidRecord rec;
    // 0 when the record is missing, not kRunning, or its process no longer matches.
    return recorded_daemon_running(dirfd, record, &rec) ? rec.pid : 0;
}

pid_t daemon_pid(const DaemonSetup &setup) { return daemon_pid(setup.state_dir_fd, setup.record); }

} // namespace kvdlinux
