// Files of the state directory: an atomic replace that a kill at any moment
// leaves with the old or the new content, and bounded reads that follow no
// symlink.
#ifndef KVD_LINUX_ATOMIC_FILE_H
#define KVD_LINUX_ATOMIC_FILE_H

#include <string>
#include <string_view>

namespace kvdlinux {

// Replaces dir/name with content: a temporary file dir/name.tmp created
// O_CREAT|O_EXCL|O_NOFOLLOW with mode 0600 (a stale one, or anything
// planted at that name, is unlinked first: never opened or followed),
// written, fsync'ed, renamed over dir/name (a symlink there is replaced,
// not followed), then the directory fsync'ed. Returns 0 or an errno value;
// on failure *err (when given) holds "dir/name: what failed: reason" and
// the temporary file is gone.
int atomic_write(const std::string &dir, const std::string &name, std::string_view content,
                 std::string *err = nullptr);

// Reads a regular file of at most max_size bytes without following a
// symlink at its name. 0, ENOENT, ELOOP (a symlink), EFBIG (too large),
// EINVAL (not a regular file) or another errno value.
int read_small_file(const std::string &path, std::size_t max_size, std::string *out);

// Creates dir (and missing parents, 0755) with mode 0700 for the last
// part; an existing dir must be a real directory (not a symlink) owned by
// this process's user and not writable by group or others (refused
// otherwise: EPERM), and is narrowed to 0700. 0 or an errno value, with
// *err naming the directory.
int make_private_dir(const std::string &dir, std::string *err);

// The same checks on an existing dir, changing nothing (a read-only open).
int check_private_dir(const std::string &dir, std::string *err);

} // namespace kvdlinux

#endif
