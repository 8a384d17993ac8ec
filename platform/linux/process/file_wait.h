// Waiting for another process to put a file in place, woken by the kernel
// (inotify) rather than by polling on a timer.
#ifndef KVD_LINUX_FILE_WAIT_H
#define KVD_LINUX_FILE_WAIT_H

#include <string>

namespace kvdlinux {

// A watch on one directory (the one open as dirfd, whatever its path names
// now) that becomes readable when a file there is written or renamed into
// place. Set it before looking for the file, so that one put in place in
// between still wakes the wait. dirfd -1: no watch (fd() is -1).
class DirWatch {
public:
    explicit DirWatch(int dirfd);
    ~DirWatch();
    DirWatch(const DirWatch &) = delete;
    DirWatch &operator=(const DirWatch &) = delete;

    // The descriptor to poll for POLLIN; -1 when the watch could not be set
    // (poll passes over it, and the caller's deadline still holds).
    [[nodiscard]] int fd() const { return fd_; }
    // Reads the events that woke the poll, so that the next poll waits for
    // news.
    void drain() const;

private:
    int fd_ = -1;
};

// Waits, at most timeout_ms, until the file `name` exists in the directory
// open as dirfd; a write or a rename into place there wakes the wait.
// Whether it exists at the end.
bool wait_for_file(int dirfd, const std::string &name, int timeout_ms);

} // namespace kvdlinux

#endif
