// Runs a program and reports its exit status, wall time and peak resident
// memory; kills it when it runs too long or grows too large. The hostile
// input tests start ethcfg through it because a process counts, as its
// peak, the memory of the process it was forked from: this small one, not
// the test.
//
// Usage: measured_run REPORT SECONDS MEGABYTES PROGRAM [ARG...]
// REPORT gets "CODE MILLISECONDS PEAK_KILOBYTES KILLED"; CODE is the exit
// status, or 128 plus the signal that ended the program. Standard input
// and output pass through.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long resident_kilobytes(pid_t pid)
{
    long size = 0;
    long resident = 0;
    std::ifstream("/proc/" + std::to_string(pid) + "/statm") >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        (void)std::fprintf(stderr, "usage: measured_run REPORT SECONDS MEGABYTES PROGRAM [ARG...]\n");
        return 2;
    }
    const char *report = argv[1];
    const std::chrono::seconds limit(std::atol(argv[2]));
    const long max_kilobytes = std::atol(argv[3]) * 1024;

    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execv(argv[4], argv + 4);
        _exit(127);
    }

    int status = 0;
    rusage usage{};
    bool killed = false;
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return 2;
        if (!killed && (Clock::now() - start > limit || resident_kilobytes(pid) > max_kilobytes)) {
            kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ofstream(report) << code << ' ' << elapsed.count() << ' ' << usage.ru_maxrss << ' ' << killed
                          << '\n';
    return 0;
}
