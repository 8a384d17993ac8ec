// Waiting for another process to put a file in place, woken by the kernel
// (inotify) rather than by polling on a timer.
#ifndef KVD_LINUX_FILE_WAIT_H
#define KVD_LINUX_FILE_WAIT_H

#include <string>

namespace kvdlinux {

// Waits, at most timeout_ms, until the file `name` exists in the directory
// `dir`; a write or a rename into place there wakes the wait. Whether it
// exists at the end.
bool wait_for_file(const std::string &dir, const std::string &name, int timeout_ms);

} // namespace kvdlinux

#endif
