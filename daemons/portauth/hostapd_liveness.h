// One liveness check of hostapd for every port it serves: a PING on its
// global control socket every few hundred milliseconds, answered or not
// without the poll loop ever waiting for it. One hostapd process serves
// every port, so when it does not answer (killed, stopped, hung) no port
// may stay open: the caller closes them all at once, and attaches again
// only once it answers.
#ifndef PORTAUTH_HOSTAPD_LIVENESS_H
#define PORTAUTH_HOSTAPD_LIVENESS_H

#include "ctrl_client.h"

#include <chrono>
#include <string>
#include <vector>

struct pollfd;

namespace portauth {

class HostapdLiveness {
public:
    using Clock = std::chrono::steady_clock;

    explicit HostapdLiveness(std::string global_socket) : path_(std::move(global_socket)) {}
    ~HostapdLiveness();
    HostapdLiveness(const HostapdLiveness &) = delete;
    HostapdLiveness &operator=(const HostapdLiveness &) = delete;

    void add_fds(std::vector<pollfd> &fds) const;
    // Takes a reply, sends the next PING when due, and judges a PING
    // unanswered by its deadline. True when alive() changed.
    bool service(const std::vector<pollfd> &fds);
    // The last PING was answered in time (false until the first one is).
    bool alive() const { return alive_; }
    int ms_until_due() const;
    // Something else saw hostapd fail to answer: judged dead at once.
    void failed();

private:
    bool reopen();
    void take_answer();
    void ping(Clock::time_point now);
    void drop();
    std::string path_;
    kvdlinux::portaccess::CtrlClient ctrl_; // its socket only: never a blocking request
    bool alive_ = false;
    bool waiting_ = false;
    Clock::time_point sent_{};
    Clock::time_point next_{};
};

} // namespace portauth

#endif
