// A client of hostapd's and wpa_supplicant's control socket: requests with
// bounded waits, and the event stream after ATTACH. Events that arrive
// while a request waits for its reply are kept for the next read.
#ifndef PORTACCESS_CTRL_CLIENT_H
#define PORTACCESS_CTRL_CLIENT_H

#include <deque>
#include <optional>
#include <string>

namespace portaccess {

class CtrlClient {
public:
    CtrlClient() = default;
    ~CtrlClient();
    CtrlClient(const CtrlClient &) = delete;
    CtrlClient &operator=(const CtrlClient &) = delete;

    // Connects to the daemon's socket; false with errno set when it cannot.
    bool open(const std::string &socket_path);
    // The reply, or nullopt when the daemon does not answer in timeout_ms.
    std::optional<std::string> request(const std::string &cmd, int timeout_ms);
    // The next event ("<3>AP-STA-CONNECTED ..." with the level prefix
    // removed), nullopt after timeout_ms without one.
    std::optional<std::string> next_event(int timeout_ms);
    int fd() const { return fd_; }
    bool has_queued_event() const { return !events_.empty(); }

private:
    std::optional<std::string> receive(int timeout_ms);
    int fd_ = -1;
    std::deque<std::string> events_;
};

// hostapd's authorized stations, from STA-FIRST/STA-NEXT. nullopt when the
// daemon does not answer.
std::optional<std::deque<std::string>> authorized_stations(CtrlClient &ctrl);

// The value of key in a "key=value" per line reply ("wpa_state" of STATUS).
std::string reply_value(const std::string &reply, const std::string &key);

} // namespace portaccess

#endif
