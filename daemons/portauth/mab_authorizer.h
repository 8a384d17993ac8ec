// MAC authentication bypass on one port: the sources the kernel locked
// (mab flag) are asked of RADIUS, an accepted MAC is let in until its
// session ends (Session-Timeout, else the port's reauthentication period)
// and is then asked again; a refused or unanswered MAC stays locked and is
// not asked again for a while. Requests run on threads of their own, at
// most a few per port at a time, so the poll loop never waits for RADIUS;
// when the port goes, its requests are left to end by themselves and
// their answers are dropped: nothing waits for them.
#ifndef PORTAUTH_MAB_AUTHORIZER_H
#define PORTAUTH_MAB_AUTHORIZER_H

#include "bridge_port.h"
#include "mab_conf.h"
#include "radius_client.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace portauth {

class MabAuthorizer {
public:
    using Clock = std::chrono::steady_clock;

    // clients_file: where the accepted MACs are written whole after each
    // change (eth-portauth-IF.mab-clients), for `ethcfg status`.
    MabAuthorizer(kvdlinux::portaccess::MabSettings settings, std::string ifname, std::string clients_file,
                  std::FILE *log);
    ~MabAuthorizer();
    MabAuthorizer(const MabAuthorizer &) = delete;
    MabAuthorizer &operator=(const MabAuthorizer &) = delete;

    // A source the kernel holds locked on the port.
    void seen(const kvdlinux::portaccess::Mac &mac);
    bool has_candidates() const { return !candidates_.empty(); }
    // Takes the answers in, ends sessions that are due, starts requests.
    // eap: MACs hostapd has as stations: 802.1X goes first for them.
    // True when authorized() changed.
    bool step(const std::set<kvdlinux::portaccess::Mac> &eap);
    const std::set<kvdlinux::portaccess::Mac> &authorized() const { return authorized_; }
    // The MAC's session ends here (another port holds it); it is not asked
    // again for a while.
    void refuse(const kvdlinux::portaccess::Mac &mac);
    // Link down or the port closed: every session is over.
    void drop_all();
    int ms_until_due() const;

private:
    // Where a request's thread leaves its answer; shared with the thread,
    // so the authorizer may go before the answer comes.
    struct Slot {
        std::mutex lock;
        std::optional<MabAnswer> answer;
    };
    struct Pending {
        kvdlinux::portaccess::Mac mac;
        unsigned generation;
        std::shared_ptr<Slot> slot;
    };
    void take(const kvdlinux::portaccess::Mac &mac, const MabAnswer &a, Clock::time_point now, bool &changed);
    void say(const std::string &line);
    void publish();

    kvdlinux::portaccess::MabSettings settings_;
    std::string ifname_;
    std::string clients_file_;
    std::FILE *log_;
    unsigned generation_ = 0;
    std::vector<Pending> pending_;
    std::set<kvdlinux::portaccess::Mac> candidates_;
    std::set<kvdlinux::portaccess::Mac> authorized_;
    std::map<kvdlinux::portaccess::Mac, Clock::time_point> session_end_;
    std::map<kvdlinux::portaccess::Mac, Clock::time_point> hold_off_;
};

} // namespace portauth

#endif
