// Faults of the daemons that decide whether a port's clients can pass at
// all, for `ethcfg status`: hostapd's RADIUS client of the port could not
// bind its socket (hostapd says so in its log, then serves the port as if
// nothing were wrong), the RADIUS servers hostapd asked never answered (its
// RADIUS client counters), and the last MAC-bypass request of the port went
// unanswered (the authorizer's log).
#ifndef HOST_STATUS_RADIUS_H
#define HOST_STATUS_RADIUS_H

#include <string>
#include <vector>

#include "ctrl_client.h"
#include "status_model.h"

namespace kvdlinux::status {

// hostapd's log: why the port's RADIUS client could not bind its socket
// after it last chose a server ("Cannot assign requested address"), or
// empty when it could.
std::string radius_bind_failure(const std::string &log, const std::string &port);

// hostapd's MIB reply: each authentication server that was sent requests
// and never answered one, as a line ("198.18.1.2:1812 answered none of 3
// requests").
std::vector<std::string> silent_servers(const std::string &mib);

// The authorizer's log: why the port's last MAC-bypass request was not
// checked ("no RADIUS server answers"), or empty when its last request
// was answered (or there was none).
std::string mab_unanswered(const std::string &log, const std::string &port);

// Adds p's RADIUS faults, reading the logs of state_dir (open as dirfd)
// and the MIB through ctrl (the port's hostapd control socket, open)
// within timeout_ms.
void add_radius_faults(const std::string &state_dir, int dirfd, portaccess::CtrlClient &ctrl, int timeout_ms,
                       Port &p);

} // namespace kvdlinux::status

#endif
