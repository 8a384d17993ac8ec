#include "port_authorizer.h"

#include <chrono>
#include <ctime>
#include <map>
#include <thread>

namespace portauth {

namespace {

// A failed netlink request is retried this often, a short pause apart,
// before the port is closed as a whole.
constexpr int kAttempts = 3;

template <typename Step>
std::string retried(Step step)
{
    std::string err;
    for (int i = 0; i < kAttempts; ++i) {
        err = step();
        if (err.empty())
            return err;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return err;
}

} // namespace

void PortAuthorizer::note(const char *what, const kvdlinux::portaccess::Mac &mac)
{
    if (!log_)
        return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (gmtime_r(&now, &tm) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        stamp[0] = '\0';
    // A line the log cannot take is lost; the port's state does not depend on it.
    (void)std::fprintf(log_, "%s %s %s on %s\n", stamp, what, kvdlinux::portaccess::mac_text(mac).c_str(),
                       port_.ifname().c_str());
    (void)std::fflush(log_);
}

void PortAuthorizer::record(const std::set<kvdlinux::portaccess::Mac> &now)
{
    for (const kvdlinux::portaccess::Mac &m : authorized_) {
        if (!now.contains(m))
            note("unauthorized", m);
    }
    for (const kvdlinux::portaccess::Mac &m : now) {
        if (!authorized_.contains(m))
            note("authorized", m);
    }
    authorized_ = now;
}

bool PortAuthorizer::holds(const kvdlinux::portaccess::PortFlags &f, const Flags &want)
{
    // A flag the kernel does not report is not taken for the one wanted.
    return f.locked == want.locked && f.learning == want.learning && f.mab.value_or(false) == want.mab &&
           (f.mab.has_value() || !want.mab);
}

std::string PortAuthorizer::arm_waiting()
{
    // Link-local learning off in the bridge the port is in now, before
    // the port learns at all.
    if (mab_) {
        if (auto err = retried([&] { return port_.set_no_link_local_learning(); }); !err.empty())
            return err;
    }
    const Flags w = waiting();
    return retried([&] { return port_.set_flags(w.locked, w.learning, w.mab); });
}

std::string PortAuthorizer::set_open()
{
    return retried([&] { return port_.set_flags(false, true, false); });
}

std::string PortAuthorizer::check_flags(bool open_ok, bool &is_open)
{
    is_open = false;
    const auto f = port_.flags();
    if (!f)
        return port_.ifname() + ": cannot read the bridge port's flags";
    if (f->bridge == 0)
        return port_.ifname() + ": not a bridge port";
    if (open_ok && holds(*f, Flags{false, true, false})) {
        is_open = true;
        return {};
    }
    if (holds(*f, waiting()) && (!mab_ || port_.no_link_local_learning() == std::optional<bool>(true)))
        return {};
    // Closed (by this authorizer, or the backend): nothing was learned, so
    // MAC bypass is only armed again.
    if (mab_ && holds(*f, Flags{true, false, false}))
        return arm_waiting();
    // Not what this authorizer left: whatever the port learned or let in
    // meanwhile goes with a full close, then the port waits again.
    ++repairs_;
    if (log_ != nullptr) {
        (void)std::fprintf(
            log_, "eth-portauth: %s: flags not as set (locked %d, learning %d, mab %d): closed\n",
            port_.ifname().c_str(), f->locked.value_or(-1), f->learning.value_or(-1), f->mab.value_or(-1));
        (void)std::fflush(log_);
    }
    if (auto err = close_port(); !err.empty())
        return err;
    return mab_ ? arm_waiting() : std::string();
}

std::string PortAuthorizer::authorize(const kvdlinux::portaccess::Mac &mac)
{
    held_elsewhere_.clear();
    const auto all = port_.bridge_entries();
    if (!all)
        return port_.ifname() + ": cannot read the forwarding table";
    for (const kvdlinux::portaccess::FdbEntry &e : *all) {
        if (e.mac == mac && e.is_static && e.ifindex != port_.ifindex()) {
            // Another port holds it: moving the entry here would cut that
            // client off and send its traffic to this port.
            held_elsewhere_.insert(mac);
            return {};
        }
    }
    std::string err = port_.add_client(mac);
    if (!err.empty())
        return err;
    std::set<kvdlinux::portaccess::Mac> now = authorized_;
    now.insert(mac);
    record(now);
    if (mode_ == Mode::kMultiHost)
        err = set_open();
    return err;
}

std::string PortAuthorizer::remove_entry(const kvdlinux::portaccess::Mac &mac)
{
    return retried([&] { return port_.remove_client(mac); });
}

std::string PortAuthorizer::deauthorize(const kvdlinux::portaccess::Mac &mac)
{
    std::set<kvdlinux::portaccess::Mac> now = authorized_;
    now.erase(mac);
    std::string err;
    if (mode_ == Mode::kMultiHost && now.empty()) {
        // Closed first: no frame of the leaving client slips through, and
        // whatever the open port learned must not outlive it.
        err = arm_waiting();
        if (err.empty())
            err = retried([&] { return port_.forget_all(); });
    }
    if (err.empty())
        err = remove_entry(mac);
    record(now);
    if (err.empty())
        return err;
    const std::string closed = close_port();
    return err + (closed.empty() ? "; port closed" : "; closing the port failed too: " + closed);
}

std::string PortAuthorizer::open_all()
{
    held_elsewhere_.clear();
    bool is_open = false;
    std::string err = check_flags(true, is_open);
    if (err.empty() && !is_open)
        err = set_open();
    if (err.empty())
        return err;
    const std::string closed = close_port();
    return err + (closed.empty() ? "; port closed" : "; closing the port failed too: " + closed);
}

std::string PortAuthorizer::close_port()
{
    // Learning and mab off too: a closed port learns nothing, not even
    // locked entries, whatever bridge it is in by now.
    std::string err = retried([&] { return port_.set_flags(true, false, false); });
    // An acknowledged request is not proof: a port whose lock the kernel
    // does not report held forwards everything, so it leaves its bridge.
    if (err.empty()) {
        const auto f = port_.flags();
        if (!f || (f->bridge != 0 && f->locked != std::optional<bool>(true))) {
            const std::string left = port_.detach();
            err = port_.ifname() + ": the kernel does not hold the lock" +
                  (left.empty() ? " (taken out of its bridge)" : "; " + left);
        }
    }
    // Entries go even when the lock failed: without them nothing passes a
    // locked port, and an unlocked one loses its authorized clients.
    const std::string flushed = retried([&] {
        if (auto e = port_.forget_all(); !e.empty())
            return e;
        auto left = port_.read_entries(false);
        if (!left)
            return port_.ifname() + ": cannot read the forwarding table";
        return left->empty() ? std::string() : port_.ifname() + ": entries stay after removal";
    });
    record({});
    return err.empty() ? flushed : err;
}

std::string PortAuthorizer::steer_entries(std::set<kvdlinux::portaccess::Mac> wanted, bool keep_learned)
{
    held_elsewhere_.clear();
    const auto all = port_.bridge_entries();
    if (!all)
        return port_.ifname() + ": cannot read the forwarding table";
    std::map<kvdlinux::portaccess::Mac, kvdlinux::portaccess::FdbEntry> mine;
    for (const kvdlinux::portaccess::FdbEntry &e : *all) {
        if (e.ifindex == port_.ifindex()) {
            if (!e.locked) // a locked entry forwards nothing: MAC bypass asks about it
                mine[e.mac] = e;
        } else if (e.is_static && wanted.contains(e.mac)) {
            held_elsewhere_.insert(e.mac);
        }
    }
    for (const kvdlinux::portaccess::Mac &m : held_elsewhere_)
        wanted.erase(m);
    // Extra first: whatever is not authorized goes before anything opens.
    for (const auto &[m, e] : mine) {
        if (wanted.contains(m) || (keep_learned && !e.is_static))
            continue;
        ++corrections_;
        if (auto err = remove_entry(m); !err.empty())
            return err;
    }
    std::set<kvdlinux::portaccess::Mac> now;
    for (const kvdlinux::portaccess::Mac &m : wanted) {
        const auto it = mine.find(m);
        if (it == mine.end() || !it->second.is_static || !it->second.sticky) {
            ++corrections_;
            // A client that cannot be added stays out; the next pass retries.
            if (!port_.add_client(m).empty())
                continue;
        }
        now.insert(m);
    }
    record(now);
    return {};
}

std::string PortAuthorizer::reconcile(const std::set<kvdlinux::portaccess::Mac> &wanted)
{
    corrections_ = 0;
    const bool multi_host = mode_ == Mode::kMultiHost;
    bool is_open = false;
    std::string err = check_flags(multi_host, is_open);
    if (err.empty())
        err = steer_entries(wanted, is_open);
    if (err.empty() && multi_host) {
        if (!authorized_.empty() && !is_open) {
            ++corrections_;
            err = set_open();
        } else if (authorized_.empty() && is_open) {
            // Nobody left: locked first, then what the open port learned goes.
            ++corrections_;
            err = arm_waiting();
            if (err.empty())
                err = retried([&] { return port_.forget_all(); });
        }
    }
    if (err.empty())
        return err;
    const std::string closed = close_port();
    return err + (closed.empty() ? "; port closed" : "; closing the port failed too: " + closed);
}

} // namespace portauth
