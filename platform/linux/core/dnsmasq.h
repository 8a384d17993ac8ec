// dnsmasq as the access point's caching resolver, started by the backend
// per state directory. It listens on the bridges that hold ports with the
// cache on, forwards to HOST.json's dns_upstream, answers HOST.json's
// dns_hosts itself and reads neither /etc/resolv.conf nor /etc/hosts.
//
// Files in the state directory: dnsmasq.conf (its whole configuration; also
// the record of what it runs with), dnsmasq.pid (our record of the daemon),
// dnsmasq.ready (its own pid file: written once it listens), dnsmasq.log
// (its log).
#ifndef KVD_LINUX_DNSMASQ_H
#define KVD_LINUX_DNSMASQ_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon_start.h"
#include "process.h"

namespace kvdlinux {

struct DnsmasqSettings {
    std::vector<std::string> bridges; // interfaces to listen on, sorted
    std::vector<std::string> upstream;
    std::map<std::string, std::string> hosts;
};

inline constexpr const char *kDnsmasqConf = "dnsmasq.conf";
inline constexpr const char *kDnsmasqPid = "dnsmasq.pid";
inline constexpr const char *kDnsmasqLog = "dnsmasq.log";
inline constexpr const char *kDnsmasqReady = "dnsmasq.ready"; // dnsmasq's own pid file

// The configuration file's text for this state directory; an error naming
// the value when a name, address or the path would not be one bare
// dnsmasq value (daemon_text.h).
Result<std::string> dnsmasq_config(const std::string &state_dir, const DnsmasqSettings &s);

// Whether our dnsmasq of the state directory open as dirfd runs.
bool dnsmasq_running(int dirfd, PidRecord *rec);

// Writes the configuration and begins dnsmasq's start (stopping ours
// first if it runs, found in scan when its record was lost); dirfd is
// state_dir open, which the configuration is written relative to. A start
// that fails removes the configuration.
HostDaemonStart dnsmasq_begin(const std::string &state_dir, int dirfd, const std::string &config,
                              const ProcessScan &scan);

// Stops our dnsmasq of this state directory and removes its record.
void dnsmasq_stop(const std::string &state_dir, int dirfd, const ProcessScan &scan);

} // namespace kvdlinux

#endif
