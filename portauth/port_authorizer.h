// What the helper does with hostapd's events: an authorized client's MAC
// becomes a static entry on the locked bridge port, and goes when the
// client logs off, fails re-authentication or its session ends. In
// multi-host mode the first authorized client opens the whole port and
// the last one to leave closes it again.
#ifndef PORTAUTH_PORT_AUTHORIZER_H
#define PORTAUTH_PORT_AUTHORIZER_H

#include "bridge_port.h"

#include <cstdio>
#include <set>
#include <string>

namespace portauth {

enum class Mode { kPerClient, kMultiHost };

class PortAuthorizer {
public:
    PortAuthorizer(portaccess::BridgePort &port, Mode mode, std::FILE *log) : port_(port), mode_(mode), log_(log)
    {}

    // One event line of hostapd ("AP-STA-CONNECTED 02:...", level prefix
    // removed); other events are ignored. Empty: done; else one line.
    std::string on_event(const std::string &event);
    std::string authorize(const portaccess::Mac &mac);
    std::string deauthorize(const portaccess::Mac &mac);
    // Removes every client and closes the port: hostapd is gone.
    std::string close_port();
    std::size_t clients() const { return authorized_.size(); }

private:
    void note(const char *what, const portaccess::Mac &mac);
    portaccess::BridgePort &port_;
    Mode mode_;
    std::FILE *log_;
    std::set<portaccess::Mac> authorized_;
};

} // namespace portauth

#endif
