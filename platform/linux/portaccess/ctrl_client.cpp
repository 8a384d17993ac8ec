#include "ctrl_client.h"

#include "nas_id_text.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kvdlinux::portaccess {

namespace {

// hostapd's replies stay well below this (STA lists are one station each).
constexpr std::size_t kReplyMax = 16384;

using Clock = std::chrono::steady_clock;

bool is_event(const std::string &msg) { return msg.size() > 3 && msg[0] == '<' && msg[2] == '>'; }

int ms_left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        return (p.revents & events) != 0;
    }
}

} // namespace

CtrlClient::~CtrlClient() { close(); }

void CtrlClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    events_.clear();
}

bool CtrlClient::open(const std::string &socket_path)
{
    close();
    sockaddr_un remote{};
    if (socket_path.size() >= sizeof remote.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Non-blocking: a stopped daemon with a full queue must not hold us.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return false;
    // An autobound abstract address: the daemon replies to it, and nothing
    // is left in the file system.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    remote.sun_family = AF_UNIX;
    std::memcpy(remote.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof(sa_family_t)) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        const int e = errno;
        close();
        errno = e;
        return false;
    }
    return true;
}

std::optional<std::string> CtrlClient::receive(Clock::time_point deadline) const
{
    for (;;) {
        std::string buf(kReplyMax, '\0');
        const ssize_t got = recv(fd_, buf.data(), buf.size(), 0);
        if (got >= 0) {
            buf.resize(static_cast<std::size_t>(got));
            return buf;
        }
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(fd_, POLLIN, deadline))
            return std::nullopt;
    }
}

bool CtrlClient::send_bounded(const std::string &cmd, Clock::time_point deadline) const
{
    for (;;) {
        if (::send(fd_, cmd.data(), cmd.size(), MSG_NOSIGNAL) >= 0)
            return true;
        if (errno == EINTR)
            continue;
        // EAGAIN: the daemon's queue is full; it may drain before the deadline.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(fd_, POLLOUT, deadline))
            return false;
    }
}

std::optional<std::string> CtrlClient::request(const std::string &cmd, int timeout_ms)
{
    if (fd_ < 0)
        return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (send_bounded(cmd, deadline)) {
        for (;;) {
            auto msg = receive(deadline);
            if (!msg)
                break;
            if (is_event(*msg)) {
                events_.push_back(msg->substr(3));
                continue;
            }
            return msg;
        }
    }
    // A late reply would be taken for the next request's: the connection
    // is spent, the caller opens a new one.
    close();
    return std::nullopt;
}

std::optional<std::string> CtrlClient::next_event(int timeout_ms)
{
    if (!events_.empty()) {
        std::string e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    if (fd_ < 0)
        return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto msg = receive(deadline);
        if (!msg)
            return std::nullopt;
        // A reply nobody waits for any more is dropped.
        if (is_event(*msg))
            return msg->substr(3);
    }
}

std::optional<Station> parse_station(const std::string &reply)
{
    Station s;
    s.mac = reply.substr(0, reply.find('\n'));
    // It goes back into a request (STA-NEXT) and into the bridge's table.
    if (!parse_mac(s.mac))
        return std::nullopt;
    // The wired authenticator reports [AUTHORIZED] together with the
    // controlled port's status (1 authorized, 2 unauthorized).
    s.authorized = reply_value(reply, "flags").find("[AUTHORIZED]") != std::string::npos &&
                   reply_value(reply, "dot1xAuthAuthControlledPortStatus") != "2";
    const std::string vid = reply_value(reply, "vlan_id");
    if (!vid.empty() && vid.size() <= 4 && vid.find_first_not_of("0123456789") == std::string::npos)
        s.vlan_id = std::stoi(vid);
    return s;
}

std::optional<std::vector<Station>> list_stations(CtrlClient &ctrl, int timeout_ms)
{
    std::vector<Station> out;
    auto reply = ctrl.request("STA-FIRST", timeout_ms);
    // A bounded walk: hostapd serves at most a few thousand stations.
    for (int i = 0; i < 4096; ++i) {
        if (!reply)
            return std::nullopt;
        if (reply->empty() || reply->rfind("FAIL", 0) == 0)
            return out;
        const std::optional<Station> s = parse_station(*reply);
        // A reply that names no station is no answer: the walk cannot go on.
        if (!s)
            return std::nullopt;
        out.push_back(*s);
        reply = ctrl.request("STA-NEXT " + s->mac, timeout_ms);
    }
    return out;
}

std::optional<std::deque<std::string>> authorized_stations(CtrlClient &ctrl)
{
    auto stations = list_stations(ctrl, 2000);
    if (!stations)
        return std::nullopt;
    std::deque<std::string> out;
    for (const Station &s : *stations) {
        if (s.authorized)
            out.push_back(s.mac);
    }
    return out;
}

std::string reply_value(const std::string &reply, const std::string &key)
{
    std::istringstream in(reply);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    }
    return {};
}

} // namespace kvdlinux::portaccess
