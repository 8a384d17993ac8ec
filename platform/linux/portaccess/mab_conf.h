// What the authorizer needs to ask RADIUS about a MAC on a port with MAC
// authentication bypass: the port's authentication servers and secrets,
// its NAS-Identifier, the host's NAS-IP and the session length without a
// Session-Timeout. Written by the commit (0600, beside hostapd's file of
// the port), read by eth-portauth when it takes the port.
#ifndef PORTACCESS_MAB_CONF_H
#define PORTACCESS_MAB_CONF_H

#include "error.h"
#include "port_settings.h"

#include <optional>
#include <string>
#include <vector>

namespace kvdlinux::portaccess {

struct MabServer {
    std::string addr;
    int port = 1812;
    std::string secret;
};

struct MabSettings {
    std::string nas_identifier; // empty: none sent
    std::string nas_ip;         // empty: none sent, the kernel picks the source
    int session_seconds = kReauthPeriodDefault;
    std::vector<MabServer> servers; // in order, at most 3
};

// STATE_DIR/eth-portauth-IF.mab
std::string mab_file(const std::string &state_dir, const std::string &ifname);

// The file's text ("key value" lines; a secret is the rest of its line).
Result<std::string> mab_config(const PortSettings &port, const HostContext &host);
// nullopt: unreadable, no server, or a value out of range.
std::optional<MabSettings> parse_mab_config(const std::string &text);

} // namespace kvdlinux::portaccess

#endif
