/*
 * Keeps a bridge port's lock and static entries matched to the set of authorized client MACs,
 * through the BridgeTable it is handed. authorize and deauthorize apply single events, reconcile
 * rebuilds the state from a wanted set, and close_port locks the port and empties its table. A
 * failed deauthorize or reconcile falls back to close_port. authorized_ mirrors what the port
 * admits and changes only through record, which logs each change.
 */
#include "port_authorizer.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace portauth {

namespace {

// A failed netlink request is retried this often, a short pause apart,
// before the port is closed as a whole.
constexpr int kAttempts = 3;

// Runs step up to three times and returns the first empty result, or else the last error. A 50 ms
// pause follows every failure. A step that fails twice and then succeeds returns empty after 100
// ms of pauses.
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

void PortAuthorizer::note(const char *what, const portaccess::Mac &mac)
{
    if (!log_)
        return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // If the clock cannot be formatted, the stamp is left empty and the line is still written.
    if (gmtime_r(&now, &tm) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        stamp[0] = '\0';
    // A line the log cannot take is lost; the port's state does not depend on it.
    (void)std::fprintf(log_, "%s %s %s on %s\n", stamp, what, portaccess::mac_text(mac).c_str(),
                       port_.ifname().c_str());
    (void)std::fflush(log_);
}

// Logs departures, then arrivals, then adopts the new set. For example, {A, B} becoming {B, C}
// logs "unauthorized A" and then "authorized C"; an unchanged set logs nothing.
void PortAuthorizer::record(const std::set<portaccess::Mac> &now)
{
    for (const portaccess::Mac &m : authorized_) {
        if (!now.contains(m))
            note("unauthorized", m);
    }
    for (const portaccess::Mac &m : now) {
        if (!authorized_.contains(m))
            note("authorized", m);
    }
    authorized_ = now;
}

// A failed add returns before authorized_ changes. In multi-host mode a failed unlock is returned
// with the MAC already recorded as authorized.
std::string PortAuthorizer::authorize(const portaccess::Mac &mac)
{
    std::string err = port_.add_client(mac);
    if (!err.empty())
        return err;
    std::set<portaccess::Mac> now = authorized_;
    now.insert(mac);
    record(now);
    if (mode_ == Mode::kMultiHost)
        err = retried([&] { return port_.set_locked(false); });
    return err;
}

std::string PortAuthorizer::remove_entry(const portaccess::Mac &mac)
{
    return retried([&] { return port_.remove_client(mac); });
}

// The new set is recorded whatever happens. Any failure closes the whole port, and the message
// also says whether that close worked.
std::string PortAuthorizer::deauthorize(const portaccess::Mac &mac)
{
    std::set<portaccess::Mac> now = authorized_;
    now.erase(mac);
    std::string err;
    if (mode_ == Mode::kMultiHost && now.empty()) {
        // Closed first: no frame of the leaving client slips through, and
        // whatever the open port learned must not outlive it.
        err = retried([&] { return port_.set_locked(true); });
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

std::string PortAuthorizer::close_port()
{
    std::string err = retried([&] { return port_.set_locked(true); });
    // Entries go even when the lock failed: without them nothing passes a
    // locked port, and an unlocked one loses its authorized clients.
    const std::string flushed = retried([&] {
        if (auto e = port_.forget_all(); !e.empty())
            return e;
        // The flush counts as done only when a fresh read of every entry, learned ones included,
        // finds the table empty.
        auto left = port_.read_entries(false);
        if (!left)
            return port_.ifname() + ": cannot read the forwarding table";
        return left->empty() ? std::string() : port_.ifname() + ": entries stay after removal";
    });
    record({});
    return err.empty() ? flushed : err;
}

// corrections_ grows only when the lock state differs, and it grows before the change is tried.
std::string PortAuthorizer::ensure_locked(bool locked)
{
    const auto now = port_.locked();
    if (!now)
        return port_.ifname() + ": not a bridge port";
    if (*now == locked)
        return {};
    ++corrections_;
    return retried([&] { return port_.set_locked(locked); });
}

// corrections_ starts at zero so that corrections() reports this pass alone.
std::string PortAuthorizer::reconcile(const std::set<portaccess::Mac> &wanted)
{
    corrections_ = 0;
    std::string err = mode_ == Mode::kPerClient ? reconcile_per_client(wanted) : reconcile_multi_host(wanted);
    if (err.empty())
        return err;
    const std::string closed = close_port();
    return err + (closed.empty() ? "; port closed" : "; closing the port failed too: " + closed);
}

// The port is locked and every unwanted entry is removed before any add. Both tables are read
// once, before any change.
std::string PortAuthorizer::reconcile_per_client(const std::set<portaccess::Mac> &wanted)
{
    if (auto err = ensure_locked(true); !err.empty())
        return err;
    const auto all = port_.read_entries(false);
    const auto statics = port_.read_entries(true);
    if (!all || !statics)
        return port_.ifname() + ": cannot read the forwarding table";
    // Extra first: whatever is not authorized goes before anything opens.
    for (const portaccess::Mac &m : *all) {
        if (wanted.contains(m))
            continue;
        ++corrections_;
        if (auto err = remove_entry(m); !err.empty())
            return err;
    }
    std::set<portaccess::Mac> now;
    const std::set<portaccess::Mac> have(statics->begin(), statics->end());
    for (const portaccess::Mac &m : wanted) {
        if (!have.contains(m)) {
            ++corrections_;
            // A client that cannot be added stays out; the next pass retries.
            if (!port_.add_client(m).empty())
                continue;
        }
        // A failed add is not an error; the MAC is just left out of authorized_. For example,
        // wanted {A, B} with A already static and B's add failing records {A}, counts one
        // correction and returns empty.
        now.insert(m);
    }
    record(now);
    return {};
}

// With no client wanted, every entry goes, learned ones included. Otherwise learned entries stay,
// because they belong to the open segment.
std::string PortAuthorizer::reconcile_multi_host(const std::set<portaccess::Mac> &wanted)
{
    if (wanted.empty()) {
        if (auto err = ensure_locked(true); !err.empty())
            return err;
        const auto all = port_.read_entries(false);
        if (!all)
            return port_.ifname() + ": cannot read the forwarding table";
        for (const portaccess::Mac &m : *all) {
            ++corrections_;
            if (auto err = remove_entry(m); !err.empty())
                return err;
        }
        record({});
        return {};
    }
    const auto statics = port_.read_entries(true);
    if (!statics)
        return port_.ifname() + ": cannot read the forwarding table";
    for (const portaccess::Mac &m : *statics) {
        if (wanted.contains(m))
            continue;
        ++corrections_;
        if (auto err = remove_entry(m); !err.empty())
            return err;
    }
    const std::set<portaccess::Mac> have(statics->begin(), statics->end());
    std::set<portaccess::Mac> now;
    for (const portaccess::Mac &m : wanted) {
        if (!have.contains(m)) {
            ++corrections_;
            if (!port_.add_client(m).empty())
                continue;
        }
        now.insert(m);
    }
    record(now);
    // If every add failed, nobody is authorized, so the empty case runs to lock and empty the
    // port; that branch does not recurse.
    if (now.empty())
        return reconcile_multi_host({});
    return ensure_locked(false);
}

} // namespace portauth
