// The stations an authenticator port's hostapd knows, with what its
// STA-FIRST/STA-NEXT walk tells of each (the 802.1X MIB of the station).
#ifndef HOST_STATUS_CLIENTS_H
#define HOST_STATUS_CLIENTS_H

#include <optional>
#include <string>
#include <vector>

#include "ctrl_client.h"
#include "status_model.h"

namespace kvdlinux::status {

// Every station, authorized or not; nothing when hostapd does not answer.
std::optional<std::vector<Client>> read_clients(portaccess::CtrlClient &ctrl, int timeout_ms);

// The name of an authenticator PAE state as the 802.1X MIB numbers it.
std::string pae_state_name(int state);

} // namespace kvdlinux::status

#endif
