// The rules a configuration value must meet before it reaches a daemon's
// configuration file. Every refusal is one short, fixed text that the
// platform call reports through kvd_strerror, and a status.
#ifndef PORTACCESS_VALUE_CHECK_H
#define PORTACCESS_VALUE_CHECK_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "status_codes.h"

namespace kvdlinux::portaccess {

// What a value check refuses: the platform's status for it and its fixed
// text, so a caller reports either without matching on the other.
struct Refusal {
    int status;
    std::string_view text;
    bool operator==(const Refusal &) const = default;
};
inline constexpr Refusal kControlCharacter{kvdlinux::kControlCharacter, "value holds a control character"};
inline constexpr Refusal kTooLong{kvdlinux::kTextTooLong, "value is too long"};
inline constexpr Refusal kNotAnAddress{kvdlinux::kNotAnAddress, "RADIUS server address is not an IP address"};

// The writers' own refusals. A value the platform calls already refuse
// has their status; one they cannot see (HOST.json's, the backend's own)
// is an internal error by the time a writer meets it.
inline constexpr Refusal kBadPort{kvdlinux::kBadServerPort, "RADIUS server port must be 0 to 65535"};
inline constexpr Refusal kBadNasIdType{kvdlinux::kBadNasIdType,
                                       "NAS-ID type must be 0 (text) or 2 (MAC form)"};
inline constexpr Refusal kBadDelimiter{kvdlinux::kBadNasIdDelimiter,
                                       "NAS-ID delimiter must be 0 (colon) or 1 (hyphen)"};
inline constexpr Refusal kBadRole{kvdlinux::kBadRole, "802.1X role must be 0 to 4"};
inline constexpr Refusal kUnsafePath{kInternal, "state directory path holds a quote or '#'"};
inline constexpr Refusal kNotAMac{kInternal, "base MAC address is not six hexadecimal octets"};

// A writer's refusal of one setting: the refusal's status and the line
// "FIELD: WHY" ("auth server 2 port: RADIUS server port must be 0 to 65535").
Error refuse(const Refusal &why, const std::string &field);

// A value for a line-based file (hostapd's key=value): no byte below 0x20
// and no DEL, at most max_len bytes. Any other byte, UTF-8 included, is kept
// as it is.
std::optional<Refusal> check_line_value(std::string_view value, std::size_t max_len);

// A RADIUS server address: empty (no server) or a numeric IPv4/IPv6 address.
std::optional<Refusal> check_server_address(std::string_view addr);

// RADIUS shared secrets: hostapd takes any length; 128 is the longest the
// RADIUS servers we know accept.
inline constexpr std::size_t kSecretMax = 128;

// A RADIUS server as a writer takes it: its address (empty: no server),
// its port 0..65535 (0: the default) and its secret as a line value. The
// refusal and which part it names ("address", "port", "secret"), or
// nullopt.
std::optional<std::pair<Refusal, const char *>> check_server(std::string_view addr, int port,
                                                             std::string_view secret);

// wpa_supplicant's hex-string form: every byte as two lowercase hex digits.
std::string hex_encode(std::string_view value);

} // namespace kvdlinux::portaccess

#endif
