#include "file_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kvdlinux {

DirWatch::DirWatch(const std::string &dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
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
    while (fd_ >= 0 && ::read(fd_, buf, sizeof buf) > 0) {
    }
}

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

} // namespace

bool wait_for_file(const std::string &dir, const std::string &name, int timeout_ms)
{
    const std::string path = dir + "/" + name;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const DirWatch watch(dir);
    if (watch.fd() < 0)
        return exists(path);
    bool found = exists(path);
    while (!found) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd fd{watch.fd(), POLLIN, 0};
        const int got = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (got < 0 && errno != EINTR)
            break;
        if (got > 0)
            watch.drain();
        found = exists(path);
    }
    return found || exists(path);
}

} // namespace kvdlinux
