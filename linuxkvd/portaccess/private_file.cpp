/*
 * Keeps the state directory's files private. check_state_dir vets the directory itself through
 * lstat: it must be a real directory, owned by the effective user, with no group or other write
 * bit. write_private_file replaces a file by writing a sibling named path plus ".new", opened
 * exclusively and never through a link, then syncing it and renaming it over the target.
 * read_small_file reads a file back without following a link, up to a cap. Each reports failure
 * instead of throwing: a one-line message, or false.
 */
#include "private_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portaccess {

std::string check_state_dir(const std::string &dir)
{
    struct stat st {};
    // lstat, not stat, so a symlink to a directory is refused as "not a directory".
    if (lstat(dir.c_str(), &st) != 0)
        return dir + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return dir + ": not a directory";
    if (st.st_uid != geteuid())
        return dir + ": owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return dir + ": writable by group or others";
    return {};
}

std::string write_private_file(const std::string &path, const std::string &content)
{
    const std::string tmp = path + ".new";
    // A leftover of an interrupted write is ours to replace; a link is not
    // followed because unlink removes the link itself.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return tmp + ": " + std::strerror(errno);
    // Created with mode 0600, so the file is never readable by others, not even before rename.
    // With O_EXCL, a name recreated after the unlink above makes open fail rather than write into
    // it.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return tmp + ": " + std::strerror(errno);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as a failure, so the loop cannot spin without progress.
        if (n <= 0) {
            const int e = errno;
            close(fd);
            unlink(tmp.c_str());
            return tmp + ": " + std::strerror(e);
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync comes before rename, so the name never points at a partly written file after a crash.
    // close's own result is checked as well.
    if (fsync(fd) != 0 || close(fd) != 0) {
        const int e = errno;
        unlink(tmp.c_str());
        return tmp + ": " + std::strerror(e);
    }
    // rename swaps the file in one step: a reader sees either the old content or the new, never a
    // mix.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        unlink(tmp.c_str());
        return path + ": " + std::strerror(e);
    }
    return {};
}

bool read_small_file(const std::string &path, std::string &out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // n == 0 is end of file and yields true. A read error yields false, with out holding what
        // was read so far.
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // The cap is 1u << 20 = 1048576 bytes. A file of exactly that size is accepted; one byte
        // more returns false.
        if (out.size() > (1u << 20)) {
            close(fd);
            return false;
        }
    }
}

} // namespace portaccess
