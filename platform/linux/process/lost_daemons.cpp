// Finding daemons whose record was lost (a kill between fork and record, a
// state directory wiped): by their program, their marker argument or
// socket, and our network namespace; adopting one that runs exactly what
// we would start, stopping the rest. Only our own user's processes are
// ever found.
#include "process.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "pid_record.h"
#include "proc_read.h"
#include "process_owner.h"
#include "socket_owner.h"

namespace kvdlinux {

ProcessScan ProcessScan::take()
{
    ProcessScan scan;
    const pid_t self = ::getpid();
    for (const pid_t pid : all_pids()) {
        if (pid == self)
            continue;
        std::string exe = exe_of(pid);
        if (!exe.empty())
            scan.entries_.push_back(Entry{pid, std::move(exe)});
    }
    return scan;
}

namespace {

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

// Which of exes pid runs, read again (the scan may be older than this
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
std::vector<Seen> find_in(const ProcessScan &scan, const std::set<std::string> &exes, Match match,
                          bool strangers = false)
{
    std::vector<Seen> out;
    const ino_t ours = netns_of("/proc/self");
    const ProgramIds ids = program_ids(exes);
    for (const auto &[pid, listed] : scan.entries()) {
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

// Whether pid holds one of the socket inodes.
bool holds_any(pid_t pid, const std::set<unsigned long long> &inodes)
{
    const auto held = process_sockets(pid);
    return held && std::any_of(held->begin(), held->end(),
                               [&](unsigned long long inode) { return inodes.contains(inode); });
}

// The processes of setup's program that carry its marker. A match whose
// parent runs the same program (lldpd's monitor above the child that holds
// the socket; a helper's guard child below it) stands for that parent too:
// the topmost is listed first, then the others.
std::vector<Seen> find_marked(const DaemonSetup &setup, const ProcessScan &scan)
{
    if (setup.argv.empty() || (setup.marker_arg.empty() && setup.marker_socket.empty()))
        return {};
    const std::string exe = resolved(setup.argv[0]);
    const std::set<std::string> exes{exe};
    std::set<unsigned long long> inodes;
    if (!setup.marker_socket.empty())
        inodes = listening_socket_inodes(setup.marker_socket);
    auto marked = find_in(scan, exes, [&](const Seen &s) {
        if (!setup.marker_arg.empty() &&
            std::find(s.args.begin(), s.args.end(), setup.marker_arg) != s.args.end())
            return true;
        return !inodes.empty() && holds_any(s.rec.pid, inodes);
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

} // namespace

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
    if (!process_matches(adopted) || !write_pid_record(setup, adopted).ok())
        return 0;
    return adopted.pid;
}

} // namespace

pid_t settle_daemon(const DaemonSetup &setup, const ProcessScan &scan)
{
    if (!still_private(setup.state_dir_fd))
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
    const std::vector<Seen> found = find_marked(setup, scan);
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

int stop_daemon(const DaemonSetup &setup, const ProcessScan &scan)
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
            (void)write_pid_record(setup, rec);
            (void)h.stop(setup.stop_grace_ms);
            ++stopped;
        }
    }
    stopped += stop_each(find_marked(setup, scan), setup.stop_grace_ms, recorded);
    remove_record(setup);
    return stopped;
}

std::vector<pid_t> strangers_like(const DaemonSetup &setup, const ProcessScan &scan)
{
    if (setup.argv.empty() || setup.argv[0].empty() || setup.marker_arg.empty())
        return {};
    const auto found = find_in(
        scan, {resolved(setup.argv[0])},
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

int stop_strays(const std::string &state_dir, const std::vector<std::string> &programs,
                const ProcessScan &scan)
{
    std::set<std::string> exes;
    for (const std::string &p : programs)
        if (!p.empty())
            exes.insert(resolved(p));
    const std::string prefix = state_dir + "/";
    const auto found = find_in(scan, exes, [&](const Seen &s) {
        return std::any_of(s.args.begin() + (s.args.empty() ? 0 : 1), s.args.end(),
                           [&](const std::string &a) { return a.rfind(prefix, 0) == 0; });
    });
    return stop_each(found, 3000, 0);
}

} // namespace kvdlinux
