/*
 * Each check is an inclusive range test that returns kOk or the status naming that value's fault.
 */
#include "value_status.h"

#include "status_codes.h"

namespace kvdlinux {

int port_state_status(int state) { return state == 0 || state == 1 ? kOk : kBadPortState; }

int vlan_type_status(int type) { return type == 0 || type == 1 ? kOk : kBadVlanType; }

// Both ends count: 1 and 3600 give kOk, while 0 and 3601 give kBadInterval.
int lldp_interval_status(int seconds) { return seconds >= 1 && seconds <= 3600 ? kOk : kBadInterval; }

// lldpd's TTL is 16 bits.
int lldp_holdtime_status(int seconds) { return seconds >= 1 && seconds <= 65535 ? kOk : kBadHoldtime; }

} // namespace kvdlinux
