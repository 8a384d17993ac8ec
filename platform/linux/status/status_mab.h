// The clients MAC authentication bypass let in on a port, as the
// authorizer last wrote them (eth-portauth-IF.mab-clients): authorized
// like hostapd's, so their forwarding entries are no problem.
#ifndef HOST_STATUS_MAB_H
#define HOST_STATUS_MAB_H

#include "status_model.h"

#include <string>

namespace kvdlinux::status {

void add_mac_bypass_clients(const std::string &state_dir, Port &p);

} // namespace kvdlinux::status

#endif
