/*
 * Speaks to a daemon's control socket over a Unix datagram socket. open connects from an autobound
 * address. request sends one command and returns the first datagram that is not an event. Both
 * request and next_event read through receive. Events met while request waits are queued in
 * events_, and next_event drains that queue before reading the socket.
 */
#include "ctrl_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace portaccess {

namespace {

// hostapd's replies stay well below this (STA lists are one station each).
constexpr std::size_t kReplyMax = 16384;

// An event starts with a one-character level in angle brackets, as "<3>AP-STA-CONNECTED", and must
// be longer than three characters, so the text left after the prefix is never empty.
bool is_event(const std::string &msg) { return msg.size() > 3 && msg[0] == '<' && msg[2] == '>'; }

} // namespace

CtrlClient::~CtrlClient()
{
    if (fd_ >= 0)
        close(fd_);
}

bool CtrlClient::open(const std::string &socket_path)
{
    sockaddr_un remote{};
    // sun_path needs room for the terminating NUL, so a path exactly as long as sun_path is
    // refused as well.
    if (socket_path.size() >= sizeof remote.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    // An autobound abstract address: the daemon replies to it, and nothing
    // is left in the file system.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof(sa_family_t)) != 0) {
        // errno is saved first because close may overwrite it.
        const int e = errno;
        close(fd_);
        fd_ = -1;
        errno = e;
        return false;
    }
    remote.sun_family = AF_UNIX;
    std::memcpy(remote.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        const int e = errno;
        close(fd_);
        fd_ = -1;
        errno = e;
        return false;
    }
    return true;
}

std::optional<std::string> CtrlClient::receive(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    const int n = poll(&p, 1, timeout_ms);
    // A timeout (0) and a poll error (-1) both read as no message.
    if (n <= 0)
        return std::nullopt;
    // One recv takes one datagram; any part of it beyond kReplyMax bytes is dropped.
    std::string buf(kReplyMax, '\0');
    const ssize_t got = recv(fd_, buf.data(), buf.size(), 0);
    if (got < 0)
        return std::nullopt;
    buf.resize(static_cast<std::size_t>(got));
    return buf;
}

std::optional<std::string> CtrlClient::request(const std::string &cmd, int timeout_ms)
{
    if (fd_ < 0 || send(fd_, cmd.data(), cmd.size(), 0) < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed on each pass, so events queued on the way cannot stretch the
        // total wait past timeout_ms.
        if (left.count() <= 0)
            return std::nullopt;
        auto msg = receive(static_cast<int>(left.count()));
        if (!msg)
            return std::nullopt;
        if (is_event(*msg)) {
            events_.push_back(msg->substr(3));
            continue;
        }
        return msg;
    }
}

std::optional<std::string> CtrlClient::next_event(int timeout_ms)
{
    if (!events_.empty()) {
        std::string e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    auto msg = receive(timeout_ms);
    // A plain reply read here is not an event and is dropped.
    if (!msg || !is_event(*msg))
        return std::nullopt;
    return msg->substr(3);
}

std::optional<std::deque<std::string>> authorized_stations(CtrlClient &ctrl)
{
    std::deque<std::string> out;
    auto reply = ctrl.request("STA-FIRST", 2000);
    // A bounded walk: hostapd serves at most a few thousand stations.
    for (int i = 0; i < 4096; ++i) {
        if (!reply)
            return std::nullopt;
        // An empty or FAIL reply ends the walk with the stations collected so far.
        if (reply->empty() || reply->rfind("FAIL", 0) == 0)
            return out;
        // The first line is the station's MAC: "02:00:00:00:00:01\nflags=[AUTH][AUTHORIZED]" gives
        // "02:00:00:00:00:01", and that station is kept.
        const std::string mac = reply->substr(0, reply->find('\n'));
        const std::string flags = reply_value(*reply, "flags");
        if (flags.find("[AUTHORIZED]") != std::string::npos)
            out.push_back(mac);
        reply = ctrl.request("STA-NEXT " + mac, 2000);
    }
    return out;
}

std::string reply_value(const std::string &reply, const std::string &key)
{
    std::istringstream in(reply);
    std::string line;
    while (std::getline(in, line)) {
        // The key must be followed directly by '=', so "flags" does not match "flags2=..."; a
        // missing key and an empty value both give an empty string.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    }
    return {};
}

} // namespace portaccess
