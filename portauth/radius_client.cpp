/*
 * Asks RADIUS servers through radcli whether a client MAC may pass by MAC-address bypass. Each
 * ask_mab call builds its own configured handle with make_handle and fills an Access-Request from
 * the MAC and the NAS settings. It sends the request with rc_aaa and maps the outcome to accept
 * (with an optional session timeout), reject, or an error text. Handles and attribute lists are
 * held by unique_ptr with radcli's free functions, so every return releases them.
 */
#include "radius_client.h"

#include <arpa/inet.h>
#include <radcli/radcli.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace portauth {

namespace {

constexpr const char *kDictionary = "/etc/radcli/dictionary";
constexpr uint32_t kCallCheck = 10;

struct HandleFree {
    void operator()(rc_handle *h) const { rc_destroy(h); }
};
struct PairsFree {
    void operator()(VALUE_PAIR *p) const { rc_avpair_free(p); }
};

std::unique_ptr<rc_handle, HandleFree> make_handle(const portaccess::MabSettings &s, std::string &error)
{
    std::unique_ptr<rc_handle, HandleFree> rh(rc_new());
    if (!rh || rc_config_init(rh.get()) == nullptr) {
        error = "radcli: cannot make a handle";
        return nullptr;
    }
    // The servers with their secrets, in order ("host:port:secret", IPv6
    // in brackets); radcli splits the list at spaces, tabs and commas,
    // which the writer therefore refuses in a MAC-bypass secret.
    std::string servers;
    for (const portaccess::MabServer &m : s.servers) {
        // Any colon marks the address as IPv6 and puts it in brackets: "fd00::1" with port 1812
        // and secret "k" gives "[fd00::1]:1812:k".
        const bool v6 = m.addr.find(':') != std::string::npos;
        servers += (servers.empty() ? "" : ",") + (v6 ? "[" + m.addr + "]" : m.addr) + ":" +
                   std::to_string(m.port) + ":" + m.secret;
    }
    bool ok = rc_add_config(rh.get(), "authserver", servers.c_str(), "eth-portauth", 0) == 0 &&
              rc_add_config(rh.get(), "dictionary", kDictionary, "eth-portauth", 0) == 0 &&
              rc_add_config(rh.get(), "radius_timeout", "2", "eth-portauth", 0) == 0 &&
              rc_add_config(rh.get(), "radius_retries", "2", "eth-portauth", 0) == 0 &&
              rc_add_config(rh.get(), "radius_deadtime", "0", "eth-portauth", 0) == 0;
    // bindaddr is set only when a NAS address is given.
    if (ok && !s.nas_ip.empty())
        ok = rc_add_config(rh.get(), "bindaddr", s.nas_ip.c_str(), "eth-portauth", 0) == 0;
    // The configuration is applied before the dictionary is read, and a failure in either gives
    // the same message.
    if (!ok || rc_apply_config(rh.get()) != 0 || rc_read_dictionary(rh.get(), kDictionary) != 0) {
        error = "radcli: cannot configure the request";
        return nullptr;
    }
    return rh;
}

} // namespace

std::string mab_user_name(const portaccess::Mac &mac)
{
    // Twelve lowercase hex digits plus the terminator: 02:00:00:00:00:01 becomes "020000000001".
    char buf[13];
    (void)std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                        mac[5]);
    return buf;
}

MabAnswer ask_mab(const portaccess::MabSettings &s, const portaccess::Mac &mac)
{
    MabAnswer answer;
    auto rh = make_handle(s, answer.error);
    if (!rh)
        return answer;
    const std::string name = mab_user_name(mac);
    // Seventeen characters plus the terminator, uppercase and separated by dashes, such as
    // "02-00-00-00-00-01".
    char station[18];
    (void)std::snprintf(station, sizeof station, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                        mac[3], mac[4], mac[5]);
    VALUE_PAIR *send = nullptr;
    // The same MAC text is sent as both user name and password.
    bool ok = rc_avpair_add(rh.get(), &send, PW_USER_NAME, name.c_str(), -1, 0) != nullptr &&
              rc_avpair_add(rh.get(), &send, PW_USER_PASSWORD, name.c_str(), -1, 0) != nullptr &&
              rc_avpair_add(rh.get(), &send, PW_SERVICE_TYPE, &kCallCheck, -1, 0) != nullptr &&
              rc_avpair_add(rh.get(), &send, PW_CALLING_STATION_ID, station, -1, 0) != nullptr;
    if (ok && !s.nas_identifier.empty())
        ok = rc_avpair_add(rh.get(), &send, PW_NAS_IDENTIFIER, s.nas_identifier.c_str(), -1, 0) != nullptr;
    in_addr v4{};
    // Only an IPv4 NAS address is sent as NAS-IP-Address, converted from network to host order. An
    // IPv6 one is still used as bindaddr above.
    if (ok && !s.nas_ip.empty() && inet_pton(AF_INET, s.nas_ip.c_str(), &v4) == 1) {
        const uint32_t host_order = ntohl(v4.s_addr);
        ok = rc_avpair_add(rh.get(), &send, PW_NAS_IP_ADDRESS, &host_order, -1, 0) != nullptr;
    }
    // Ownership is taken before the check, so a partly built list is freed on failure too.
    std::unique_ptr<VALUE_PAIR, PairsFree> sent(send);
    if (!ok) {
        answer.error = "radcli: cannot build the request";
        return answer;
    }
    VALUE_PAIR *received = nullptr;
    char msg[PW_MAX_MSG_SIZE] = {};
    const int rc = rc_aaa(rh.get(), 0, send, &received, msg, 0, PW_ACCESS_REQUEST);
    std::unique_ptr<VALUE_PAIR, PairsFree> got(received);
    if (rc == OK_RC) {
        answer.kind = MabAnswer::kAccept;
        if (VALUE_PAIR *vp = rc_avpair_get(received, PW_SESSION_TIMEOUT, 0)) {
            uint32_t seconds = 0;
            // The timeout is set only when the attribute is present and reads as an unsigned
            // 32-bit value.
            if (rc_avpair_get_uint32(vp, &seconds) == 0)
                answer.session_timeout = static_cast<int>(seconds);
        }
    } else if (rc == REJECT_RC) {
        answer.kind = MabAnswer::kReject;
    } else {
        // A timeout and every other failure differ only in this text.
        answer.error = rc == TIMEOUT_RC ? "no RADIUS server answers" : "RADIUS request failed";
    }
    return answer;
}

} // namespace portauth
