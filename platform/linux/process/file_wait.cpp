#include "file_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kvdlinux {

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

} // namespace

bool wait_for_file(const std::string &dir, const std::string &name, int timeout_ms)
{
    const std::string path = dir + "/" + name;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch is set before the look, so a file put in place in between
    // still wakes the wait.
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        if (watch >= 0)
            (void)::close(watch);
        return exists(path);
    }
    bool found = exists(path);
    while (!found) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd fd{watch, POLLIN, 0};
        const int got = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (got < 0 && errno != EINTR)
            break;
        if (got > 0) {
            alignas(inotify_event) char buf[4096];
            while (::read(watch, buf, sizeof buf) > 0) {
            }
        }
        found = exists(path);
    }
    (void)::close(watch);
    return found || exists(path);
}

} // namespace kvdlinux
