#include "mab_authorizer.h"

#include "private_file.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace portauth {

namespace {

// Requests in flight per port, and sources kept waiting for one: a flood
// of made-up source addresses costs a bounded number of requests.
constexpr std::size_t kInFlight = 4;
constexpr std::size_t kWaiting = 256;
// A refused MAC is not asked again before this; one nobody answered for,
// sooner.
constexpr auto kRefusedHoldOff = std::chrono::seconds(60);
constexpr auto kUnansweredHoldOff = std::chrono::seconds(10);

} // namespace

MabAuthorizer::MabAuthorizer(kvdlinux::portaccess::MabSettings settings, std::string ifname,
                             std::string clients_file, std::FILE *log)
    : settings_(std::move(settings)), ifname_(std::move(ifname)), clients_file_(std::move(clients_file)),
      log_(log)
{
    publish();
}

void MabAuthorizer::publish()
{
    std::string text;
    for (const kvdlinux::portaccess::Mac &m : authorized_)
        text += kvdlinux::portaccess::mac_text(m) + "\n";
    // Only the status reads it; the port's state does not depend on it.
    if (auto err = kvdlinux::write_private_file(clients_file_, text); !err.empty())
        say(err);
}

// Requests still on their way are not awaited: each thread holds its own
// copy of the settings and its slot, and ends by radcli's timeouts.
MabAuthorizer::~MabAuthorizer() = default;

void MabAuthorizer::say(const std::string &line)
{
    std::FILE *out = log_ != nullptr ? log_ : stderr;
    (void)std::fprintf(out, "eth-portauth: %s: MAC bypass: %s\n", ifname_.c_str(), line.c_str());
    (void)std::fflush(out);
}

void MabAuthorizer::seen(const kvdlinux::portaccess::Mac &mac)
{
    if (authorized_.contains(mac) || candidates_.size() >= kWaiting)
        return;
    const auto held = hold_off_.find(mac);
    if (held != hold_off_.end()) {
        if (Clock::now() < held->second)
            return;
        hold_off_.erase(held);
    }
    candidates_.insert(mac);
}

void MabAuthorizer::refuse(const kvdlinux::portaccess::Mac &mac)
{
    hold_off_[mac] = Clock::now() + kUnansweredHoldOff;
    session_end_.erase(mac);
    candidates_.erase(mac);
    if (authorized_.erase(mac) > 0)
        publish();
}

void MabAuthorizer::drop_all()
{
    ++generation_; // answers still on their way belong to a session that ended
    candidates_.clear();
    const bool had = !authorized_.empty();
    authorized_.clear();
    session_end_.clear();
    if (had)
        publish();
}

void MabAuthorizer::take(const kvdlinux::portaccess::Mac &mac, const MabAnswer &a, Clock::time_point now,
                         bool &changed)
{
    const std::string name = kvdlinux::portaccess::mac_text(mac);
    if (a.kind == MabAnswer::kAccept) {
        const int seconds = a.session_timeout > 0 ? a.session_timeout : settings_.session_seconds;
        session_end_[mac] = now + std::chrono::seconds(seconds);
        if (authorized_.insert(mac).second) {
            changed = true;
            say(name + " accepted for " + std::to_string(seconds) + " s");
        }
        return;
    }
    say(name + (a.kind == MabAnswer::kReject ? " refused" : " not checked: " + a.error));
    hold_off_[mac] = now + (a.kind == MabAnswer::kReject ? kRefusedHoldOff : kUnansweredHoldOff);
    session_end_.erase(mac);
    if (authorized_.erase(mac) > 0)
        changed = true;
}

bool MabAuthorizer::step(const std::set<kvdlinux::portaccess::Mac> &eap)
{
    bool changed = false;
    const auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        std::optional<MabAnswer> answer;
        {
            const std::lock_guard<std::mutex> hold(it->slot->lock);
            answer.swap(it->slot->answer);
        }
        if (!answer) {
            ++it;
            continue;
        }
        const MabAnswer a = std::move(*answer);
        if (it->generation == generation_)
            take(it->mac, a, now, changed);
        it = pending_.erase(it);
    }
    if (changed)
        publish();
    // A session that ended is asked again; the MAC keeps its entry until
    // the answer, and loses it on anything but an Accept.
    for (const auto &[mac, end] : session_end_) {
        if (now >= end)
            candidates_.insert(mac);
    }
    for (auto it = candidates_.begin(); it != candidates_.end() && pending_.size() < kInFlight;) {
        const kvdlinux::portaccess::Mac mac = *it;
        it = candidates_.erase(it);
        const bool asking =
            std::any_of(pending_.begin(), pending_.end(), [&](const Pending &p) { return p.mac == mac; });
        if (asking)
            continue;
        if (eap.contains(mac) && !authorized_.contains(mac))
            continue; // it speaks 802.1X: hostapd decides
        session_end_.erase(mac);
        auto slot = std::make_shared<Slot>();
        try {
            std::thread([slot, settings = settings_, mac] {
                MabAnswer a = ask_mab(settings, mac);
                const std::lock_guard<std::mutex> hold(slot->lock);
                slot->answer = std::move(a);
            }).detach();
        } catch (const std::system_error &) {
            candidates_.insert(mac); // no thread now: asked at a later pass
            break;
        }
        pending_.push_back(Pending{mac, generation_, std::move(slot)});
    }
    return changed;
}

int MabAuthorizer::ms_until_due() const
{
    if (!pending_.empty() || !candidates_.empty())
        return 50;
    auto due = Clock::time_point::max();
    for (const auto &[mac, end] : session_end_)
        due = std::min(due, end);
    if (due == Clock::time_point::max())
        return 2000;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 2000));
}

} // namespace portauth
