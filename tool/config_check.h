// What an apply of a well-formed CONFIG would refuse, skip or fail on,
// found before anything runs: each finding names the key path.
#ifndef ETHCFG_CONFIG_CHECK_H
#define ETHCFG_CONFIG_CHECK_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config_file.h"
#include "kvd_api.h"

namespace ethcfg {

struct Finding {
    std::string path;    // e.g. eth_profiles[0].untag_id
    std::string message; // the value and why the apply cannot use it
};

// The Linux host that would be configured: its ports and bridge names
// (HOST.json, read by the backend's own reader).
struct HostRules {
    std::size_t ports = 0;
    std::map<int, std::string> bridges;
    bool proxy_upstreams = false; // HOST.json names where the local RADIUS proxy forwards
};

// ports: how many ports the platform has (entries past them are never
// applied); host: also the Linux backend's value rules. rules: the Linux
// library, whose checks (VLAN member lists, server addresses, and with a
// host every value its sets refuse) are the ones the apply meets.
std::vector<Finding> check_config(const ConfigFile &cfg, std::optional<std::size_t> ports,
                                  const HostRules *host, const LinuxLibrary &rules);

// HOST.json as the backend reads it; std::runtime_error naming the file
// otherwise.
HostRules load_host_rules(const LinuxLibrary &library, const std::string &host_file);

} // namespace ethcfg

#endif
