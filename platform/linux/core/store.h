// The store: the backend's desired state of everything the kernel does not
// hold, kept in STATE_DIR/platform.json in PLATFORM.json's key layout
// (tool/platform_schema.proto); written atomically once per transaction,
// at the commit, when it changed.
#ifndef KVD_LINUX_STORE_H
#define KVD_LINUX_STORE_H

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "dot1x_model.h"
#include "error.h"
#include "kvd.h"
#include "port_model.h"

namespace kvdlinux {

using Server = platform_common::AaaServer;
using Dot1x = platform_common::Dot1x;

using Vlan = platform_common::Vlan;
using Lldp = platform_common::Lldp;

struct PortStore {
    std::string name;
    Vlan vlan;
    // The attached-bridge setting: nonzero, the port's bridge; 0, the VLAN
    // tuple's bridge decides.
    int attached_bridge = 0;
    int dnscache = 0;
    int lldp = 0; // per-port LLDP switch
    Dot1x dot1x;
    bool operator==(const PortStore &) const = default;
};

struct Store {
    Lldp lldp;
    std::vector<PortStore> ports; // in HOST.json's order
    bool operator==(const Store &) const = default;

    // Factory defaults for these port names.
    static Store defaults(const std::vector<std::string> &ports);
};

inline constexpr const char *kStoreName = "platform.json";

// The store's JSON text.
std::string store_json(const Store &store);

// Parses store text for the given ports: a port of the file that is not
// in `ports` is dropped, a port missing from the file gets the defaults.
// Unknown keys, wrong types or a value no set would store (store_check.h)
// fail the whole parse with one line naming `path` and the key.
Result<Store> parse_store(const std::string &path, const std::string &text,
                          const std::vector<std::string> &ports);

// Reads STATE_DIR/platform.json; a missing file gives the defaults. dirfd
// is the state directory open (state_dir names it in messages).
Result<Store> load_store(int dirfd, const std::string &state_dir, const std::vector<std::string> &ports);
Result<Store> load_store(const std::string &state_dir, const std::vector<std::string> &ports);

// Rewrites STATE_DIR/platform.json atomically; kStoreWrite on failure.
Error save_store(int dirfd, const std::string &state_dir, const Store &store);
Error save_store(const std::string &state_dir, const Store &store);

} // namespace kvdlinux

#endif
