// The per-port 802.1X values every platform backend keeps, and the copy
// between them and kvd.h's fixed-size server arrays. Header only: the
// simulator and the Linux backend are separate shared libraries.
#ifndef PLATFORM_COMMON_DOT1X_MODEL_H
#define PLATFORM_COMMON_DOT1X_MODEL_H

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "kvd.h"

namespace platform_common {

struct AaaServer {
    std::string addr; // at most KVD_AAA_ADDR_LEN - 1 bytes
    int port = 0;
    std::string secret; // at most KVD_AAA_SECRET_LEN - 1 bytes
    bool operator==(const AaaServer &) const = default;
};

using AaaServers = std::array<AaaServer, KVD_AAA_SERVERS>;

struct Dot1x {
    int role = 0;
    int mac_bypass = 0;
    int vlan_aware = 0;
    int profile_id = 0;
    int guest_vid = 0;
    int nas_id_type = 0;
    std::string nas_id;
    int nas_id_delimiter = 0;
    std::string eap_identity;
    std::string eap_password;
    AaaServers auth_servers{};
    AaaServers acct_servers{};
    bool operator==(const Dot1x &) const = default;
};

using AaaAddrs = const char (*)[KVD_AAA_ADDR_LEN];
using AaaSecrets = const char (*)[KVD_AAA_SECRET_LEN];

// A fixed-size text field of the server arrays, which need not be terminated.
inline std::string_view aaa_field_text(const char *field, std::size_t len)
{
    return std::string_view(field, strnlen(field, len));
}

// The caller's arrays as stored: texts cut to their field, unterminated ones too.
inline void store_aaa_servers(AaaServers &to, AaaAddrs addr, const int *port, AaaSecrets secret)
{
    for (int i = 0; i < KVD_AAA_SERVERS; ++i) {
        AaaServer &s = to[static_cast<std::size_t>(i)];
        s.addr = aaa_field_text(addr[i], KVD_AAA_ADDR_LEN - 1);
        s.port = port[i];
        s.secret = aaa_field_text(secret[i], KVD_AAA_SECRET_LEN - 1);
    }
}

// The stored servers into the caller's arrays, every byte of each field written.
inline void load_aaa_servers(const AaaServers &from, char (*addr)[KVD_AAA_ADDR_LEN], int *port,
                             char (*secret)[KVD_AAA_SECRET_LEN])
{
    const auto put = [](char *field, std::size_t size, const std::string &text) {
        std::memset(field, 0, size);
        std::memcpy(field, text.data(), std::min(text.size(), size - 1));
    };
    for (int i = 0; i < KVD_AAA_SERVERS; ++i) {
        const AaaServer &s = from[static_cast<std::size_t>(i)];
        put(addr[i], KVD_AAA_ADDR_LEN, s.addr);
        port[i] = s.port;
        put(secret[i], KVD_AAA_SECRET_LEN, s.secret);
    }
}

} // namespace platform_common

#endif
