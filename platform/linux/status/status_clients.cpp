#include "status_clients.h"

#include <charconv>

namespace kvdlinux::status {

namespace {

// hostapd serves at most a few thousand stations; the walk is bounded.
constexpr int kMaxStations = 4096;

std::optional<long> number(const std::string &text)
{
    long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

Client client_of(const std::string &reply)
{
    Client c;
    c.mac = reply.substr(0, reply.find('\n'));
    c.authorized = portaccess::reply_value(reply, "flags").find("[AUTHORIZED]") != std::string::npos;
    c.identity = portaccess::reply_value(reply, "dot1xAuthSessionUserName");
    if (const auto pae = number(portaccess::reply_value(reply, "dot1xAuthPaeState")))
        c.state = pae_state_name(static_cast<int>(*pae));
    // hostapd counts a session's time from its start, and from the
    // machine's boot for a station that never had one: only an authorized
    // client has a session to time.
    if (c.authorized)
        c.session_seconds = number(portaccess::reply_value(reply, "dot1xAuthSessionTime"));
    // hostapd counts, per station, the authentications the server refused
    // and those that timed out since the station appeared.
    const auto fails = number(portaccess::reply_value(reply, "dot1xAuthAuthFailWhileAuthenticating"));
    const auto timeouts = number(portaccess::reply_value(reply, "dot1xAuthAuthTimeoutsWhileAuthenticating"));
    if (fails || timeouts)
        c.failures = fails.value_or(0) + timeouts.value_or(0);
    return c;
}

} // namespace

std::string pae_state_name(int state)
{
    // The MIB's coding (IEEE8021-PAE-MIB dot1xAuthPaeState), from 1.
    static const char *const names[] = {
        "initialize", "disconnected", "connecting",       "authenticating",     "authenticated",
        "aborting",   "held",         "force-authorized", "force-unauthorized", "restart"};
    if (state < 1 || state > static_cast<int>(std::size(names)))
        return std::to_string(state);
    return names[state - 1];
}

std::optional<std::vector<Client>> read_clients(portaccess::CtrlClient &ctrl, int timeout_ms)
{
    std::vector<Client> out;
    auto reply = ctrl.request("STA-FIRST", timeout_ms);
    for (int i = 0; i < kMaxStations; ++i) {
        if (!reply)
            return std::nullopt;
        if (reply->empty() || reply->rfind("FAIL", 0) == 0)
            return out;
        out.push_back(client_of(*reply));
        reply = ctrl.request("STA-NEXT " + out.back().mac, timeout_ms);
    }
    return out;
}

} // namespace kvdlinux::status
