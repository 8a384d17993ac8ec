#include "port_watcher.h"

#include "nas_id_text.h"
#include "private_file.h"

#include <algorithm>
#include <poll.h>
#include <set>
#include <thread>

namespace portauth {

namespace {

// hostapd answers within milliseconds; 400 ms without a reply means it is
// stopped or hangs (for every port: one process serves them all).
constexpr int kReplyMs = 400;
// How often the bridge is compared with hostapd's stations, and how soon
// a lost hostapd is looked for again.
constexpr auto kReconcileEvery = std::chrono::seconds(2);
constexpr auto kAttachEvery = std::chrono::seconds(1);
// A client asked to authenticate again after a restart that has not done
// so by then is not asked at the next one.
constexpr auto kPromptAnswer = std::chrono::seconds(60);
// A client whose session hostapd removed is asked again at most this often.
constexpr auto kRepromptEvery = std::chrono::seconds(10);
// A port with a guest VLAN whose link has been up this long without an
// authorized client goes to the guest VLAN: a supplicant answers hostapd
// within seconds, so by then the device has none, or failed.
constexpr auto kGuestAfter = std::chrono::seconds(30);
// Events taken in one go, so that a flood cannot starve the rest.
constexpr int kEventsPerRound = 64;

constexpr std::string_view kConnected = "AP-STA-CONNECTED ";
constexpr std::string_view kDisconnected = "AP-STA-DISCONNECTED ";

} // namespace

PortWatcher::PortWatcher(WatchedPort port, std::FILE *log)
    : cfg_(std::move(port)), log_(log), auth_(table_, cfg_.mode, log), known_(cfg_.clients_file)
{}

void PortWatcher::say(const std::string &line)
{
    std::FILE *out = log_ != nullptr ? log_ : stderr;
    (void)std::fprintf(out, "eth-portauth: %s: %s\n", cfg_.ifname.c_str(), line.c_str());
    (void)std::fflush(out);
}

void PortWatcher::remember(const kvdlinux::portaccess::Mac &mac)
{
    if (auto err = known_.add(mac); !err.empty())
        say(err);
}

void PortWatcher::forget(const kvdlinux::portaccess::Mac &mac)
{
    if (auto err = known_.remove(mac); !err.empty())
        say(err);
}

std::optional<std::string> PortWatcher::ask(const std::string &cmd)
{
    const auto start = Clock::now();
    auto reply = ctrl_.request(cmd, kReplyMs);
    if (!reply && Clock::now() - start >= std::chrono::milliseconds(kReplyMs))
        hang_ = true;
    return reply;
}

bool PortWatcher::take_hang()
{
    const bool hang = hang_;
    hang_ = false;
    return hang;
}

std::string PortWatcher::start(int attach_ms)
{
    if (auto err = port_.open(cfg_.ifname); !err.empty())
        return err;
    if (auto err = link_.open(port_.ifindex()); !err.empty())
        return cfg_.ifname + ": " + err;
    link_usable_ = link_.usable();
    link_breaks_ = link_.breaks();
    unauthorized_since_ = Clock::now();
    if (auto err = vlans_.open(cfg_.ifname, port_.ifindex()); !err.empty())
        return err;
    known_.load();
    if (auto err = start_mab(); !err.empty())
        return cfg_.ifname + ": " + err;
    // hostapd creates its socket before it goes to the background, so a
    // short bounded wait covers only a slow start.
    const auto deadline = Clock::now() + std::chrono::milliseconds(attach_ms);
    while (!attach()) {
        if (Clock::now() >= deadline)
            return cfg_.ctrl_path + ": hostapd does not answer";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

std::string PortWatcher::start_mab()
{
    std::string text;
    if (cfg_.mab_file.empty() || !kvdlinux::read_small_file(cfg_.mab_file, text))
        return {};
    auto settings = kvdlinux::portaccess::parse_mab_config(text);
    if (!settings)
        return cfg_.mab_file + ": unusable MAC bypass settings";
    if (auto err = mab_watch_.open(port_.ifindex()); !err.empty())
        return err;
    // The first pass arms it: no link-local learning in the port's bridge
    // first, then the port's mab flag with its lock.
    auth_.set_mac_bypass(true);
    mab_ =
        std::make_unique<MabAuthorizer>(std::move(*settings), cfg_.ifname, cfg_.mab_file + "-clients", log_);
    return {};
}

void PortWatcher::mab_step()
{
    if (!mab_)
        return;
    if (!link_usable_) {
        mab_->drop_all();
        return;
    }
    if (mab_->step(eap_stations_))
        next_reconcile_ = Clock::now(); // the bridge follows at once
}

bool PortWatcher::attach()
{
    next_attach_ = Clock::now() + kAttachEvery;
    if (!ctrl_.open(cfg_.ctrl_path))
        return false;
    auto reply = ask("ATTACH");
    if (!reply || reply->rfind("OK", 0) != 0) {
        ctrl_.close();
        return false;
    }
    attached_ = true;
    lost_ = false;
    auto stations = reconcile();
    if (stations)
        prompt_known(*stations);
    return attached_;
}

void PortWatcher::lost_hostapd(const std::string &why)
{
    if (attached_)
        say(why + "; port closed");
    attached_ = false;
    lost_ = true;
    ctrl_.close();
    const std::string err = auth_.close_port();
    closed_while_lost_ = err.empty();
    if (!err.empty())
        say(err);
    // Its sessions are gone with it: the configured VLAN, closed.
    if (err.empty() && vlan_policy_) {
        if (auto e = restore_vlan(); !e.empty())
            say(e);
    }
    next_attach_ = Clock::now() + kAttachEvery;
}

void PortWatcher::forget_station(const std::string &mac)
{
    // hostapd keeps a station for seconds after it leaves and meanwhile
    // ignores its EAPOL-Start; removed now, a client that logs on again
    // or a device reusing the MAC is served (and checked) at once.
    if (!attached_)
        return;
    if (auto m = kvdlinux::portaccess::parse_mac(mac))
        own_deauth_.insert(*m);
    if (!ask("DEAUTHENTICATE " + mac))
        lost_hostapd("hostapd does not answer");
}

void PortWatcher::check_place()
{
    const auto flags = port_.flags();
    const int bridge = flags ? flags->bridge : 0;
    if (bridge != 0 && session_bridge_ != 0 && bridge != session_bridge_)
        end_sessions("moved to another bridge: every client dropped and asked again", true);
    if (bridge != 0)
        session_bridge_ = bridge;
    if (!vlan_policy_ || !vlan_now_)
        return;
    // A session in a guest or assigned VLAN belongs to the VLANs it began
    // in: whoever changed them (the backend's repair, a move), it ends.
    const auto have = vlans_.read();
    if (!have || !(*have == vlans_for(*vlan_policy_, *vlan_now_)))
        end_sessions("VLANs changed under the session: every client dropped and asked again", true);
}

std::optional<std::vector<kvdlinux::portaccess::Station>> PortWatcher::reconcile()
{
    next_reconcile_ = Clock::now() + kReconcileEvery;
    // Where the port is now comes first: sessions that began elsewhere end
    // before hostapd's list is read for this pass.
    const bool policy = refresh_vlan_policy();
    check_place();
    if (!attached_)
        return std::nullopt;
    const auto start = Clock::now();
    auto stations = kvdlinux::portaccess::list_stations(ctrl_, kReplyMs);
    if (!stations) {
        if (Clock::now() - start >= std::chrono::milliseconds(kReplyMs))
            hang_ = true;
        lost_hostapd("hostapd does not answer");
        return std::nullopt;
    }
    std::set<kvdlinux::portaccess::Mac> wanted;
    eap_stations_.clear();
    std::map<kvdlinux::portaccess::Mac, int> assigned;
    for (const kvdlinux::portaccess::Station &s : *stations) {
        const auto mac = kvdlinux::portaccess::parse_mac(s.mac);
        if (mac)
            eap_stations_.insert(*mac);
        if (!mac || !s.authorized)
            continue;
        if (!link_usable_) {
            // Authorized on a link that went down: that session is over.
            forget(*mac);
            forget_station(s.mac);
            continue;
        }
        wanted.insert(*mac);
        assigned[*mac] = s.vlan_id;
        remember(*mac);
    }
    if (mab_ && link_usable_) {
        wanted.insert(mab_->authorized().begin(), mab_->authorized().end());
        // Sources locked while an announcement was lost.
        if (auto locked = port_.locked_entries()) {
            for (const kvdlinux::portaccess::Mac &m : *locked)
                mab_->seen(m);
        }
    }
    std::string err = policy ? steer(wanted, assigned) : auth_.reconcile(wanted);
    if (err != last_error_ && !err.empty())
        say(err);
    last_error_ = err;
    end_held_elsewhere();
    if (prompt_due_ && link_usable_) {
        prompt_due_ = false;
        prompt_known(*stations);
    }
    return stations;
}

void PortWatcher::end_held_elsewhere()
{
    for (const kvdlinux::portaccess::Mac &m : auth_.held_elsewhere()) {
        // One session a MAC in a bridge: the port that holds it keeps it,
        // the one here ends.
        say("client " + kvdlinux::portaccess::mac_text(m) +
            " holds an entry on another port of the bridge: refused here");
        if (mab_ && mab_->authorized().contains(m))
            mab_->refuse(m);
        else
            forget_station(kvdlinux::portaccess::mac_text(m));
        forget(m);
    }
}

void PortWatcher::prompt_known(const std::vector<kvdlinux::portaccess::Station> &stations)
{
    if (!link_usable_)
        return;
    std::set<kvdlinux::portaccess::Mac> present;
    for (const kvdlinux::portaccess::Station &s : stations) {
        if (auto mac = kvdlinux::portaccess::parse_mac(s.mac))
            present.insert(*mac);
    }
    bool asked = false;
    for (const kvdlinux::portaccess::Mac &m : known_.macs()) {
        if (present.contains(m))
            continue;
        // hostapd starts the station's EAPOL state machine and sends it
        // EAP-Request/Identity: an authenticated supplicant sends nothing
        // on its own, so it would stay cut off until its next start.
        if (!ask("NEW_STA " + kvdlinux::portaccess::mac_text(m))) {
            lost_hostapd("hostapd does not answer");
            return;
        }
        asked = true;
    }
    if (asked)
        prompt_expiry_ = Clock::now() + kPromptAnswer;
}

void PortWatcher::on_event(const std::string &event)
{
    const bool up = event.rfind(kConnected, 0) == 0;
    const bool down = event.rfind(kDisconnected, 0) == 0;
    if (!up && !down)
        return;
    const std::size_t start = (up ? kConnected : kDisconnected).size();
    const std::string text = event.substr(start, event.find(' ', start) - start);
    const auto mac = kvdlinux::portaccess::parse_mac(text);
    if (!mac) {
        say("unreadable event: " + event.substr(0, 80));
        return;
    }
    if (up)
        own_deauth_.erase(*mac); // a session that began after our last word
    if (vlan_policy_) {
        // The port's VLAN may have to move first: the pass decides.
        if (!up)
            session_ended(text, *mac);
        reconcile();
        return;
    }
    if (up && link_usable_) {
        if (auto err = auth_.authorize(*mac); !err.empty())
            say(err);
        if (auth_.held_elsewhere().empty())
            remember(*mac);
        end_held_elsewhere();
        return;
    }
    if (auto err = auth_.deauthorize(*mac); !err.empty())
        say(err);
    session_ended(text, *mac);
}

void PortWatcher::session_ended(const std::string &text, const kvdlinux::portaccess::Mac &mac)
{
    forget(mac);
    const bool ours = own_deauth_.erase(mac) > 0;
    if (!attached_)
        return;
    const auto reply = ask("STA " + text);
    if (!reply) {
        lost_hostapd("hostapd does not answer");
        return;
    }
    const bool gone = reply->empty() || reply->rfind("FAIL", 0) == 0;
    if (!gone) {
        // The client left (logoff, failure): hostapd forgets it now.
        forget_station(text);
        return;
    }
    // Gone without a word of ours: hostapd's clean-up of an earlier session
    // (a logoff just before) removed the station under the session that
    // followed. Its supplicant believes itself authenticated and sends
    // nothing, so it is asked again, once in a while at most.
    const auto now = Clock::now();
    auto &last = reprompted_[mac];
    if (ours || !link_usable_ || (last != Clock::time_point{} && now - last < kRepromptEvery))
        return;
    last = now;
    say("client " + text + " removed by hostapd under its new session: asked to authenticate again");
    if (!ask("NEW_STA " + text))
        lost_hostapd("hostapd does not answer");
}

void PortWatcher::link_changed()
{
    const bool usable = link_.usable();
    const bool broke = link_.breaks() != link_breaks_;
    link_breaks_ = link_.breaks();
    if (!broke && usable == link_usable_)
        return;
    link_usable_ = usable;
    unauthorized_since_ = Clock::now();
    if (broke) {
        // Carrier lost, down, out of its bridge or into another one:
        // whoever was behind the port may not be who comes back, so every
        // session ends here. A port that moved with its link up keeps its
        // devices: they are asked to authenticate again.
        if (usable)
            end_sessions("moved to another bridge: every client dropped and asked again", true);
        else
            end_sessions("link down: every client dropped", false);
    }
    if (usable)
        next_reconcile_ = Clock::now();
}

void PortWatcher::end_sessions(const std::string &why, bool prompt)
{
    say(why);
    std::set<kvdlinux::portaccess::Mac> dropped = auth_.authorized();
    if (mab_) {
        for (const kvdlinux::portaccess::Mac &m : mab_->authorized())
            dropped.erase(m); // no station of hostapd's
        mab_->drop_all();
    }
    if (attached_) {
        const auto start = Clock::now();
        if (auto stations = kvdlinux::portaccess::list_stations(ctrl_, kReplyMs)) {
            for (const kvdlinux::portaccess::Station &s : *stations) {
                if (auto mac = kvdlinux::portaccess::parse_mac(s.mac); mac && s.authorized)
                    dropped.insert(*mac);
            }
        } else if (Clock::now() - start >= std::chrono::milliseconds(kReplyMs)) {
            hang_ = true;
        }
    }
    if (auto err = auth_.close_port(); !err.empty())
        say(err);
    for (const kvdlinux::portaccess::Mac &m : dropped) {
        if (!prompt)
            forget(m);
        forget_station(kvdlinux::portaccess::mac_text(m));
    }
    prompt_due_ = prompt;
    // Back to the configured VLAN, still closed, at the next pass; a guest
    // VLAN is earned afresh by waiting again.
    vlan_now_.reset();
    unauthorized_since_ = Clock::now();
    session_bridge_ = 0;
    next_reconcile_ = Clock::now();
}

void PortWatcher::add_fds(std::vector<pollfd> &fds) const
{
    fds.push_back(pollfd{link_.fd(), POLLIN, 0});
    if (mab_)
        fds.push_back(pollfd{mab_watch_.fd(), POLLIN, 0});
    if (attached_ && ctrl_.fd() >= 0)
        fds.push_back(pollfd{ctrl_.fd(), POLLIN, 0});
}

void PortWatcher::take_ready(const std::vector<pollfd> &fds)
{
    for (const pollfd &p : fds) {
        if (p.revents == 0)
            continue;
        if (p.fd == link_.fd()) {
            link_.read();
            link_changed();
        } else if (mab_ && p.fd == mab_watch_.fd()) {
            for (const kvdlinux::portaccess::Mac &m : mab_watch_.read())
                mab_->seen(m);
        } else if (attached_ && p.fd == ctrl_.fd() && (p.revents & (POLLERR | POLLHUP)) != 0) {
            lost_hostapd("hostapd's socket is gone");
        }
    }
    for (int i = 0; i < kEventsPerRound && attached_; ++i) {
        auto event = ctrl_.next_event(0);
        if (!event)
            break;
        on_event(*event);
    }
}

void PortWatcher::look_for_hostapd()
{
    // Without hostapd no reconcile runs: a close that failed is tried
    // again here until it holds.
    if (lost_ && !closed_while_lost_)
        closed_while_lost_ = auth_.close_port().empty();
    const bool was_lost = lost_;
    if (attach() && was_lost)
        say("hostapd answers again");
}

void PortWatcher::periodic_reconcile()
{
    reconcile();
    // Corrections mean events were missed: hostapd may have dropped this
    // monitor after its queue overflowed, so attach afresh.
    if (attached_ && auth_.corrections() > 0) {
        ctrl_.close();
        attached_ = false;
        next_attach_ = Clock::now();
    }
}

void PortWatcher::hostapd_gone(const std::string &why)
{
    if (attached_ || !lost_)
        lost_hostapd(why);
    else if (!closed_while_lost_)
        closed_while_lost_ = auth_.close_port().empty();
}

void PortWatcher::hostapd_back() { next_attach_ = Clock::now(); }

void PortWatcher::service(const std::vector<pollfd> &fds, bool hostapd_alive)
{
    take_ready(fds);
    mab_step();
    const auto now = Clock::now();
    // No attach while hostapd does not answer: the next look is a period
    // away (hostapd_back brings it forward), else the loop would spin on
    // an attach that stays due.
    if (!attached_ && now >= next_attach_ && hostapd_alive)
        look_for_hostapd();
    else if (!attached_ && now >= next_attach_)
        next_attach_ = now + kAttachEvery;
    else if (attached_ && now >= next_reconcile_)
        periodic_reconcile();
    if (prompt_expiry_ && now >= *prompt_expiry_ && attached_) {
        prompt_expiry_.reset();
        if (auto err = known_.keep_only(auth_.authorized()); !err.empty())
            say(err);
    }
}

int PortWatcher::ms_until_due() const
{
    if (ctrl_.has_queued_event())
        return 0;
    auto due = attached_ ? next_reconcile_ : next_attach_;
    if (prompt_expiry_)
        due = std::min(due, *prompt_expiry_);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    const int mab_ms = mab_ ? mab_->ms_until_due() : 2000;
    return std::min(mab_ms, static_cast<int>(std::clamp<long long>(ms, 0, 2000)));
}

std::string PortWatcher::stop()
{
    if (mab_)
        mab_->drop_all();
    std::string err = auth_.close_port();
    if (vlan_policy_ && err.empty())
        err = restore_vlan();
    // No DETACH: hostapd drops a monitor whose socket is gone at its next
    // event, and a stopped hostapd would hold the reload up.
    ctrl_.close();
    attached_ = false;
    return err;
}

bool PortWatcher::refresh_vlan_policy()
{
    if (cfg_.vlan_policy_file.empty())
        return false;
    auto policy = read_vlan_policy(cfg_.vlan_policy_file);
    if (!policy && vlan_policy_) {
        // No longer asked for: the port goes back to its configured VLAN,
        // closed, and the next pass opens it as usual.
        if (auto err = auth_.close_port(); !err.empty())
            say(err);
        if (auto err = restore_vlan(); !err.empty())
            say(err);
    }
    if (policy && vlan_policy_ &&
        (policy->untagged != vlan_policy_->untagged || policy->tagged != vlan_policy_->tagged))
        vlan_now_.reset(); // the configured VLANs changed: applied afresh
    vlan_policy_ = std::move(policy);
    if (!vlan_policy_)
        vlan_now_.reset();
    return vlan_policy_.has_value();
}

std::string PortWatcher::restore_vlan()
{
    if (!vlan_policy_)
        return {};
    const VlanChoice configured{vlan_policy_->untagged, false, {}};
    std::string err = vlans_.bring_to(vlans_for(*vlan_policy_, configured));
    if (err.empty())
        err = write_assignment(cfg_.vlan_assigned_file, *vlan_policy_, configured);
    vlan_now_.reset();
    return err;
}

std::string PortWatcher::steer(std::set<kvdlinux::portaccess::Mac> wanted,
                               const std::map<kvdlinux::portaccess::Mac, int> &assigned)
{
    const VlanPolicy &policy = *vlan_policy_;
    const auto now = Clock::now();
    if (!wanted.empty() || !link_usable_)
        unauthorized_since_ = now;
    const bool guest_due = link_usable_ && now - unauthorized_since_ >= kGuestAfter;
    const int current = vlan_now_ && !vlan_now_->guest ? vlan_now_->vid : 0;
    std::map<kvdlinux::portaccess::Mac, int> clients;
    for (const kvdlinux::portaccess::Mac &m : wanted)
        clients[m] = assigned.contains(m) ? assigned.at(m) : 0;
    VlanChoice choice = choose_vlan(policy, clients, current, guest_due);
    for (const kvdlinux::portaccess::Mac &m : choice.refused) {
        // A bridge port has one untagged VLAN: a client assigned another
        // one than the port's is not let in.
        say("client " + kvdlinux::portaccess::mac_text(m) + " assigned VLAN " + std::to_string(clients[m]) +
            ", the port is in VLAN " + std::to_string(choice.vid) + ": refused");
        wanted.erase(m);
        forget(m);
        forget_station(kvdlinux::portaccess::mac_text(m));
    }
    choice.refused.clear();
    if (!vlan_now_ || !(*vlan_now_ == choice)) {
        // Closed while the VLAN moves: nothing passes in the old VLAN nor
        // in the new one until its clients are let in again.
        if (auto err = auth_.close_port(); !err.empty())
            return err;
        vlan_now_.reset();
        if (auto err = vlans_.bring_to(vlans_for(policy, choice)); !err.empty())
            return err + "; port closed";
        vlan_now_ = choice;
        if (auto err = write_assignment(cfg_.vlan_assigned_file, policy, choice); !err.empty())
            say(err);
        say(std::string(choice.guest ? "guest VLAN " : "untagged VLAN ") + std::to_string(choice.vid));
    }
    if (choice.guest) {
        // Open to anyone, in the guest VLAN alone: the port holds no other.
        return auth_.open_all();
    }
    return auth_.reconcile(wanted);
}

} // namespace portauth
