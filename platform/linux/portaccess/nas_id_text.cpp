/*
 * Reads a MAC in one of three spellings and renders a port's NAS-Identifier. The text type is
 * returned as stored once it passes the line check (at most 253 bytes). The MAC type formats six
 * octets as uppercase hex joined by ':' or '-'. The stored text is tried as a MAC first, and the
 * host's base MAC is used when it is not one.
 */
#include "nas_id_text.h"

#include "value_check.h"

namespace kvdlinux::portaccess {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Any non-hex character gives -1, which parse_mac treats as a refusal.
    return -1;
}

} // namespace

std::optional<std::array<unsigned char, 6>> parse_mac(std::string_view text)
{
    std::array<unsigned char, 6> mac{};
    // One separator style throughout: none, ':' or '-'.
    const bool bare = text.size() == 12;
    if (!bare && text.size() != 17)
        return std::nullopt;
    // The separator is taken from text[2] and then required at every later boundary, so
    // "aa:bb-cc:dd:ee:ff" is refused.
    const char sep = bare ? '\0' : text[2];
    if (!bare && sep != ':' && sep != '-')
        return std::nullopt;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (!bare && i > 0) {
            if (text[pos] != sep)
                return std::nullopt;
            ++pos;
        }
        const int hi = hex_value(text[pos]);
        const int lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // The digits 'a' and 'B' give (10 << 4) | 11 = 0xAB.
        mac[i] = static_cast<unsigned char>(hi << 4 | lo);
        pos += 2;
    }
    return mac;
}

Result<std::string> render_nas_id(const PortSettings &port, std::string_view base_mac)
{
    if (port.nas_id_type == kNasIdText) {
        if (auto refused = check_line_value(port.nas_id, kRadiusTextMax))
            return refuse(*refused, "NAS-ID");
        return port.nas_id;
    }
    if (port.nas_id_type != kNasIdMac)
        return refuse(kBadNasIdType, "NAS-ID type");
    if (port.nas_id_delimiter != kNasIdColon && port.nas_id_delimiter != kNasIdHyphen)
        return refuse(kBadDelimiter, "NAS-ID delimiter");
    auto mac = parse_mac(port.nas_id);
    if (!mac)
        mac = parse_mac(base_mac);
    if (!mac)
        return refuse(kNotAMac, "base MAC");
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const char sep = port.nas_id_delimiter == kNasIdHyphen ? '-' : ':';
    std::string out;
    for (std::size_t i = 0; i < mac->size(); ++i) {
        if (i > 0)
            out.push_back(sep);
        // The octet 0x0f becomes "0F": the high nibble indexes '0' and the low nibble indexes 'F'.
        out.push_back(kDigits[(*mac)[i] >> 4]);
        out.push_back(kDigits[(*mac)[i] & 0xf]);
    }
    return out;
}

} // namespace kvdlinux::portaccess
