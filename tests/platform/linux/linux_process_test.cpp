// The Linux backend's process layer with stand-in daemons (sh, tail, env):
// what a started program finds when it runs, whom a stop may signal, and
// what a start reports when its program fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linux_error_assert.h"
#include "private_file.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using namespace kvdlinux;
using Clock = std::chrono::steady_clock;

std::string read_text(const std::string &path)
{
    std::string text;
    return read_small_file(path, 1 << 20, &text) == 0 ? text : std::string();
}

bool wait_for(const std::function<bool()> &done, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool pid_alive(pid_t pid) { return process_start_time(pid) != 0; }

std::string real(const std::string &path)
{
    char buf[4096];
    return ::realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// A stand-in daemon: `tail -f FILE` runs until signalled and carries its
// "configuration file" among its arguments, as hostapd does.
DaemonSetup tail_setup(const std::string &dir, int dirfd)
{
    const std::string conf = dir + "/standin.conf";
    if (read_text(conf).empty())
        (void)atomic_write(dir, "standin.conf", "x\n");
    DaemonSetup setup;
    setup.state_dir = dir;
    setup.state_dir_fd = dirfd;
    setup.record = "standin.pid";
    setup.argv = {"/usr/bin/tail", "-f", conf};
    setup.log = "standin.log";
    setup.marker_arg = conf;
    setup.ready_timeout_ms = 5000;
    setup.stop_grace_ms = 2000;
    return setup;
}

// Ends a stand-in shell daemon's script: it stays that shell, with no
// child, until signalled (blocked opening a FIFO nobody writes to).
std::string then_wait(const std::string &dir)
{
    return "; mkfifo " + dir + "/hold-$$ && read x < " + dir + "/hold-$$";
}

DaemonSetup shell_setup(const std::string &dir, int dirfd, const std::string &script)
{
    DaemonSetup setup;
    setup.state_dir = dir;
    setup.state_dir_fd = dirfd;
    setup.record = "shell.pid";
    setup.argv = {"/bin/sh", "-c", script};
    setup.log = "shell.log";
    setup.ready_timeout_ms = 5000;
    setup.stop_grace_ms = 2000;
    return setup;
}

class ProcessLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        std::string err;
        dirfd_ = open_private_dir(dir_.path(), true, &err);
        ASSERT_GE(dirfd_, 0) << err;
    }
    // Whatever a test started is gone at its end, also when it failed.
    void TearDown() override
    {
        for (const char *record : {"standin.pid", "shell.pid"}) {
            PidRecord rec;
            if (read_pid_record(dirfd_, record, &rec))
                (void)ProcessHandle::open(rec).stop(500);
        }
        (void)stop_strays(dir_.path(), {"/usr/bin/tail", "/bin/sh"}, ProcessScan::take());
        for (const pid_t child : children_) {
            (void)::kill(child, SIGKILL);
            (void)::waitpid(child, nullptr, 0);
        }
        if (dirfd_ >= 0)
            (void)::close(dirfd_);
    }

    DaemonSetup tail() const { return tail_setup(dir_.path(), dirfd_); }
    DaemonSetup shell(const std::string &script) const { return shell_setup(dir_.path(), dirfd_, script); }

    // A process of the test's own, not started through the layer.
    pid_t own_child(const std::vector<std::string> &argv)
    {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        children_.push_back(pid);
        // Running the program, with its arguments in place (exec sets the
        // executable a moment before the arguments).
        std::string expected;
        for (const std::string &a : argv)
            expected += a + '\0';
        EXPECT_TRUE(wait_for(
            [&] {
                return process_start_time(pid) != 0 && real(argv[0]) == exe(pid) &&
                       read_text("/proc/" + std::to_string(pid) + "/cmdline") == expected;
            },
            5000));
        return pid;
    }

    static std::string exe(pid_t pid)
    {
        char buf[4096];
        const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    bool child_running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    TempDir dir_;
    int dirfd_ = -1; // dir_ as the backend holds its state directory
    std::vector<pid_t> children_;
};

TEST_F(ProcessLayer, TheRecordExistsBeforeTheProgramRuns)
{
    const std::string seen = dir_.path() + "/seen";
    // The program's first act: copy its own record, then its pid.
    DaemonSetup setup = shell("cat " + dir_.path() + "/shell.pid > " + seen + ".tmp; echo $$ >> " + seen +
                              ".tmp; mv " + seen + ".tmp " + seen + then_wait(dir_.path()));
    setup.ready = [&](pid_t) { return !read_text(seen).empty(); };
    PidRecord started;
    ASSERT_TRUE(Succeeded(start_daemon(setup, ProcessScan::take(), &started)));

    std::istringstream in(read_text(seen));
    std::string pid, start, phase, exe_path, own_pid;
    in >> pid >> start >> phase >> exe_path >> own_pid;
    EXPECT_EQ(pid, own_pid);
    EXPECT_EQ(pid, std::to_string(started.pid));
    EXPECT_EQ(start, std::to_string(process_start_time(started.pid)));
    EXPECT_EQ(phase, "starting");
    EXPECT_EQ(exe_path, real("/bin/sh"));
    // Once ready, the record says so, and names the process now running.
    PidRecord now;
    ASSERT_TRUE(read_pid_record(dirfd_, "shell.pid", &now));
    EXPECT_EQ(now.phase, RecordPhase::kRunning);
    EXPECT_EQ(now.pid, started.pid);
    EXPECT_EQ(stop_daemon(setup, ProcessScan::take()), 1);
    EXPECT_FALSE(pid_alive(started.pid));
    EXPECT_EQ(daemon_pid(dirfd_, "shell.pid"), 0);
}

TEST_F(ProcessLayer, AProgramWhoseRecordCannotBeWrittenNeverRuns)
{
    // A directory at the record's name: the rename into place fails.
    ASSERT_EQ(::mkdir((dir_.path() + "/shell.pid").c_str(), 0700), 0);
    const std::string ran = dir_.path() + "/ran";
    DaemonSetup setup = shell("echo yes > " + ran + then_wait(dir_.path()));
    const Error e = start_daemon(setup, ProcessScan::take(), nullptr);
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.message().find("shell.pid"), std::string::npos) << e.message();
    // Given time to run, had it been let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(read_text(ran).empty());
    EXPECT_EQ(stop_strays(dir_.path(), {"/bin/sh"}, ProcessScan::take()), 0);
}

