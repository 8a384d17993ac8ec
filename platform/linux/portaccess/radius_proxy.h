// The local RADIUS proxy: when an authenticator port's servers are the
// loopback address (the plug-in's auth_proxy / acct_proxy), radsecproxy
// runs in the access point's namespace on 127.0.0.1:1812 and 1813 with the
// secret those ports use, and forwards to HOST.json's upstreams (UDP, or
// RadSec over TLS). One writer of its configuration (radsecproxy.conf,
// 0600); started through the process layer only when a port uses it,
// restarted only when that file would change, stopped when none does.
#ifndef PORTACCESS_RADIUS_PROXY_H
#define PORTACCESS_RADIUS_PROXY_H

#include "error.h"
#include "port_daemons.h"
#include "port_settings.h"

#include <string>
#include <vector>

namespace kvdlinux::portaccess {

inline constexpr const char *kProxyAddress = "127.0.0.1";

// The proxy's client secret: that of the first authenticator port's server
// on the loopback address; empty when no port uses the proxy.
std::string proxy_client_secret(const std::vector<PortSettings> &ports);
Result<std::string> radsecproxy_config(const HostContext &host, const std::string &client_secret);

// Whether an authenticator port sends to the local proxy.
bool uses_local_proxy(const PortSettings &port);

// The secret between the local proxy and its clients on this host (hostapd,
// the MAC-bypass client): random, made at first use, kept 0600 in the
// state directory as kProxySecretFile. The secret the configuration gives
// for a server on the loopback address (the plug-in's compiled-in value)
// only marks that server as the local proxy and is never used: anyone who
// can read the plug-in knows it. A dry run reads it but makes none.
inline constexpr const char *kProxySecretFile = "radius-proxy.secret";
Result<std::string> proxy_host_secret(const HostContext &host, bool dry);
// ports with every loopback server's secret replaced by secret.
std::vector<PortSettings> with_proxy_secret(std::vector<PortSettings> ports, const std::string &secret);

// At commit (and plan, dry: lines only). Ready means the process we
// started holds every socket that receives 127.0.0.1:1812 and 1813 (its
// pid owns the socket inodes): an address another process took first fails
// the start. A failure is one line (the caller keeps the proxy's ports
// closed). What lost its record is found in scan, the commit's reading of
// /proc.
Error settle_radius_proxy(const HostContext &host, const std::vector<PortSettings> &ports, bool dry,
                          const kvdlinux::ProcessScan &scan, CommitOutcome &out);
void stop_radius_proxy(const std::string &state_dir, int dirfd, const kvdlinux::ProcessScan &scan,
                       std::vector<std::string> *actions);

} // namespace kvdlinux::portaccess

#endif
