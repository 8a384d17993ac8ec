// hostapd's configuration for one authenticator port: the wired driver,
// IEEE 802.1X with the port's RADIUS servers and NAS-Identifier. The only
// place where configuration values meet hostapd's key=value syntax.
#ifndef PORTACCESS_HOSTAPD_CONF_H
#define PORTACCESS_HOSTAPD_CONF_H

#include "error.h"
#include "port_settings.h"

#include <string>

namespace kvdlinux::portaccess {

Result<std::string> hostapd_config(const PortSettings &port, const HostContext &host);

// Dynamic VLAN (vlan_aware where the kernel filters VLANs, and a bridge
// carrying VLANs): hostapd then reads a VLAN from the Access-Accept's
// tunnel attributes and reports it per station (vlan_id=); its wired
// driver cannot make VLAN interfaces, so each VLAN it may accept is named
// in a file as the port itself in its own bridge ("20 eth1 br-lan"), which
// exist: hostapd creates nothing. A VLAN not in the file is refused.
bool uses_dynamic_vlan(const PortSettings &port);
std::string hostapd_vlan_file_path(const std::string &state_dir, const std::string &ifname);
Result<std::string> hostapd_vlan_file(const PortSettings &port);
// The authorizer's policy for the port's dynamic and guest VLANs
// ("untagged=U tagged=LIST|- dynamic=0|1 guest=G"); empty when the port
// has none, or the kernel cannot enforce them.
std::string portauth_vlan_policy_path(const std::string &state_dir, const std::string &ifname);
std::string portauth_vlan_assigned_path(const std::string &state_dir, const std::string &ifname);
std::string portauth_vlan_policy(const PortSettings &port);

} // namespace kvdlinux::portaccess

#endif
