// The plain numeric values a set refuses before anything changes: each
// check gives kOk or the status whose kvd_strerror text says why. Shared by
// the sets and by kvd_linux_check_value (ethcfg validate --host).
#ifndef KVD_LINUX_VALUE_STATUS_H
#define KVD_LINUX_VALUE_STATUS_H

namespace kvdlinux {

int port_state_status(int state);
int vlan_type_status(int type);
int lldp_interval_status(int seconds);
int lldp_holdtime_status(int seconds);

} // namespace kvdlinux

#endif
