// lldpd, started by the backend per state directory and configured
// through liblldpctl on its own control socket there.
//
// Files in the state directory: lldpd.pid (our record of the daemon),
// lldpd.socket (its control socket), lldpd.log (its output), lldpd.conf
// (the settings last applied, in the form of lldpd_settings_text).
#ifndef KVD_LINUX_LLDPD_H
#define KVD_LINUX_LLDPD_H

#include <string>
#include <vector>

#include "daemon_start.h"
#include "process.h"

namespace kvdlinux {

struct LldpdSettings {
    int interval = 30;              // tx-interval, seconds
    int hold = 4;                   // tx-hold: TTL = interval x hold
    int mgmt = 0;                   // 1: management addresses advertised
    std::vector<std::string> ports; // the ports with LLDP on, in HOST.json's order
    bool operator==(const LldpdSettings &) const = default;

    // lldpd's interface pattern: the ports, or "!*" for none.
    std::string pattern() const;
};

// The hold multiplier for a hold time: holdtime / interval rounded up, at
// least 1, at most 65535 / interval (lldpd's TTL is 16 bits).
int lldp_hold_multiplier(int interval, int holdtime);

// The applied-settings record's text.
std::string lldpd_settings_text(const LldpdSettings &s);

inline constexpr const char *kLldpdPid = "lldpd.pid";
inline constexpr const char *kLldpdSocket = "lldpd.socket";
inline constexpr const char *kLldpdLog = "lldpd.log";
inline constexpr const char *kLldpdApplied = "lldpd.conf";

// Our lldpd of the state directory open as dirfd, when it runs.
bool lldpd_running(int dirfd, PidRecord *rec);

// Begins lldpd's start (stopping ours first, found in scan when its record
// was lost); finished, it is configured. dirfd is state_dir open, which the
// record of the applied settings is written relative to.
HostDaemonStart lldpd_begin(const std::string &state_dir, int dirfd, const LldpdSettings &s,
                            const ProcessScan &scan);

// Configures a running lldpd through its control socket.
Error lldpd_configure(const std::string &state_dir, int dirfd, const LldpdSettings &s);

// Stops our lldpd of this state directory, if it runs, and removes its
// record, socket and applied settings.
void lldpd_stop(const std::string &state_dir, int dirfd, const ProcessScan &scan);

} // namespace kvdlinux

#endif
