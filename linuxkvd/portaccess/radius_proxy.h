// The local RADIUS proxy: when an authenticator port's servers are the
// loopback address (the plug-in's auth_proxy / acct_proxy), radsecproxy
// runs in the access point's namespace on 127.0.0.1:1812 and 1813 with the
// secret those ports use, and forwards to HOST.json's upstreams (UDP, or
// RadSec over TLS). One writer of its configuration (radsecproxy.conf,
// 0600); started through the process layer only when a port uses it,
// restarted only when that file would change, stopped when none does.
#ifndef PORTACCESS_RADIUS_PROXY_H
#define PORTACCESS_RADIUS_PROXY_H

#include "port_daemons.h"
#include "port_settings.h"
#include "writer_result.h"

#include <string>
#include <vector>

namespace portaccess {

inline constexpr const char *kProxyAddress = "127.0.0.1";

// The proxy's client secret: that of the first authenticator port's server
// on the loopback address; empty when no port uses the proxy.
std::string proxy_client_secret(const std::vector<PortSettings> &ports);
WriterResult radsecproxy_config(const HostContext &host, const std::string &client_secret);

// At commit (and plan, dry: lines only).
void settle_radius_proxy(const HostContext &host, const std::vector<PortSettings> &ports, bool dry,
                         CommitOutcome &out);
void stop_radius_proxy(const std::string &state_dir, int dirfd, std::vector<std::string> *actions);

} // namespace portaccess

#endif
