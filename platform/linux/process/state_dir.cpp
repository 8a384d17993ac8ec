/*
 * Opens a host's state directory with open_private_dir and keeps its descriptor, so every later
 * file operation is relative to that one checked directory. For Create and Existing it then takes
 * an exclusive flock on a lock file inside the directory before handing the object out. The lock
 * descriptor stays open until the destructor closes it, so the lock lasts as long as the object.
 * discard_if_new undoes a creation that this open made.
 */
#include "state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "private_file.h"

namespace kvdlinux {

Result<std::unique_ptr<StateDir>> StateDir::open(const std::string &path, Access access)
{
    std::string why;
    bool created = false;
    // open_private_dir returns a negative errno on failure, so -fd recovers the errno value.
    const int fd = open_private_dir(path, access == Access::Create, &why, &created);
    // A missing directory is not an error for Existing or Inspect: the result is a null pointer.
    if (fd == -ENOENT && access != Access::Create)
        return std::unique_ptr<StateDir>();
    if (fd < 0)
        return Error::from_errno(kInternal, -fd, why);
    std::unique_ptr<StateDir> dir(new StateDir(path, fd, created));
    if (access != Access::Inspect) {
        // If locking fails, `dir` goes out of scope and its destructor closes the directory
        // descriptor.
        if (Error e = dir->lock(); !e.ok())
            return e;
    }
    return dir;
}

StateDir::~StateDir()
{
    if (lock_fd_ >= 0)
        (void)::close(lock_fd_);
    if (fd_ >= 0)
        (void)::close(fd_);
}

// Polled rather than blocking, so that the wait is bounded without a
// signal.
Error StateDir::lock()
{
    const std::string at = path_ + "/" + kLockName;
    // O_NOFOLLOW makes a symlink planted as the lock file fail to open instead of being followed.
    const int fd = ::openat(fd_, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        return Error::from_errno(kInternal, e, at + ": cannot open the lock file: " + std::strerror(e));
    }
    Error failed;
    // Each round adds 20 to `waited` and sleeps 20 ms, so the 10000 ms limit allows about 500
    // polls. EINTR is retried like a held lock.
    for (int waited = 0;; waited += 20) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Keeping the descriptor open keeps the flock held, and closing it releases the lock.
            lock_fd_ = fd;
            return Error();
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int e = errno;
            failed = Error::from_errno(kInternal, e, at + ": cannot lock: " + std::strerror(e));
            break;
        }
        if (waited >= kLockWaitMs) {
            failed = Error(kInternal, at + ": another process has held this host for 10 s");
            break;
        }
        timespec ts{0, 20L * 1000 * 1000};
        (void)::nanosleep(&ts, nullptr);
    }
    (void)::close(fd);
    return failed;
}

Error StateDir::write(const std::string &name, std::string_view content) const
{
    std::string why;
    if (const int rc = write_file_at(fd_, path_, name, content, &why); rc != 0)
        return Error::from_errno(kInternal, rc, why);
    return Error();
}

void StateDir::discard_if_new()
{
    // The lock file is removed first, because rmdir only succeeds on an empty directory. Clearing
    // created_ afterwards makes a second call do nothing.
    if (!created_)
        return;
    (void)::unlinkat(fd_, kLockName, 0);
    // Still locked through lock_fd_ until the rmdir: nobody else works in a
    // directory being removed.
    (void)::rmdir(path_.c_str());
    created_ = false;
}

int StateDir::remove(const std::string &name) const
{
    // An already absent file counts as removed and gives 0.
    if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

} // namespace kvdlinux
