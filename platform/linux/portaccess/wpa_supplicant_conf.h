// wpa_supplicant's configuration for one supplicant port: the wired driver,
// IEEE 802.1X with PEAP and MSCHAPv2 inside, the identity and password the
// plug-in set. The only place where values meet wpa_supplicant's syntax.
#ifndef PORTACCESS_WPA_SUPPLICANT_CONF_H
#define PORTACCESS_WPA_SUPPLICANT_CONF_H

#include "error.h"
#include "port_settings.h"

#include <string>

namespace kvdlinux::portaccess {

// PEAP with MSCHAPv2 is what switches' RADIUS servers expect of a wired
// client that has a user name and password but no certificate of its own.
Result<std::string> wpa_supplicant_config(const PortSettings &port, const HostContext &host);

} // namespace kvdlinux::portaccess

#endif