TEST_F(ProcessLayer, TheProgramFindsACleanProcess)
{
    // The test's own state that must not reach the program: a variable, a
    // blocked and an ignored signal, an inheritable descriptor.
    ASSERT_EQ(::setenv("KVD_PROCESS_TEST_SECRET", "not-for-daemons", 1), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore {
    }, old_usr2{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);
    const int leaked = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC on purpose

    // The shell reports its own mask, ignored signals, descriptors, input,
    // folder and session into its log (no redirection, no pipe: nothing of
    // its own opened meanwhile), then says it is ready on descriptor 3. The
    // mask is read by builtins: the shell blocks signals itself around
    // starting a command.
    const std::string script =
        "while read -r line; do case $line in Sig[BI]*) echo \"$line\";; esac; done < /proc/$$/status; "
        "ls /proc/$$/fd; readlink /proc/$$/fd/0; "
        "readlink /proc/$$/cwd; cut -d' ' -f6 /proc/$$/stat; printf 1 >&3" +
        then_wait(dir_.path());
    DaemonSetup setup = shell(script);
    setup.ready_fd = true;
    PidRecord started;
    const Error started_error = start_daemon(setup, ProcessScan::take(), &started);

    ::close(leaked);
    (void)::sigaction(SIGUSR2, &old_usr2, nullptr);
    (void)::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    (void)::unsetenv("KVD_PROCESS_TEST_SECRET");
    ASSERT_TRUE(Succeeded(started_error));

    std::string seen = read_text(dir_.path() + "/shell.log");
    const std::size_t last = seen.rfind('\n', seen.size() - 2);
    ASSERT_NE(last, std::string::npos) << seen;
    const std::string session = seen.substr(last + 1, seen.size() - last - 2);
    seen.resize(last + 1);
    EXPECT_EQ(seen, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n3\n/dev/null\n/\n");
    EXPECT_NE(session, std::to_string(::getsid(0)));
    // Detached: not the test's child.
    std::istringstream stat(read_text("/proc/" + std::to_string(started.pid) + "/stat"));
    std::string field;
    for (int i = 0; i < 4; ++i)
        stat >> field;
    EXPECT_NE(field, std::to_string(::getpid()));
    // Its environment, from the kernel's copy.
    const std::string env = read_text("/proc/" + std::to_string(started.pid) + "/environ");
    EXPECT_EQ(env, std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin") + '\0');
    EXPECT_EQ(stop_daemon(setup, ProcessScan::take()), 1);
}

TEST_F(ProcessLayer, DaemonsGetAnEnvironmentOfPathOnlyAndAPlantedLogIsNotFollowed)
{
    ASSERT_EQ(::setenv("KVD_VALUES_TEST_SECRET", "not-for-daemons", 1), 0);
    // A symlink planted at the log's name is removed, not written through.
    const std::string victim = dir_.path() + "/victim";
    ASSERT_EQ(atomic_write(dir_.path(), "victim", "untouched"), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (dir_.path() + "/shell.log").c_str()), 0);
    DaemonSetup setup = shell("echo started" + then_wait(dir_.path()));
    setup.ready = [&](pid_t) { return read_text(dir_.path() + "/shell.log") == "started\n"; };
    PidRecord rec;
    const Error started_error = start_daemon(setup, ProcessScan::take(), &rec);
    (void)::unsetenv("KVD_VALUES_TEST_SECRET");
    ASSERT_TRUE(Succeeded(started_error));
    EXPECT_EQ(read_text("/proc/" + std::to_string(rec.pid) + "/environ"),
              std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin") + '\0');
    EXPECT_EQ(read_text(victim), "untouched");
}

struct FailedStart {
    const char *name;
    std::vector<std::string> argv;
    std::vector<std::string> message_parts;
};

class StartFailures : public ProcessLayer, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(StartFailures, FailTheStartWithTheStatusAndTheLastLogLine)
{
    DaemonSetup setup = shell("");
    setup.argv = GetParam().argv;
    setup.ready = [](pid_t) { return false; }; // never ready: it must fail by itself
    setup.ready_timeout_ms = 8000;
    const auto begun = Clock::now();
    const Error e = start_daemon(setup, ProcessScan::take(), nullptr);
    EXPECT_FALSE(e.ok());
    const std::string &err = e.message();
    // Failed as soon as it ended, not at the deadline.
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(5000));
    for (const std::string &part : GetParam().message_parts)
        EXPECT_NE(err.find(part), std::string::npos) << err;
    EXPECT_TRUE(read_text(dir_.path() + "/shell.pid").empty());
}

INSTANTIATE_TEST_SUITE_P(
    ProcessLayer, StartFailures,
    ::testing::Values(
        FailedStart{"Exits",
                    {"/bin/sh", "-c", "echo 'line 3: unknown key' >&2; exit 3"},
                    {"sh: exited before it was ready (status 3): line 3: unknown key"}},
        FailedStart{"IsKilled", {"/bin/sh", "-c", "echo dying; kill -9 $$"}, {"killed by signal 9", "dying"}},
        FailedStart{
            "CannotBeRun", {"/nonexistent/daemon"}, {"cannot run /nonexistent/daemon: No such file"}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(ProcessLayer, ADaemonNeverReadyIsStoppedAtTheDeadline)
{
    DaemonSetup setup = tail();
    setup.ready = [](pid_t) { return false; };
    setup.ready_timeout_ms = 300;
    PidRecord rec;
    const Error e = start_daemon(setup, ProcessScan::take(), &rec);
    EXPECT_EQ(e.sys_errno(), ETIMEDOUT);
    EXPECT_NE(e.message().find("not ready within 300 ms"), std::string::npos) << e.message();
    EXPECT_EQ(stop_strays(dir_.path(), {"/usr/bin/tail"}, ProcessScan::take()), 0); // nothing left running
    EXPECT_TRUE(read_text(dir_.path() + "/standin.pid").empty());
}

// Two starts under way at once, as a commit starts lldpd and dnsmasq: the
// first is ready only once the second runs, so they must run together; and
// each is awaited in any order (the first one's start must not wait for
// the second one's, which would hold the first's channels open).
TEST_F(ProcessLayer, TwoStartsUnderWayRunTogetherAndAreAwaitedInEitherOrder)
{
    const std::string dir = dir_.path();
    const auto setup_of = [&](const std::string &name, const std::string &script) {
        DaemonSetup setup = shell(script + then_wait(dir));
        setup.record = name + ".pid";
        setup.log = name + ".log";
        setup.ready = [dir, name](pid_t) { return ::access((dir + "/" + name + ".up").c_str(), F_OK) == 0; };
        return setup;
    };
    const DaemonSetup first = setup_of(
        "first", "until [ -e " + dir + "/second.up ]; do sleep 0.01; done; touch " + dir + "/first.up");
    const DaemonSetup second = setup_of("second", "touch " + dir + "/second.up");

    const auto began = Clock::now();
    // One reading of /proc for both, as a commit has.
    const ProcessScan scan = ProcessScan::take();
    DaemonStart a = DaemonStart::begin(first, scan);
    DaemonStart b = DaemonStart::begin(second, scan);
    EXPECT_GT(a.pid(), 0);
    EXPECT_GT(b.pid(), 0);
    PidRecord ra;
    PidRecord rb;
    ASSERT_TRUE(Succeeded(a.finish(&ra)));
    ASSERT_TRUE(Succeeded(b.finish(&rb)));
    // Well within one start's deadline: neither waited for the other.
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(4000));
    EXPECT_EQ(daemon_pid(dirfd_, "first.pid"), ra.pid);
    EXPECT_EQ(daemon_pid(dirfd_, "second.pid"), rb.pid);
    EXPECT_EQ(stop_daemon(first, ProcessScan::take()), 1);
    EXPECT_EQ(stop_daemon(second, ProcessScan::take()), 1);
}

// A start dropped before it is awaited leaves nothing running and no record.
TEST_F(ProcessLayer, AStartDroppedUnfinishedStopsItsProgram)
{
    DaemonSetup setup = tail();
    pid_t pid = 0;
    {
        const DaemonStart start = DaemonStart::begin(setup, ProcessScan::take());
        pid = start.pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for([&] { return exe(pid) == real("/usr/bin/tail"); }, 5000));
    }
    EXPECT_TRUE(wait_for([&] { return !pid_alive(pid); }, 3000));
    EXPECT_TRUE(read_text(dir_.path() + "/standin.pid").empty());
    EXPECT_EQ(stop_strays(dir_.path(), {"/usr/bin/tail"}, ProcessScan::take()), 0);
}

struct ForeignRecord {
    const char *name;
    long long start_offset; // added to the process's real start time
    const char *exe;        // "" = the process's own
};

class ForeignRecords : public ProcessLayer, public ::testing::WithParamInterface<ForeignRecord> {};

// A record whose pid now belongs to some other process (a recycled pid):
// neither a stop nor a commit's settling may signal it.
TEST_P(ForeignRecords, AreNeverSignalled)
{
    const pid_t other = own_child({"/bin/sleep", "30"});
    PidRecord rec;
    rec.pid = other;
    rec.start_time = process_start_time(other) + static_cast<unsigned long long>(GetParam().start_offset);
    rec.exe = *GetParam().exe != '\0' ? GetParam().exe : real("/bin/sleep");
    rec.phase = RecordPhase::kRunning;
    DaemonSetup setup = tail();
    ASSERT_TRUE(Succeeded(write_pid_record(setup, rec)));

    EXPECT_EQ(daemon_pid(dirfd_, "standin.pid"), 0);
    EXPECT_EQ(settle_daemon(setup, ProcessScan::take()), 0);
    EXPECT_EQ(stop_daemon(setup, ProcessScan::take()), 0);
    EXPECT_FALSE(ProcessHandle::open(rec).valid());
    EXPECT_TRUE(child_running(other));
}

INSTANTIATE_TEST_SUITE_P(ProcessLayer, ForeignRecords,
                         ::testing::Values(ForeignRecord{"OtherStartTime", 1, ""},
                                           ForeignRecord{"OtherExecutable", 0, "/usr/sbin/hostapd"}),
                         [](const auto &p) { return std::string(p.param.name); });

struct StopCase {
    const char *name;
    std::string script;
    bool escalates;
};

class Stops : public ProcessLayer, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stops, EndTheProcessThroughItsPidfd)
{
    const std::string ready = dir_.path() + "/ready";
    std::string script = GetParam().script + then_wait(dir_.path());
    script.replace(script.find("READY"), 5, ready);
    DaemonSetup setup = shell(script);
    setup.stop_grace_ms = 400;
    setup.ready = [&](pid_t) { return !read_text(ready).empty(); };
    PidRecord rec;
    ASSERT_TRUE(Succeeded(start_daemon(setup, ProcessScan::take(), &rec)));
    const auto begun = Clock::now();
    EXPECT_EQ(stop_daemon(setup, ProcessScan::take()), 1);
    const auto took = Clock::now() - begun;
    EXPECT_FALSE(pid_alive(rec.pid));
    if (GetParam().escalates)
        EXPECT_GE(took, std::chrono::milliseconds(400)); // SIGTERM was not enough: SIGKILL after the grace
    else
        EXPECT_LT(took, std::chrono::milliseconds(400));
    EXPECT_TRUE(read_text(dir_.path() + "/shell.pid").empty());
}

INSTANTIATE_TEST_SUITE_P(ProcessLayer, Stops,
                         ::testing::Values(StopCase{"OnSigterm", "echo 1 > READY", false},
                                           StopCase{"IgnoringSigterm", "trap '' TERM; echo 1 > READY", true}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(ProcessLayer, ALostRecordIsAdoptedWhenTheProcessRunsExactlyWhatShouldRun)
{
    DaemonSetup setup = tail();
    PidRecord rec;
    ASSERT_TRUE(Succeeded(start_daemon(setup, ProcessScan::take(), &rec)));
    ASSERT_EQ(::unlink((dir_.path() + "/standin.pid").c_str()), 0);
    EXPECT_EQ(daemon_pid(dirfd_, "standin.pid"), 0);

    EXPECT_EQ(settle_daemon(setup, ProcessScan::take()), rec.pid);
    EXPECT_EQ(daemon_pid(dirfd_, "standin.pid"), rec.pid);
    EXPECT_TRUE(pid_alive(rec.pid));
}

TEST_F(ProcessLayer, ALostProcessThatRunsSomethingElseIsStopped)
{
    DaemonSetup setup = tail();
    PidRecord rec;
    ASSERT_TRUE(Succeeded(start_daemon(setup, ProcessScan::take(), &rec)));
    ASSERT_EQ(::unlink((dir_.path() + "/standin.pid").c_str()), 0);

    DaemonSetup wanted = setup;
    wanted.argv.insert(wanted.argv.begin() + 1, {"-n", "5"});
    EXPECT_EQ(settle_daemon(wanted, ProcessScan::take()), 0);
    EXPECT_FALSE(pid_alive(rec.pid));
}

TEST_F(ProcessLayer, TwoLostProcessesAreBothStoppedAndNoneAdopted)
{
    DaemonSetup setup = tail();
    PidRecord rec;
    ASSERT_TRUE(Succeeded(start_daemon(setup, ProcessScan::take(), &rec)));
    ASSERT_EQ(::unlink((dir_.path() + "/standin.pid").c_str()), 0);
    const pid_t twin = own_child(setup.argv);

    EXPECT_EQ(settle_daemon(setup, ProcessScan::take()), 0);
    EXPECT_FALSE(pid_alive(rec.pid));
    EXPECT_FALSE(pid_alive(twin));
    EXPECT_TRUE(read_text(dir_.path() + "/standin.pid").empty());
}

// A scan holds what ran when it was taken: a lost process started after
// it is found only by a later one.
TEST_F(ProcessLayer, AScanHoldsWhatRanWhenItWasTaken)
{
    const ProcessScan before = ProcessScan::take();
    const DaemonSetup setup = tail();
    const pid_t lost = own_child(setup.argv);
    EXPECT_EQ(stop_strays(dir_.path(), {"/usr/bin/tail"}, before), 0);
    EXPECT_TRUE(child_running(lost));
    EXPECT_EQ(stop_strays(dir_.path(), {"/usr/bin/tail"}, ProcessScan::take()), 1);
    EXPECT_FALSE(child_running(lost));
}

class CutShort : public ProcessLayer, public ::testing::WithParamInterface<RecordPhase> {};

// A commit killed while starting or stopping leaves the record in that
// phase: its process is not trusted to serve, and is stopped.
TEST_P(CutShort, RecordsAreFinishedByTheNextSettling)
{
    DaemonSetup setup = tail();
    PidRecord rec;
    ASSERT_TRUE(Succeeded(start_daemon(setup, ProcessScan::take(), &rec)));
    rec.phase = GetParam();
    ASSERT_TRUE(Succeeded(write_pid_record(setup, rec)));
    EXPECT_EQ(daemon_pid(dirfd_, "standin.pid"), 0);
    EXPECT_TRUE(pid_alive(rec.pid)); // a read changes nothing

    EXPECT_EQ(settle_daemon(setup, ProcessScan::take()), 0);
    EXPECT_FALSE(pid_alive(rec.pid));
    EXPECT_TRUE(read_text(dir_.path() + "/standin.pid").empty());
}

INSTANTIATE_TEST_SUITE_P(ProcessLayer, CutShort,
                         ::testing::Values(RecordPhase::kStarting, RecordPhase::kStopping),
                         [](const auto &p) {
                             return std::string(p.param == RecordPhase::kStarting ? "Starting" : "Stopping");
                         });

TEST_F(ProcessLayer, RecordsInADirectoryOpenToOthersAreNotTrustedButTheDaemonIsStillStopped)
{
    DaemonSetup setup = tail();
    PidRecord rec;
    ASSERT_TRUE(Succeeded(start_daemon(setup, ProcessScan::take(), &rec)));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    EXPECT_EQ(daemon_pid(dirfd_, "standin.pid"), 0);
    PidRecord read;
    EXPECT_FALSE(read_pid_record(dirfd_, "standin.pid", &read));
    EXPECT_EQ(settle_daemon(setup, ProcessScan::take()), 0); // nothing written there either
    EXPECT_TRUE(pid_alive(rec.pid));
    // Found by its arguments, not by the record.
    EXPECT_EQ(stop_daemon(setup, ProcessScan::take()), 1);
    EXPECT_FALSE(pid_alive(rec.pid));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
}

// Given the directory as it was opened, the layer never goes by its path
// again: moved away (and something new made at its name), the daemon is
// still found, its log read, and stopped, and nothing lands at the name.
TEST_F(ProcessLayer, ADaemonOfAnOpenDirectoryFollowsTheDirectoryNotItsPath)
{
    DaemonSetup setup = tail();
    PidRecord rec;
    ASSERT_TRUE(Succeeded(start_daemon(setup, ProcessScan::take(), &rec)));
    ASSERT_TRUE(wait_for([&] { return last_log_line(setup) == "x"; }, 5000)) << "tail prints its file";

    const std::string moved = dir_.path() + "-moved";
    ASSERT_EQ(::rename(dir_.path().c_str(), moved.c_str()), 0);
    // Back where the fixture cleans up, also when a check fails.
    struct MoveBack {
        std::string from, to;
        ~MoveBack()
        {
            (void)::rmdir(to.c_str());
            (void)::rename(from.c_str(), to.c_str());
        }
    } move_back{moved, dir_.path()};
    std::string err;
    ASSERT_EQ(make_private_dir(dir_.path(), &err), 0) << err;
    EXPECT_EQ(daemon_pid(setup), rec.pid);
    EXPECT_EQ(last_log_line(setup), "x");
    EXPECT_EQ(settle_daemon(setup, ProcessScan::take()), rec.pid);
    EXPECT_EQ(stop_daemon(setup, ProcessScan::take()), 1);
    EXPECT_FALSE(pid_alive(rec.pid));
    EXPECT_TRUE(read_text(moved + "/standin.pid").empty()) << "its record is removed where it was";
    EXPECT_FALSE(read_text(moved + "/standin.log").empty());
    EXPECT_EQ(::rmdir(dir_.path().c_str()), 0) << "nothing was written at the old name";
}

} // namespace
