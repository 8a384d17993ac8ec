#include "hostapd_liveness.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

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
    ctrl_.close();
    waiting_ = false;
}

bool HostapdLiveness::reopen()
{
    drop();
    return ctrl_.open(path_);
}

void HostapdLiveness::add_fds(std::vector<pollfd> &fds) const
{
    if (ctrl_.is_open())
        fds.push_back(pollfd{ctrl_.fd(), POLLIN, 0});
}

void HostapdLiveness::failed()
{
    alive_ = false;
    drop();
    next_ = Clock::now() + kEvery;
}

// Takes what the socket holds: the PONG, or a failure of the socket.
void HostapdLiveness::take_answer()
{
    char buf[64];
    for (;;) {
        const ssize_t n = recv(ctrl_.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n >= 4 && std::memcmp(buf, "PONG", 4) == 0) {
            waiting_ = false;
            alive_ = true;
            return;
        }
        if (n >= 0)
            continue; // anything else (an event of an earlier life): not the answer
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            failed(); // ECONNREFUSED: nobody holds the socket any more
        return;
    }
}

// Sends the next PING, on the socket as it is or reopened.
void HostapdLiveness::ping(Clock::time_point now)
{
    next_ = now + kEvery;
    if (!ctrl_.is_open() && !reopen()) {
        alive_ = false;
        return;
    }
    if (::send(ctrl_.fd(), "PING", 4, MSG_NOSIGNAL | MSG_DONTWAIT) == 4) {
        waiting_ = true;
        sent_ = now;
    } else {
        failed();
    }
}

// The ping's round: the answer taken, an overdue one judged, the next sent.
bool HostapdLiveness::service(const std::vector<pollfd> & /*fds*/)
{
    const bool before = alive_;
    const auto now = Clock::now();
    if (ctrl_.is_open() && waiting_) {
        take_answer();
        if (waiting_ && now - sent_ >= kDeadline)
            failed();
    }
    if (!waiting_ && now >= next_)
        ping(now);
    return alive_ != before;
}

int HostapdLiveness::ms_until_due() const
{
    const auto due = waiting_ ? sent_ + kDeadline : next_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

} // namespace portauth
