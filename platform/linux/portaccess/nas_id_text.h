// The NAS-Identifier an authenticator port sends, from the NAS-ID type,
// delimiter and text the platform holds for the port.
#ifndef PORTACCESS_NAS_ID_H
#define PORTACCESS_NAS_ID_H

#include "error.h"
#include "port_settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvdlinux::portaccess {

// RADIUS attributes hold at most 253 bytes.
inline constexpr std::size_t kRadiusTextMax = 253;

// Six octets from "aa:bb:cc:dd:ee:ff", "aa-bb-...", or twelve bare digits.
std::optional<std::array<unsigned char, 6>> parse_mac(std::string_view text);

// Type 0: the text as stored. Type 2: the MAC form, octets in uppercase
// hexadecimal joined by the delimiter; the MAC is the stored text when it
// is one (the plug-in stores the base MAC there), else the base MAC.
Result<std::string> render_nas_id(const PortSettings &port, std::string_view base_mac);

} // namespace kvdlinux::portaccess

#endif
