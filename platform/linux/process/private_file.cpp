/*
 * Opens and checks a private state directory, and reads, replaces and removes files in it by leaf
 * names relative to its descriptor. open_private_dir walks from / one component at a time through
 * descriptors, checking each parent's owner and write bits before opening the next component. It
 * opens the last component O_NOFOLLOW and checks, and possibly narrows, its mode through that same
 * descriptor. write_file_at writes name.tmp and renames it over name; read_file_at reads with a
 * size cap; remove_file_at unlinks. The wrappers at the end turn the errno results into one-line
 * messages, empty on success, or into booleans.
 */
#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kvdlinux {

namespace {

// Owns one descriptor and closes it on scope exit. It cannot be copied, so a descriptor is closed
// at most once; release hands it to a caller that closes or returns it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            (void)::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // The descriptor held before is closed, so a walk can move from a directory to its child
    // without leaking the parent.
    void reset(int fd)
    {
        if (fd_ >= 0)
            (void)::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Loops over short writes and retries EINTR. A write returning 0 is turned into EIO, since
// retrying it could loop forever. Returns 0 or an errno value.
int write_all(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Returns e unchanged, so callers can write return fail(...), or negate it for the -errno
// convention.
int fail(std::string *err, const std::string &path, const char *what, int e)
{
    if (err != nullptr)
        *err = path + ": " + what + ": " + std::strerror(e);
    return e;
}

// Shows the permission and special bits as four octal digits, for example 040755 becomes "0755".
// The eight-byte buffer fits at most "7777" and its NUL.
std::string mode_text(mode_t mode)
{
    char text[8];
    (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The state directory must be ours alone: another user, or anyone who may
// write in it, could plant or swap the files we trust. Readable by others
// is narrowed (when narrow) rather than refused: nothing was taken yet.
int check_dir_fd(int dfd, const std::string &dir, bool narrow, std::string *err)
{
    struct stat st {};
    if (::fstat(dfd, &st) != 0)
        return fail(err, dir, "cannot use the state directory", errno);
    if (st.st_uid != ::geteuid()) {
        if (err != nullptr)
            *err = dir + ": owned by user " + std::to_string(st.st_uid) + ", not by this process's user " +
                   std::to_string(::geteuid()) + "; refused";
        return EPERM;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (err != nullptr)
            *err = dir + ": writable by group or others (mode " + mode_text(st.st_mode) + "); refused";
        return EPERM;
    }
    // Only when narrowing and only when the mode differs: 0755 becomes 0700, while 0700 skips
    // fchmod. Group and other write bits were already refused above, so only read, search and
    // special bits are removed here.
    if (narrow && (st.st_mode & 07777) != 0700 && ::fchmod(dfd, 0700) != 0)
        return fail(err, dir, "cannot make the state directory private", errno);
    return 0;
}

// A parent of the state directory: whoever may rename entries in it could
// swap the directory for one of theirs.
int check_parent_fd(int pfd, const std::string &dir, const std::string &parent, std::string *err)
{
    struct stat st {};
    if (::fstat(pfd, &st) != 0)
        return fail(err, dir, "cannot use a parent of the state directory", errno);
    // Root is accepted beside our own user, as for /, /var and similar directories.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        if (err != nullptr)
            *err = dir + ": parent " + parent + " is owned by user " + std::to_string(st.st_uid) +
                   ", neither root nor this process's user; refused";
        return EPERM;
    }
    // A sticky parent passes despite its write bits: /tmp, mode 1777, is accepted.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        if (err != nullptr)
            *err = dir + ": parent " + parent + " is writable by group or others (mode " +
                   mode_text(st.st_mode) + "); refused";
        return EPERM;
    }
    return 0;
}

// Empty components are skipped, so "/var//run/kvd/" gives {"var","run","kvd"}. Trace: at i=0 the
// '/' is found at 0, so j=0 adds nothing and i becomes 1.
std::vector<std::string> path_parts(const std::string &path)
{
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        // find returns npos past the last '/'; min turns that into the string's end.
        const std::size_t j = std::min(path.find('/', i), path.size());
        if (j > i)
            parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// A file of the directory itself: anything else would leave the
// directory the descriptor holds.
bool plain_leaf(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

int write_file_at(int dirfd, const std::string &dir, const std::string &name, std::string_view content,
                  std::string *err, Sync sync)
{
    // Used only in messages; every call goes through dirfd and a leaf name.
    const std::string path = dir + "/" + name;
    if (!plain_leaf(name))
        return fail(err, path, "not a file name of the directory", EINVAL);
    const std::string tmp = name + ".tmp";
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        // O_EXCL with O_NOFOLLOW: an existing file or link at the temporary name is never opened
        // or followed. Such an entry fails with EEXIST and is unlinked once before the single
        // retry. A second EEXIST ends in the else branch.
        fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST && attempt == 0) {
            // A stale temporary file of a killed writer, or something planted:
            // the name goes, whatever it points to stays untouched.
            if (::unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT)
                return fail(err, path, "cannot remove the stale temporary file", errno);
        } else if (fd < 0) {
            return fail(err, path, "cannot create the temporary file", errno);
        }
    }
    if (fd < 0)
        return fail(err, path, "cannot create the temporary file", EEXIST);
    Fd file(fd);

    // Sets exactly 0600 whatever the umask removed at creation.
    int e = ::fchmod(file.get(), 0600) == 0 ? 0 : errno;
    if (e == 0)
        e = write_all(file.get(), content);
    if (e == 0 && sync == Sync::kDurable && ::fsync(file.get()) != 0)
        e = errno;
    // release first, so the Fd does not close the descriptor a second time; close's own result is
    // still checked.
    if (e == 0 && ::close(file.release()) != 0)
        e = errno;
    // Both names are in dirfd, so the rename replaces name in one step, and a symlink at name is
    // replaced, not followed.
    if (e == 0 && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
        e = errno;
    // Whatever step failed, the temporary file is unlinked, so no partial name.tmp remains.
    if (e != 0) {
        (void)::unlinkat(dirfd, tmp.c_str(), 0);
        return fail(err, path, "cannot write the file", e);
    }
    // By now the new content is in place; a failure here reports only that it may not survive a
    // power loss.
    if (sync == Sync::kDurable && ::fsync(dirfd) != 0)
        return fail(err, path, "cannot sync the directory", errno);
    return 0;
}

int atomic_write(const std::string &dir, const std::string &name, std::string_view content, std::string *err,
                 Sync sync)
{
    // O_NOFOLLOW refuses a symlink as the directory's last component (ELOOP); links among its
    // parents are still followed.
    const Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.get() < 0)
        return fail(err, dir + "/" + name, "cannot open the directory", errno);
    return write_file_at(dfd.get(), dir, name, content, err, sync);
}

int read_file_at(int dirfd, const std::string &name, std::size_t max_size, std::string *out)
{
    // O_NONBLOCK keeps the open of a FIFO planted at name from blocking; the S_ISREG check below
    // then refuses it.
    const Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if (static_cast<unsigned long long>(st.st_size) > max_size)
        return EFBIG;
    std::string text;
    // Starts at the size fstat gave. /proc files report 0, so the buffer then grows in 4096-byte
    // steps up to max_size + 1.
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (true) {
        if (done == text.size()) {
            // The buffer stops at max_size + 1 bytes, so filling it means the file holds more than
            // max_size. With max_size 8192, a file that grows while read fails at 8193 bytes.
            if (text.size() >= max_size + 1)
                return EFBIG;
            text.resize(std::min(max_size + 1, text.size() + 4096));
        }
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (done > max_size)
        return EFBIG;
    text.resize(done);
    *out = std::move(text);
    return 0;
}

int read_small_file(const std::string &path, std::size_t max_size, std::string *out)
{
    // AT_FDCWD: a relative path is taken from the working directory, as open.
    return read_file_at(AT_FDCWD, path, max_size, out);
}

int remove_file_at(int dirfd, const std::string &name)
{
    if (!plain_leaf(name))
        return EINVAL;
    // A missing file counts as removed, so repeated removals succeed.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

namespace {

// Opens one directory below parent, making it with mode when create and
// missing. The descriptor or -1 with errno.
int open_below(int parent, const std::string &name, bool create, mode_t mode, int extra_flags, bool *made)
{
    // Parents are opened with extra_flags 0, so links among them are followed; the state directory
    // itself gets O_NOFOLLOW from its caller.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags;
    int fd = ::openat(parent, name.c_str(), flags);
    if (fd >= 0 || errno != ENOENT || !create)
        return fd;
    // EEXIST means another process made the directory between the openat and mkdirat calls; it is
    // opened as found. *made is set only when this call created it.
    if (::mkdirat(parent, name.c_str(), mode) == 0) {
        *made = true;
    } else if (errno != EEXIST) {
        return -1;
    }
    fd = ::openat(parent, name.c_str(), flags);
    return fd;
}

// Walks from / to the state directory's parent, checking each directory
// on the way; the parent's descriptor or -errno.
int open_parents(const std::string &dir, const std::vector<std::string> &parts, bool create, std::string *err)
{
    Fd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0)
        return -fail(err, dir, "cannot open /", errno);
    std::string walked = "/";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (const int rc = check_parent_fd(cur.get(), dir, walked, err); rc != 0)
            return -rc;
        // Kept only to name the parent in messages.
        walked = (walked == "/" ? "" : walked) + "/" + parts[i];
        // A symlink among the parents is followed (as /var/run): it lies in
        // a parent just checked, so only root or we could have placed it.
        bool made = false;
        // Missing parents are made 0755, less whatever the umask removes.
        const int next = open_below(cur.get(), parts[i], create, 0755, 0, &made);
        if (next < 0)
            return -fail(err, dir, errno == ENOENT ? "does not exist" : "cannot create the state directory",
                         errno);
        cur.reset(next);
    }
    if (const int rc = check_parent_fd(cur.get(), dir, walked, err); rc != 0)
        return -rc;
    return cur.release();
}

} // namespace

int open_private_dir(const std::string &dir, bool create, std::string *err, bool *created)
{
    bool made = false;
    if (created != nullptr)
        *created = false;
    const std::vector<std::string> parts = path_parts(dir);
    // "/" and "" give no components, and a relative path is refused before anything is opened.
    if (parts.empty() || dir.front() != '/') {
        if (err != nullptr)
            *err = dir + ": the state directory must be an absolute path other than /";
        return -EINVAL;
    }
    const int parent = open_parents(dir, parts, create, err);
    if (parent < 0)
        return parent;
    const Fd parent_fd(parent);
    // The directory itself is made 0700, and a symlink at its name fails instead of being
    // followed.
    Fd dfd(open_below(parent_fd.get(), parts.back(), create, 0700, O_NOFOLLOW, &made));
    if (dfd.get() < 0) {
        const int e = errno;
        if (e == ENOENT && !create) {
            if (err != nullptr)
                *err = dir + ": does not exist";
            return -ENOENT;
        }
        // O_NOFOLLOW on a link gives ELOOP, and O_DIRECTORY on a file gives ENOTDIR; both are
        // reported as ENOTDIR.
        const bool not_dir = e == ENOTDIR || e == ELOOP;
        return -fail(err, dir,
                     not_dir ? "is not a directory (or is a symlink)" : "cannot create the state directory",
                     not_dir ? ENOTDIR : e);
    }
    if (created != nullptr)
        *created = made;
    // Checked and narrowed through one descriptor, so what is checked is
    // what is used.
    if (const int rc = check_dir_fd(dfd.get(), dir, create, err); rc != 0)
        return -rc;
    // Writable by us: a probe that creates nothing.
    if (create && ::faccessat(dfd.get(), ".", W_OK | X_OK, 0) != 0)
        return -fail(err, dir, "cannot write to the state directory", errno);
    // Ownership passes to the caller, which must close the descriptor.
    return dfd.release();
}

int make_private_dir(const std::string &dir, std::string *err)
{
    // open_private_dir returns -errno; the sign is flipped so callers get a positive errno value.
    const int fd = open_private_dir(dir, true, err);
    if (fd < 0)
        return -fd;
    (void)::close(fd);
    return 0;
}

int check_private_dir(const std::string &dir, std::string *err)
{
    const int fd = open_private_dir(dir, false, err);
    if (fd < 0)
        return -fd;
    (void)::close(fd);
    return 0;
}

std::string check_state_dir(const std::string &dir)
{
    std::string err;
    return check_private_dir(dir, &err) == 0 ? std::string() : err;
}

std::string write_private_file(const std::string &path, const std::string &content)
{
    const std::size_t slash = path.rfind('/');
    // "state.txt" splits into "." and "state.txt"; "/x" into "/" and "x"; "/var/kvd/a" into
    // "/var/kvd" and "a".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string err;
    return atomic_write(dir, name, content, &err) == 0 ? std::string() : err;
}

bool read_small_file(const std::string &path, std::string &out)
{
    // 1u << 20 bytes is the 1 MiB cap.
    return read_small_file(path, 1u << 20, &out) == 0;
}

bool read_small_file_at(int dirfd, const std::string &name, std::string &out)
{
    // A name with a '/', ".", ".." or nothing is refused before any read.
    return plain_leaf(name) && read_file_at(dirfd, name, 1u << 20, &out) == 0;
}

} // namespace kvdlinux

namespace kvdlinux {

namespace {

// The name of path in dir; path itself (with its '/', which the *_at forms
// refuse) when it lies elsewhere.
std::string leaf_in(const std::string &dir, const std::string &path)
{
    // With dir "/var/kvd": "/var/kvd/a" gives "a", while "/var/kvdx/a" does not match, because the
    // character after dir must be '/'. A path elsewhere, or a nested one such as "sub/a", keeps
    // its '/', which plain_leaf then refuses.
    if (path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/')
        return path.substr(dir.size() + 1);
    return path;
}

} // namespace

std::string write_dir_file(int dirfd, const std::string &dir, const std::string &path,
                           const std::string &content)
{
    // Nothing is written without a descriptor, and the message names the path that was asked for.
    if (dirfd < 0)
        return path + ": the state directory is not open";
    std::string err;
    return write_file_at(dirfd, dir, leaf_in(dir, path), content, &err) == 0 ? std::string() : err;
}

bool read_dir_file(int dirfd, const std::string &dir, const std::string &path, std::string &out)
{
    // False without a descriptor, as for any read that fails.
    return dirfd >= 0 && read_small_file_at(dirfd, leaf_in(dir, path), out);
}

void remove_dir_file(int dirfd, const std::string &dir, const std::string &path)
{
    if (dirfd >= 0)
        (void)remove_file_at(dirfd, leaf_in(dir, path));
}

} // namespace kvdlinux
