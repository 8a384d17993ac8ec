// The values every platform keeps for a port's VLAN tuple and for LLDP, as
// the kvd_* calls read and write them. The simulator's model and the Linux
// store both hold these.
#ifndef PLATFORM_COMMON_PORT_MODEL_H
#define PLATFORM_COMMON_PORT_MODEL_H

#include <optional>
#include <string>

namespace platform_common {

struct Vlan {
    int bridge = 0;
    int type = 0;     // 0 access, 1 trunk
    int untag_id = 1; // 0: no untagged VLAN
    std::string members;
    bool operator==(const Vlan &) const = default;
};

struct Lldp {
    int enabled = 0;
    std::optional<int> interval = 30;
    std::optional<int> holdtime = 120;
    std::optional<int> mgmt = 0;
    bool operator==(const Lldp &) const = default;
};

} // namespace platform_common

#endif
