// The platform interface (kvd.h) as a table of function pointers, so the
// tool can talk to either backend: the simulator linked into it, or the
// Linux library loaded from beside it.
#ifndef ETHCFG_KVD_API_H
#define ETHCFG_KVD_API_H

#include <memory>
#include <string>

#include "kvd.h"
#include "kvd_linux.h"

// Every platform call of kvd.h by its name after "kvd_", in the order of
// the header. is_kvd_error and kvd_strerror are helpers, listed apart.
#define ETHCFG_KVD_CALLS(X) \
    X(eth_pgetNumPorts) \
    X(eth_getPort2Eth) \
    X(if_isNameEth) \
    X(eth_pgetPortState) \
    X(eth_setPortState) \
    X(if_pgetVlanConfig) \
    X(if_setVlanConfig) \
    X(if_pgetAttachedBridge) \
    X(if_pgetVirtualAttachedBridge) \
    X(if_setAttachedBridge) \
    X(eth1x_isMacBypassEnabled) \
    X(eth1x_isVLANAwareEnabled) \
    X(eth1x_pgetRole) \
    X(eth1x_pgetProfileID) \
    X(eth1x_pgetGuestVID) \
    X(eth1x_pgetNASIDType) \
    X(eth1x_pgetNASIDDelimiter) \
    X(eth1x_setRole) \
    X(eth1x_setMacBypass) \
    X(eth1x_setVLANAware) \
    X(eth1x_setGuestVID) \
    X(eth1x_setNASIDType) \
    X(eth1x_setNASIDDelimiter) \
    X(eth1x_psetProfileID) \
    X(eth1x_psetVLANAware) \
    X(eth1x_pgetNASID) \
    X(eth1x_pgetEAPIdentity) \
    X(eth1x_pgetEAPPassword) \
    X(eth1x_setNASID) \
    X(eth1x_psetEAPIdentity) \
    X(eth1x_psetEAPPassword) \
    X(eth1x_pgetAAA) \
    X(eth1x_setAAA) \
    X(bsp_getMACBase) \
    X(lldpd_isEnabled) \
    X(lldpd_setEnable) \
    X(lldpd_pgetInterval) \
    X(lldpd_setInterval) \
    X(lldpd_pgetHoldtime) \
    X(lldpd_setHoldtime) \
    X(lldpd_pgetMgmt) \
    X(lldpd_setMgmt) \
    X(lldpd_psetIfname) \
    X(lan_getWanDetectMode) \
    X(dnscache_isEnabled) \
    X(dnscache_psetEnable) \
    X(meshd_isEnabled) \
    X(wlan_real_iface)

namespace ethcfg {

// One backend's kvd.h: api.eth_pgetNumPorts is its kvd_eth_pgetNumPorts.
struct KvdApi {
// A member name cannot be parenthesised.
#define ETHCFG_KVD_MEMBER(name) decltype(&::kvd_##name) name = nullptr; // NOLINT(bugprone-macro-parentheses)
    ETHCFG_KVD_CALLS(ETHCFG_KVD_MEMBER)
#undef ETHCFG_KVD_MEMBER
    decltype(&::is_kvd_error) is_error = nullptr;
    decltype(&::kvd_strerror) error_text = nullptr;
};

// The simulator this executable links, found past the executable's own
// kvd_* definitions (which record calls and forward here). Throws
// std::runtime_error when the process has no simulator loaded.
const KvdApi &simulator_api();

// The Linux backend: its kvd.h and its host-side calls (kvd_linux.h).
struct LinuxApi {
    KvdApi kvd;
    decltype(&::kvd_linux_open) open = nullptr;
    decltype(&::kvd_linux_commit) commit = nullptr;
    decltype(&::kvd_linux_notice) notice = nullptr;
    decltype(&::kvd_linux_stats) stats = nullptr;
    decltype(&::kvd_linux_close) close = nullptr;
    decltype(&::kvd_linux_down) down = nullptr;
    decltype(&::kvd_linux_lldp_port_enabled) lldp_port_enabled = nullptr;
    decltype(&::kvd_linux_state_dir) state_dir = nullptr;
    decltype(&::kvd_linux_action) action = nullptr;
    decltype(&::kvd_linux_preflight) preflight = nullptr;
    decltype(&::kvd_linux_down_actions) down_actions = nullptr;
    decltype(&::kvd_linux_status) status = nullptr;
    decltype(&::kvd_linux_check_host) check_host = nullptr;
    decltype(&::kvd_linux_check_value) check_value = nullptr;
    decltype(&::kvd_linux_lock) lock = nullptr;
};

// The Linux library, loaded as an object of its own: it has the simulator's
// SONAME, so it is opened by path and kept out of the global symbol scope.
class LinuxLibrary {
public:
    // Null and a message naming the file when it cannot be loaded or lacks
    // a function.
    static std::unique_ptr<LinuxLibrary> open(const std::string &path, std::string *error);
    ~LinuxLibrary();
    LinuxLibrary(const LinuxLibrary &) = delete;
    LinuxLibrary &operator=(const LinuxLibrary &) = delete;

    const LinuxApi &api() const { return api_; }

private:
    LinuxLibrary(void *dl, const LinuxApi &api) : dl_(dl), api_(api) {}
    void *dl_;
    LinuxApi api_;
};

// <directory of the running executable>/linux/libkvd.so
std::string default_linux_library_path();

} // namespace ethcfg

#endif
