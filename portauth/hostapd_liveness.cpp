#include "hostapd_liveness.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace portauth {

namespace {

// hostapd answers a PING within a millisecond when it runs; these bound how
// long a dead or stopped one goes unnoticed (kEvery + kDeadline) while a
// busy machine's scheduling delays stay well inside the deadline.
constexpr auto kEvery = std::chrono::milliseconds(200);
constexpr auto kDeadline = std::chrono::milliseconds(400);

} // namespace

HostapdLiveness::~HostapdLiveness() { drop(); }

void HostapdLiveness::drop()
{
    if (fd_ >= 0)
        (void)::close(fd_);
    fd_ = -1;
    waiting_ = false;
}

bool HostapdLiveness::reopen()
{
    drop();
    sockaddr_un remote{};
    if (path_.size() >= sizeof remote.sun_path)
        return false;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return false;
    // An autobound abstract address: hostapd replies to it.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    remote.sun_family = AF_UNIX;
    std::memcpy(remote.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof(sa_family_t)) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        drop();
        return false;
    }
    return true;
}

void HostapdLiveness::add_fds(std::vector<pollfd> &fds) const
{
    if (fd_ >= 0)
        fds.push_back(pollfd{fd_, POLLIN, 0});
}

void HostapdLiveness::failed()
{
    alive_ = false;
    drop();
    next_ = Clock::now() + kEvery;
}

bool HostapdLiveness::service(const std::vector<pollfd> & /*fds*/)
{
    const bool before = alive_;
    const auto now = Clock::now();
    if (fd_ >= 0 && waiting_) {
        char buf[64];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n >= 4 && std::memcmp(buf, "PONG", 4) == 0) {
                waiting_ = false;
                alive_ = true;
                break;
            }
            if (n >= 0)
                continue; // anything else (an event of an earlier life): not the answer
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                failed(); // ECONNREFUSED: nobody holds the socket any more
            break;
        }
        if (waiting_ && now - sent_ >= kDeadline)
            failed();
    }
    if (!waiting_ && now >= next_) {
        next_ = now + kEvery;
        if (fd_ >= 0 || reopen()) {
            if (::send(fd_, "PING", 4, MSG_NOSIGNAL | MSG_DONTWAIT) == 4) {
                waiting_ = true;
                sent_ = now;
            } else {
                failed();
            }
        } else {
            alive_ = false;
        }
    }
    return alive_ != before;
}

int HostapdLiveness::ms_until_due() const
{
    const auto due = waiting_ ? sent_ + kDeadline : next_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

} // namespace portauth
