// Whose a process is: only a process that runs as the backend's own user
// (real, effective and saved uid) and that nobody traces may be adopted,
// trusted or signalled. Anyone on the host can start a program with a
// daemon's path and arguments; nobody but that user can make it run as
// that user.
#ifndef KVD_LINUX_PROCESS_OWNER_H
#define KVD_LINUX_PROCESS_OWNER_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvdlinux {

struct ProcessIdentity {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    pid_t tracer = 0; // 0: not traced
};

// The Uid: and TracerPid: lines of a /proc/PID/status text; nullopt when
// either is missing or malformed.
std::optional<ProcessIdentity> parse_process_status(std::string_view text);

// True when pid runs as this process's effective uid (real, effective and
// saved) and is not traced; false when it cannot be read.
bool runs_as_us(pid_t pid);

// Whether pid, running exe, may be taken for ours: runs_as_us, or exe is
// one of the daemons that drop to a user of their own once started
// (dnsmasq, lldpd's privilege-separated child). Those decide nobody's
// authentication; every 802.1X daemon and the authorizer run as root.
bool may_be_ours(pid_t pid, const std::string &exe);

struct DaemonSetup;
class ProcessScan;
// Processes of scan in this network namespace that run setup's program
// with its marker argument but are not ours (another user's, or traced):
// never adopted or signalled, only named.
std::vector<pid_t> strangers_like(const DaemonSetup &setup, const ProcessScan &scan);

} // namespace kvdlinux

#endif
