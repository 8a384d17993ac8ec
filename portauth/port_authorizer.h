// The bridge side of one authenticator port: an authorized client's MAC
// becomes a static entry on the locked bridge port. In multi-host mode the
// first authorized client opens the whole port and the last one to leave
// closes it again. Whatever fails while closing is retried and, if it
// still fails, the whole port is closed: never left open.
#ifndef PORTAUTH_PORT_AUTHORIZER_H
#define PORTAUTH_PORT_AUTHORIZER_H

#include "bridge_table.h"

#include <cstdio>
#include <set>
#include <string>

namespace portauth {

enum class Mode { kPerClient, kMultiHost };

class PortAuthorizer {
public:
    PortAuthorizer(BridgeTable &port, Mode mode, std::FILE *log) : port_(port), mode_(mode), log_(log) {}

    // Brings the bridge to exactly these authorized clients: entries added
    // and removed, the port locked or (multi-host, with clients) open.
    // Empty: done; else one line, and the port was closed as a whole.
    std::string reconcile(const std::set<portaccess::Mac> &wanted);
    std::string authorize(const portaccess::Mac &mac);
    std::string deauthorize(const portaccess::Mac &mac);
    // Locks the port and removes every entry it holds.
    std::string close_port();
    const std::set<portaccess::Mac> &authorized() const { return authorized_; }
    // Changes the last reconcile had to make: what events should have told.
    unsigned corrections() const { return corrections_; }

private:
    std::string reconcile_per_client(const std::set<portaccess::Mac> &wanted);
    std::string reconcile_multi_host(const std::set<portaccess::Mac> &wanted);
    std::string ensure_locked(bool locked);
    std::string remove_entry(const portaccess::Mac &mac);
    void record(const std::set<portaccess::Mac> &now);
    void note(const char *what, const portaccess::Mac &mac);
    BridgeTable &port_;
    Mode mode_;
    std::FILE *log_;
    std::set<portaccess::Mac> authorized_;
    unsigned corrections_ = 0;
};

} // namespace portauth

#endif
