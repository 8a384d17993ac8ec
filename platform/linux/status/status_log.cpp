/*
 * Returns at most the last MiB of a regular file named directly inside an open directory, without
 * following symlinks. Any failure gives an empty string.
 */
#include "status_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvdlinux::status {

namespace {

constexpr off_t kLogTail = 1 << 20;

} // namespace

std::string log_tail(int dirfd, const std::string &name)
{
    // A name containing a slash could reach outside dirfd, so it is refused.
    if (dirfd < 0 || name.empty() || name.find('/') != std::string::npos)
        return {};
    // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then rejects.
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    struct stat st {};
    // For example, a 3 MiB file is read from offset 2 MiB, and a 100 KiB file is read from 0.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ::lseek(fd, st.st_size > kLogTail ? st.st_size - kLogTail : 0, SEEK_SET) >= 0) {
        // What was appended since the fstat waits for the next reading.
        char buf[65536];
        while (text.size() < static_cast<std::size_t>(kLogTail)) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    (void)::close(fd);
    return text;
}

} // namespace kvdlinux::status
