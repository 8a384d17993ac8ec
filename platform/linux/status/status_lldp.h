// The LLDP neighbours that the backend's lldpd has seen, per port.
#ifndef HOST_STATUS_LLDP_H
#define HOST_STATUS_LLDP_H

#include "status_model.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvdlinux::status {

// {interface: neighbours} from lldpd's control socket; nullopt when lldpd
// does not answer there.
std::optional<std::map<std::string, std::vector<Neighbor>>> lldp_neighbors(const std::string &socket_path);

} // namespace kvdlinux::status

#endif
