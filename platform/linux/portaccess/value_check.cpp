/*
 * Checks values before writers put them in daemon files: control bytes and length for line values,
 * empty or numeric IPv4/IPv6 for server addresses, and both for one server through check_server,
 * which names the part refused; refuse turns a Refusal into an Error "FIELD: WHY".
 */
#include "value_check.h"

#include <arpa/inet.h>

namespace kvdlinux::portaccess {

std::optional<Refusal> check_line_value(std::string_view value, std::size_t max_len)
{
    for (unsigned char c : value) {
        // Control bytes are checked before length, so a long value that also holds one reports the
        // control character.
        if (c < 0x20 || c == 0x7f)
            return kControlCharacter;
    }
    if (value.size() > max_len)
        return kTooLong;
    return std::nullopt;
}

std::optional<Refusal> check_server_address(std::string_view addr)
{
    if (addr.empty())
        return std::nullopt;
    if (auto refused = check_line_value(addr, INET6_ADDRSTRLEN))
        return refused;
    // inet_pton needs a NUL-terminated string, which a string_view need not be; the buffer fits
    // either family's address.
    std::string text(addr);
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1)
        return std::nullopt;
    return kNotAnAddress;
}

std::string hex_encode(std::string_view value)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() * 2);
    for (unsigned char c : value) {
        // High nibble first: byte 0x3a gives "3a".
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xf]);
    }
    return out;
}

std::optional<std::pair<Refusal, const char *>> check_server(std::string_view addr, int port,
                                                             std::string_view secret)
{
    if (auto refused = check_server_address(addr))
        return std::pair{*refused, "address"};
    // No server: its port and secret go unchecked.
    if (addr.empty())
        return std::nullopt;
    if (port < 0 || port > 65535)
        return std::pair{kBadPort, "port"};
    if (auto refused = check_line_value(secret, kSecretMax))
        return std::pair{*refused, "secret"};
    return std::nullopt;
}

Error refuse(const Refusal &why, const std::string &field)
{
    return Error(why.status, field + ": " + std::string(why.text));
}

} // namespace kvdlinux::portaccess
