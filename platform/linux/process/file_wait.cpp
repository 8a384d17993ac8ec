/*
 * DirWatch sets an inotify watch on the open directory; wait_for_file checks for the file, then
 * polls that watch until the deadline, draining events and checking again after each wake. Without
 * a watch it checks once.
 */
#include "file_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace kvdlinux {

DirWatch::DirWatch(int dirfd) : fd_(dirfd >= 0 ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1)
{
    // inotify takes a path: the descriptor's own, which names the directory
    // that was opened.
    const std::string dir = "/proc/self/fd/" + std::to_string(dirfd);
    // On failure fd_ becomes -1, which wait_for_file takes as no watch.
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        (void)::close(fd_);
        fd_ = -1;
    }
}

DirWatch::~DirWatch()
{
    if (fd_ >= 0)
        (void)::close(fd_);
}

void DirWatch::drain() const
{
    alignas(inotify_event) char buf[4096];
    // The descriptor is non-blocking, so reading stops once no event is left.
    while (fd_ >= 0 && ::read(fd_, buf, sizeof buf) > 0) {
    }
}

namespace {

using Clock = std::chrono::steady_clock;

bool exists(int dirfd, const std::string &name)
{
    struct stat st {};
    return dirfd >= 0 && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

bool wait_for_file(int dirfd, const std::string &name, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The watch is set before the first check, so a file placed in between still wakes the poll.
    const DirWatch watch(dirfd);
    if (watch.fd() < 0)
        return exists(dirfd, name);
    bool found = exists(dirfd, name);
    while (!found) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd fd{watch.fd(), POLLIN, 0};
        // Each poll waits at most 60000 ms; the loop then recomputes the time left.
        const int got = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (got < 0 && errno != EINTR)
            break;
        if (got > 0)
            watch.drain();
        found = exists(dirfd, name);
    }
    // A loop left on the deadline or a poll error still gets one last check.
    return found || exists(dirfd, name);
}

} // namespace kvdlinux
