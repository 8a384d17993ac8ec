/*
 * Provides the state directory's file layer: atomic_write replaces a file by writing a private
 * temporary file, syncing it and renaming it into place, so a reader sees either the old or the
 * new content; read_small_file reads a regular file up to a size bound; check_private_dir and
 * make_private_dir require a directory owned by the effective user and not writable by group or
 * others. The directory checks share check_dir_fd, and make_private_dir also narrows the mode to
 * 0700. A small owning Fd closes descriptors on every early return. Errors come back as errno
 * values, with a "path: what: reason" line in err when err is not null.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvdlinux {

namespace {

// Owns one descriptor; release hands it back without closing it, so a caller can close it itself
// and check the result.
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

private:
    int fd_;
};

// Loops because write may take fewer bytes than asked; EINTR is retried, and a zero-byte write
// becomes EIO so the loop cannot spin forever.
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

// Returns e unchanged, so a caller can write return fail(...); err may be null.
int fail(std::string *err, const std::string &path, const char *what, int e)
{
    if (err != nullptr)
        *err = path + ": " + what + ": " + std::strerror(e);
    return e;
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
        if (err != nullptr) {
            char mode[8];
            (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            *err = dir + ": writable by group or others (mode " + mode + "); refused";
        }
        return EPERM;
    }
    // Only with narrow: a 0755 directory becomes 0700, a 0700 one is left alone, and group- or
    // world-writable ones were already refused above.
    if (narrow && (st.st_mode & 07777) != 0700 && ::fchmod(dfd, 0700) != 0)
        return fail(err, dir, "cannot make the state directory private", errno);
    return 0;
}

} // namespace

int atomic_write(const std::string &dir, const std::string &name, std::string_view content, std::string *err)
{
    const std::string path = dir + "/" + name;
    // A name relative to dfd rather than a path, so the create, rename and unlink all act in the
    // directory that was opened, and the rename stays within one filesystem.
    const std::string tmp = name + ".tmp";
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.get() < 0)
        return fail(err, path, "cannot open the directory", errno);

    int fd = -1;
    // O_EXCL with O_NOFOLLOW never writes through an existing name or link; on EEXIST the first
    // attempt removes that name and the second must then succeed.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST && attempt == 0) {
            // A stale temporary file of a killed writer, or something planted:
            // the name goes, whatever it points to stays untouched.
            if (::unlinkat(dfd.get(), tmp.c_str(), 0) != 0 && errno != ENOENT)
                return fail(err, path, "cannot remove the stale temporary file", errno);
        } else if (fd < 0) {
            return fail(err, path, "cannot create the temporary file", errno);
        }
    }
    if (fd < 0)
        return fail(err, path, "cannot create the temporary file", EEXIST);
    Fd file(fd);

    // Sets exactly 0600 whatever the umask did to the creation mode.
    int e = ::fchmod(file.get(), 0600) == 0 ? 0 : errno;
    if (e == 0)
        e = write_all(file.get(), content);
    // The data is synced before the rename, so after a crash the final name never points at
    // content that is not yet on disk.
    if (e == 0 && ::fsync(file.get()) != 0)
        e = errno;
    // Closed through release so the destructor does not close the descriptor again, and a failing
    // close counts as a write error.
    if (e == 0 && ::close(file.release()) != 0)
        e = errno;
    if (e == 0 && ::renameat(dfd.get(), tmp.c_str(), dfd.get(), name.c_str()) != 0)
        e = errno;
    // On any failure the temporary file is removed and the target keeps its old content.
    if (e != 0) {
        (void)::unlinkat(dfd.get(), tmp.c_str(), 0);
        return fail(err, path, "cannot write the file", e);
    }
    // Makes the rename itself durable; if this fails, the new content is already in place.
    if (::fsync(dfd.get()) != 0)
        return fail(err, path, "cannot sync the directory", errno);
    return 0;
}

// O_NONBLOCK keeps the open of a FIFO from blocking before it is rejected as not regular, and
// O_NOFOLLOW refuses a symlink at the last component.
int read_small_file(const std::string &path, std::size_t max_size, std::string *out)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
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
    // The buffer starts at st_size but reading goes on, since the file may grow; it grows up to
    // max_size+1 bytes, one spare byte to detect overflow. For example, with max_size 10 and a
    // file of 8 bytes that grows to 12, the buffer grows from 8 to 11, and once 11 bytes are read
    // the function returns EFBIG.
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (true) {
        if (done == text.size()) {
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

// Only checks and never changes anything, so unlike make_private_dir it accepts a directory that
// others may read.
int check_private_dir(const std::string &dir, std::string *err)
{
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.get() < 0)
        return fail(err, dir,
                    errno == ENOTDIR || errno == ELOOP ? "is not a directory (or is a symlink)"
                                                       : "cannot open the state directory",
                    errno);
    return check_dir_fd(dfd.get(), dir, false, err);
}

// Starting at index 1 skips the leading slash: for "/var/lib/x" it creates "/var" and then
// "/var/lib" with mode 0755, and existing parents are accepted.
int make_private_dir(const std::string &dir, std::string *err)
{
    // Parents first, as mkdir -p would.
    for (std::size_t i = 1; i < dir.size(); ++i) {
        if (dir[i] != '/')
            continue;
        const std::string parent = dir.substr(0, i);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(err, dir, "cannot create the state directory", errno);
    }
    // An existing entry is accepted here and judged through the descriptor below, where a symlink
    // or a plain file fails to open.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(err, dir, "cannot create the state directory", errno);
    // Checked and narrowed through one descriptor, so what is checked is
    // what is changed.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.get() < 0)
        return fail(err, dir, "cannot use the state directory", errno == ELOOP ? ENOTDIR : errno);
    if (const int rc = check_dir_fd(dfd.get(), dir, true, err); rc != 0)
        return rc;
    // Writable by us: a probe that creates nothing.
    if (::faccessat(dfd.get(), ".", W_OK | X_OK, 0) != 0)
        return fail(err, dir, "cannot write to the state directory", errno);
    return 0;
}

} // namespace kvdlinux
