/*
 * Checks the 802.1X values a set hands in, before anything is stored: each function returns kOk or
 * the status naming the first rule broken. The server and NAS-ID checks defer to portaccess's own
 * line and address checks, and the guest-VLAN text form parses its string and then calls the
 * numeric check.
 */
#include "dot1x_values.h"

#include "nas_id_text.h"
#include "status_codes.h"
#include "value_check.h"
#include "vlan_members.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kvdlinux {

namespace {

// No refusal means kOk; otherwise the refusal carries its own status.
int status_of(const std::optional<portaccess::Refusal> &refused) { return refused ? refused->status : kOk; }

// The arrays need not be NUL-terminated: strnlen stops at len, so a full field is read as len
// bytes.
std::string_view field(const char *text, std::size_t len) { return {text, strnlen(text, len)}; }

} // namespace

int role_status(int role) { return role >= 0 && role <= 4 ? kOk : kBadRole; }

int nas_id_type_status(int type)
{
    return type == portaccess::kNasIdText || type == portaccess::kNasIdMac ? kOk : kBadNasIdType;
}

int nas_id_delimiter_status(int delimiter)
{
    return delimiter == portaccess::kNasIdColon || delimiter == portaccess::kNasIdHyphen ? kOk
                                                                                         : kBadNasIdDelimiter;
}

int nas_id_status(const char *text)
{
    return text == nullptr ? kBadArgument
                           : status_of(portaccess::check_line_value(text, portaccess::kRadiusTextMax));
}

int credential_status(const char *text)
{
    if (text == nullptr)
        return kBadArgument;
    // Counts bytes: 255 passes, 256 gives kTextTooLong.
    return std::strlen(text) > 255 ? kTextTooLong : kOk;
}

int servers_status(const char addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN], const int port[KVD_AAA_SERVERS],
                   const char secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN])
{
    if (addr == nullptr || port == nullptr || secret == nullptr)
        return kBadArgument;
    // Servers are checked in order, each as address, port, then secret; the first failure's status
    // is returned.
    for (int i = 0; i < KVD_AAA_SERVERS; ++i) {
        if (int st = status_of(portaccess::check_server_address(field(addr[i], KVD_AAA_ADDR_LEN))); st != kOk)
            return st;
        if (port[i] < 0 || port[i] > 65535)
            return kBadServerPort;
        if (int st = status_of(
                portaccess::check_line_value(field(secret[i], KVD_AAA_SECRET_LEN), KVD_AAA_SECRET_LEN));
            st != kOk)
            return st;
    }
    return kOk;
}

int guest_vid_status(int vid, int vlan_aware, int type, int untag_id, const char *members)
{
    // No guest VLAN passes before any other rule, so even a port that is not VLAN-aware accepts 0.
    if (vid == 0)
        return kOk;
    if (vid < kVlanMin || vid > kVlanMax)
        return kBadGuestVid;
    if (vlan_aware == 0)
        return kGuestNotAware;
    // With untag_id 10, vid 10 gives kGuestVidTaken.
    if (vid == 1 || vid == untag_id)
        return kGuestVidTaken;
    if (type == 1 && members != nullptr) {
        // Only a trunk's members are checked; members that do not parse give an empty list, so no
        // overlap is found.
        for (const VlanRange &r : parse_members(members).value_or(std::vector<VlanRange>{})) {
            if (vid >= r.first && vid <= r.second)
                return kGuestVidTaken;
        }
    }
    return kOk;
}

int guest_vid_text_status(int vid, const char *port)
{
    int aware = 0;
    int type = 0;
    int untag = 0;
    int used = 0;
    // NOLINTNEXTLINE(cert-err34-c): the three are checked by the count and range-checked by the caller
    if (std::sscanf(port, "%d %d %d%n", &aware, &type, &untag, &used) != 3)
        return kBadArgument;
    const char *members = port + used;
    // "1 1 10 20-30" leaves members as "20-30".
    while (*members == ' ')
        ++members;
    return guest_vid_status(vid, aware, type, untag, members);
}

} // namespace kvdlinux
