// What the process layer reads about another process: /proc's files and
// pidfds. Every reading is of a moment; callers check again what they act on.
#ifndef KVD_LINUX_PROC_READ_H
#define KVD_LINUX_PROC_READ_H

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kvdlinux {

// Through syscall(2): not every C library this builds with wraps them.
int open_pidfd(pid_t pid);
int signal_pidfd(int fd, int sig);

// The executable's path as /proc/PID/exe reads (an upgraded binary's old
// path), or "".
std::string exe_of(pid_t pid);
// A file's identity (device, inode), following links.
std::optional<std::pair<dev_t, ino_t>> file_id(const std::string &path);
// Whether pid runs the program at path (as this process sees it).
bool runs_program(pid_t pid, const std::string &path);
// path with its links resolved, or path itself.
std::string resolved(const std::string &path);
pid_t parent_of(pid_t pid);
std::vector<std::string> cmdline_of(pid_t pid);
// The inode of the network namespace of /proc/PID (proc_dir), or 0.
ino_t netns_of(const std::string &proc_dir);
// Every pid above 1 in /proc.
std::vector<pid_t> all_pids();
// Inodes of the listening Unix sockets bound at path in our namespace.
std::set<unsigned long long> listening_socket_inodes(const std::string &path);

} // namespace kvdlinux

#endif
