// hostapd's configuration for one authenticator port: the wired driver,
// IEEE 802.1X with the port's RADIUS servers and NAS-Identifier. The only
// place where configuration values meet hostapd's key=value syntax.
#ifndef PORTACCESS_HOSTAPD_CONF_H
#define PORTACCESS_HOSTAPD_CONF_H

#include "port_settings.h"
#include "writer_result.h"

namespace portaccess {

WriterResult hostapd_config(const PortSettings &port, const HostContext &host);

} // namespace portaccess

#endif
