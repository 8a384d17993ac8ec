#include "port_set.h"

#include "mab_conf.h"
#include "private_file.h"

#include <algorithm>
#include <poll.h>
#include <sstream>

namespace portauth {

namespace {

// hostapd has the port already when the backend asks for a reload: the
// attach wait covers only a slow reply.
constexpr int kAttachMs = 5000;
constexpr std::size_t kMaxPorts = 4096;

std::map<std::string, std::string> parse(const std::string &text)
{
    std::map<std::string, std::string> lines;
    std::istringstream in(text);
    std::string ifname;
    std::string mode;
    std::string stamp;
    while (in >> ifname >> mode >> stamp && lines.size() < kMaxPorts) {
        if (mode != "per-client" && mode != "multi-host")
            continue; // an unknown mode is not served: the port stays closed
        lines[ifname] = mode.append(" ").append(stamp);
    }
    return lines;
}

} // namespace

PortSet::PortSet(std::string ports_file, std::string served_file, std::string state_dir, std::FILE *log)
    : ports_file_(std::move(ports_file)), served_file_(std::move(served_file)),
      state_dir_(std::move(state_dir)), log_(log), liveness_(state_dir_ + "/hostapd.global")
{}

PortSet::~PortSet() = default;

void PortSet::say(const std::string &line)
{
    std::FILE *out = log_ != nullptr ? log_ : stderr;
    (void)std::fprintf(out, "eth-portauth: %s\n", line.c_str());
    (void)std::fflush(out);
}

std::vector<std::string> PortSet::names() const
{
    std::vector<std::string> out;
    for (const auto &[ifname, served] : ports_)
        out.push_back(ifname);
    return out;
}

std::string PortSet::write_served() const
{
    std::string text;
    for (const auto &[ifname, served] : ports_)
        text += ifname + " " + served.line + "\n";
    return kvdlinux::write_private_file(served_file_, text);
}

std::string PortSet::reload()
{
    std::string text;
    // A file that cannot be read serves nothing: every port closes.
    if (!kvdlinux::read_small_file(ports_file_, text))
        say(ports_file_ + ": cannot be read; every port closed");
    const auto wanted = parse(text);
    // Ports that left, or whose line changed, are closed and let go.
    for (auto it = ports_.begin(); it != ports_.end();) {
        const auto w = wanted.find(it->first);
        if (w != wanted.end() && w->second == it->second.line) {
            ++it;
            continue;
        }
        if (auto err = it->second.watcher->stop(); !err.empty())
            say(err);
        it = ports_.erase(it);
    }
    // The guard covers the ports about to be served before any opens.
    std::vector<std::string> guarded = names();
    for (const auto &[ifname, line] : wanted) {
        if (!ports_.contains(ifname))
            guarded.push_back(ifname);
    }
    std::sort(guarded.begin(), guarded.end());
    // A guard that covers the same ports already stays; a new one starts
    // before the old one stands down, so no moment is left uncovered.
    if (!guard_ || guarded != guard_names_ || !guard_->alive()) {
        auto guard = std::make_unique<DeathGuard>();
        if (auto err = guard->start(guarded); !err.empty()) {
            stop();
            return err;
        }
        if (guard_)
            guard_->stand_down();
        guard_ = std::move(guard);
        guard_names_ = guarded;
    }
    for (const auto &[ifname, line] : wanted) {
        if (ports_.contains(ifname))
            continue;
        const Mode mode = line.rfind("multi-host ", 0) == 0 ? Mode::kMultiHost : Mode::kPerClient;
        const std::string own = std::string(state_dir_).append("/eth-portauth-").append(ifname); // its files
        const std::string ctrl =
            std::string(state_dir_).append("/hostapd-").append(ifname).append(".ctrl/").append(ifname);
        auto watcher = std::make_unique<PortWatcher>(
            WatchedPort{ifname, ctrl, own + ".clients", mode,
                        kvdlinux::portaccess::mab_file(state_dir_, ifname), own + ".vlan", own + ".assigned"},
            log_);
        if (auto err = watcher->start(kAttachMs); !err.empty()) {
            (void)watcher->stop();
            say(std::string(ifname).append(": not served: ").append(err));
            continue;
        }
        ports_[ifname] = Served{line, std::move(watcher)};
    }
    if (auto err = write_served(); !err.empty())
        say(err);
    return {};
}

void PortSet::add_fds(std::vector<pollfd> &fds) const
{
    liveness_.add_fds(fds);
    for (const auto &[ifname, served] : ports_)
        served.watcher->add_fds(fds);
}

void PortSet::hostapd_gone()
{
    for (auto &[ifname, served] : ports_)
        served.watcher->hostapd_gone("hostapd does not answer");
}

void PortSet::service(const std::vector<pollfd> &fds)
{
    if (liveness_.service(fds)) {
        if (!liveness_.alive()) {
            hostapd_gone();
        } else {
            for (auto &[ifname, served] : ports_)
                served.watcher->hostapd_back();
        }
    }
    for (auto &[ifname, served] : ports_) {
        served.watcher->service(fds, liveness_.alive());
        // One request left unanswered: hostapd hangs for every port, so
        // each is closed now rather than after a request of its own.
        if (served.watcher->take_hang()) {
            liveness_.failed();
            hostapd_gone();
        }
    }
}

int PortSet::ms_until_due() const
{
    int ms = liveness_.ms_until_due();
    for (const auto &[ifname, served] : ports_)
        ms = std::min(ms, served.watcher->ms_until_due());
    return ms;
}

std::string PortSet::keep_guard()
{
    if (guard_ && guard_->alive())
        return {};
    auto guard = std::make_unique<DeathGuard>();
    if (auto err = guard->start(names()); !err.empty())
        return err;
    guard_ = std::move(guard);
    guard_names_ = names();
    return {};
}

void PortSet::stop()
{
    for (auto &[ifname, served] : ports_) {
        if (auto err = served.watcher->stop(); !err.empty())
            say(err);
    }
    ports_.clear();
    if (guard_)
        guard_->stand_down();
    guard_.reset();
    guard_names_.clear();
}

} // namespace portauth
