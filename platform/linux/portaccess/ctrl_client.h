// A client of hostapd's and wpa_supplicant's control socket: requests with
// bounded waits, and the event stream after ATTACH. Events that arrive
// while a request waits for its reply are kept for the next read. The
// socket never blocks: every send and receive ends by its deadline.
#ifndef PORTACCESS_CTRL_CLIENT_H
#define PORTACCESS_CTRL_CLIENT_H

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kvdlinux::portaccess {

class CtrlClient {
public:
    CtrlClient() = default;
    ~CtrlClient();
    CtrlClient(const CtrlClient &) = delete;
    CtrlClient &operator=(const CtrlClient &) = delete;

    // Connects to the daemon's socket (closing any earlier connection);
    // false with errno set when it cannot.
    bool open(const std::string &socket_path);
    void close();
    bool is_open() const { return fd_ >= 0; }
    // The reply, or nullopt when the daemon does not take the request or
    // does not answer in timeout_ms. A request without a reply closes the
    // connection, so no late reply is taken for another request's.
    std::optional<std::string> request(const std::string &cmd, int timeout_ms);
    // The next event ("<3>AP-STA-CONNECTED ..." with the level prefix
    // removed), nullopt after timeout_ms without one.
    std::optional<std::string> next_event(int timeout_ms);
    int fd() const { return fd_; }
    bool has_queued_event() const { return !events_.empty(); }

private:
    using Clock = std::chrono::steady_clock;
    std::optional<std::string> receive(Clock::time_point deadline) const;
    bool send_bounded(const std::string &cmd, Clock::time_point deadline) const;
    int fd_ = -1;
    std::deque<std::string> events_;
};

struct Station {
    std::string mac; // as hostapd prints it
    bool authorized = false;
    int vlan_id = 0; // the VLAN the RADIUS server assigned (dynamic_vlan); 0: none
};

// One STA-FIRST/STA-NEXT reply: the station's address on the first line
// (nullopt when that is no MAC address), then key=value lines.
std::optional<Station> parse_station(const std::string &reply);

// Every station hostapd holds, from STA-FIRST/STA-NEXT, each request
// bounded by timeout_ms. nullopt when the daemon does not answer.
std::optional<std::vector<Station>> list_stations(CtrlClient &ctrl, int timeout_ms);

// hostapd's authorized stations. nullopt when the daemon does not answer.
std::optional<std::deque<std::string>> authorized_stations(CtrlClient &ctrl);

// The value of key in a "key=value" per line reply ("wpa_state" of STATUS).
std::string reply_value(const std::string &reply, const std::string &key);

} // namespace kvdlinux::portaccess

#endif
