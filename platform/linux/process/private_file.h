// Files of the state directory, for the backend and its helpers alike:
// written whole under a temporary name and renamed into place (a kill at
// any moment leaves the old or the new content), never through a link,
// readable by the owner only; bounded reads that follow no symlink; and
// the private directory itself.
#ifndef KVD_LINUX_PRIVATE_FILE_H
#define KVD_LINUX_PRIVATE_FILE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kvdlinux {

// How far a replace goes: kDurable syncs the file and the directory, so
// the new content survives a power loss too; kReplaceOnly leaves that to
// the kernel, for files that say what runs now (records, the daemons'
// applied settings): after a power loss nothing of it runs, and the next
// commit checks each of them again. Either way a killed writer leaves the
// old or the new content, never a mix.
enum class Sync { kDurable, kReplaceOnly };

// Replaces the file `name` of the directory open as dirfd with content: a
// temporary file name.tmp created O_CREAT|O_EXCL|O_NOFOLLOW with mode 0600
// (a stale one, or anything planted at that name, is unlinked first: never
// opened or followed), written, fsync'ed, renamed over name (a symlink
// there is replaced, not followed), then the directory fsync'ed. `dir` only
// names the directory in messages. A name that is empty, "." or "..", or
// holds a '/', is refused (EINVAL): only a file of dirfd itself is written.
// Returns 0 or an errno value; on failure *err (when given) holds
// "dir/name: what failed: reason" and the temporary file is gone.
int write_file_at(int dirfd, const std::string &dir, const std::string &name, std::string_view content,
                  std::string *err = nullptr, Sync sync = Sync::kDurable);

// The same through the directory's path (opened O_NOFOLLOW).
int atomic_write(const std::string &dir, const std::string &name, std::string_view content,
                 std::string *err = nullptr, Sync sync = Sync::kDurable);

// Reads the regular file `name` of dirfd, at most max_size bytes, without
// following a symlink at its name. 0, ENOENT, ELOOP (a symlink), EFBIG (too
// large), EINVAL (not a regular file) or another errno value.
int read_file_at(int dirfd, const std::string &name, std::size_t max_size, std::string *out);

// The same for a path.
int read_small_file(const std::string &path, std::size_t max_size, std::string *out);

// Removes the file `name` of dirfd (never what a symlink there points to):
// 0 also when it was not there, else an errno value (EINVAL for a name
// write_file_at refuses).
int remove_file_at(int dirfd, const std::string &name);

// Opens a private directory and returns its descriptor (O_CLOEXEC), or
// -errno with one line in *err naming dir. The directory must be a real
// directory (not a symlink) owned by this process's user and not writable
// by group or others; every parent must belong to root or this user and be
// writable by no one else, unless it is sticky (as /tmp), where nobody can
// rename or remove what is not theirs. With create, missing parts are made
// (parents 0755, the directory 0700) and the directory is narrowed to 0700
// and must be writable; without, nothing is changed and a missing
// directory gives -ENOENT. *created (when given) tells whether this call
// made the directory itself.
int open_private_dir(const std::string &dir, bool create, std::string *err, bool *created = nullptr);

// open_private_dir, then closed: 0 or an errno value.
int make_private_dir(const std::string &dir, std::string *err);
int check_private_dir(const std::string &dir, std::string *err);

// Short forms used by the 802.1X writers and eth-portauth: empty when
// done, else one line.
std::string check_state_dir(const std::string &dir);
std::string write_private_file(const std::string &path, const std::string &content);
// At most 1 MiB; false when it cannot.
bool read_small_file(const std::string &path, std::string &out);
bool read_small_file_at(int dirfd, const std::string &name, std::string &out);

// For writers that name a file of the state directory by its path
// (dir + "/" + name): always relative to the directory's descriptor, so a
// rename of the path meanwhile cannot send the file elsewhere, and a path
// outside dir is refused. Without a descriptor (dirfd < 0: no directory,
// or one whose files nobody can vouch for) nothing is read, written or
// removed.
std::string write_dir_file(int dirfd, const std::string &dir, const std::string &path,
                           const std::string &content);
bool read_dir_file(int dirfd, const std::string &dir, const std::string &path, std::string &out);
void remove_dir_file(int dirfd, const std::string &dir, const std::string &path);

} // namespace kvdlinux

#endif
