// The local RADIUS proxy in `ethcfg status`: whether radsecproxy runs (it
// should while the last commit left it a configuration) and, per upstream
// of HOST.json, what its log last said of it.
#ifndef HOST_STATUS_PROXY_H
#define HOST_STATUS_PROXY_H

#include "status_model.h"

namespace kvdlinux::status {

// Adds the proxy's daemon line and upstreams to h (nothing when HOST.json
// names no upstream and no proxy runs), its record and log read in the
// state directory open as dirfd; its problems are added by find_problems.
void add_radius_proxy(Host &h, int dirfd);

// What a radsecproxy log says of the server called name: "answers" (a
// reply from it, or its TLS connection up), "does not answer" (a request
// or Status-Server unanswered, its connection failed or lost), or "not
// heard from yet".
std::string upstream_state(const std::string &log, const std::string &name);

} // namespace kvdlinux::status

#endif
