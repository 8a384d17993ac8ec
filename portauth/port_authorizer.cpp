#include "port_authorizer.h"

#include "nas_id_text.h"

#include <ctime>

namespace portauth {

namespace {

constexpr std::string_view kConnected = "AP-STA-CONNECTED ";
constexpr std::string_view kDisconnected = "AP-STA-DISCONNECTED ";

} // namespace

void PortAuthorizer::note(const char *what, const portaccess::Mac &mac)
{
    if (!log_)
        return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (gmtime_r(&now, &tm) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        stamp[0] = '\0';
    // A line the log cannot take is lost; the port's state does not depend on it.
    (void)std::fprintf(log_, "%s %s %s on %s\n", stamp, what, portaccess::mac_text(mac).c_str(),
                       port_.ifname().c_str());
    (void)std::fflush(log_);
}

std::string PortAuthorizer::on_event(const std::string &event)
{
    const bool up = event.rfind(kConnected, 0) == 0;
    const bool down = event.rfind(kDisconnected, 0) == 0;
    if (!up && !down)
        return {};
    const std::size_t start = (up ? kConnected : kDisconnected).size();
    const std::string text = event.substr(start, event.find(' ', start) - start);
    auto mac = portaccess::parse_mac(text);
    if (!mac)
        return "unreadable event: " + event.substr(0, 80);
    return up ? authorize(*mac) : deauthorize(*mac);
}

std::string PortAuthorizer::authorize(const portaccess::Mac &mac)
{
    std::string err = port_.add_client(mac);
    if (!err.empty())
        return err;
    const bool first = authorized_.empty();
    authorized_.insert(mac);
    note("authorized", mac);
    if (mode_ == Mode::kMultiHost && first)
        err = port_.set_locked(false);
    return err;
}

std::string PortAuthorizer::deauthorize(const portaccess::Mac &mac)
{
    // Closed first: no frame of the leaving client slips through.
    std::string err;
    authorized_.erase(mac);
    if (mode_ == Mode::kMultiHost && authorized_.empty()) {
        // Whatever the open port learned must not outlive it.
        err = port_.set_locked(true);
        if (err.empty())
            err = port_.forget_all();
    }
    const std::string removed = port_.remove_client(mac);
    note("unauthorized", mac);
    return err.empty() ? removed : err;
}

std::string PortAuthorizer::close_port()
{
    std::string err = port_.set_locked(true);
    if (err.empty())
        err = port_.forget_all();
    for (const portaccess::Mac &m : authorized_)
        note("unauthorized", m);
    authorized_.clear();
    return err;
}

} // namespace portauth
