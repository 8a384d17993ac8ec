// A daemon's pid record in the state directory, as the process layer keeps
// it: read only while the directory is still private, written whole.
#ifndef KVD_LINUX_PID_RECORD_H
#define KVD_LINUX_PID_RECORD_H

#include "error.h"
#include "process.h"

namespace kvdlinux {

// The state directory open as dirfd is private: checked when it was
// opened, and again here, since only while it is are its records trusted.
// False for -1.
bool still_private(int dirfd);
void remove_record(const DaemonSetup &setup);

} // namespace kvdlinux

#endif
