// The bridge side of one authenticator port: an authorized client's MAC
// becomes a static, sticky entry on the locked bridge port. In multi-host
// mode the first authorized client opens the whole port and the last one
// to leave closes it again. Every pass believes the kernel alone: the
// port's bridge, flags and entries are read, and a port whose flags are
// not what this authorizer set is closed first, then steered again.
// Whatever fails while closing is retried and, if it still fails, the
// whole port is closed: never left open.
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

    // MAC bypass: the waiting port learns unknown sources as locked
    // entries (locked, learning and mab on), in a bridge that learns
    // nothing from link-local frames.
    void set_mac_bypass(bool on) { mab_ = on; }
    // Brings the bridge to exactly these authorized clients: flags
    // checked, entries added and removed, the port locked or (multi-host,
    // with clients) open. Empty: done; else one line, and the port was
    // closed as a whole.
    std::string reconcile(const std::set<kvdlinux::portaccess::Mac> &wanted);
    std::string authorize(const kvdlinux::portaccess::Mac &mac);
    std::string deauthorize(const kvdlinux::portaccess::Mac &mac);
    // The whole port open (guest VLAN: the port holds that VLAN alone).
    std::string open_all();
    // Locks the port with learning and mab off and removes every entry it
    // holds: nothing passes and nothing is learned.
    std::string close_port();
    const std::set<kvdlinux::portaccess::Mac> &authorized() const { return authorized_; }
    // Clients left out by the last reconcile or authorize because another
    // port of the bridge holds a static entry for their MAC: their session
    // here is to end.
    const std::set<kvdlinux::portaccess::Mac> &held_elsewhere() const { return held_elsewhere_; }
    // Entry changes the last reconcile had to make: what events should
    // have told.
    unsigned corrections() const { return corrections_; }
    // Flags found other than this authorizer left them, since the start.
    unsigned repairs() const { return repairs_; }

private:
    struct Flags {
        bool locked, learning, mab;
    };
    Flags waiting() const { return {true, mab_, mab_}; }
    static bool holds(const kvdlinux::portaccess::PortFlags &f, const Flags &want);
    // Reads the flags; when they are neither waiting nor (open_ok) open,
    // closes the port and sets the waiting ones. is_open: the port is open.
    std::string check_flags(bool open_ok, bool &is_open);
    std::string arm_waiting();
    std::string set_open();
    std::string steer_entries(std::set<kvdlinux::portaccess::Mac> wanted, bool keep_learned);
    std::string remove_entry(const kvdlinux::portaccess::Mac &mac);
    void record(const std::set<kvdlinux::portaccess::Mac> &now);
    void note(const char *what, const kvdlinux::portaccess::Mac &mac);
    BridgeTable &port_;
    Mode mode_;
    std::FILE *log_;
    bool mab_ = false;
    std::set<kvdlinux::portaccess::Mac> authorized_;
    std::set<kvdlinux::portaccess::Mac> held_elsewhere_;
    unsigned corrections_ = 0;
    unsigned repairs_ = 0;
};

} // namespace portauth

#endif
