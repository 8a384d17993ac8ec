// Port access control in the kernel bridge, through rtnetlink: the locked
// port flag (only EAPOL and frames from static entries pass) and the
// static forwarding entries of authorized clients.
#ifndef PORTACCESS_BRIDGE_PORT_H
#define PORTACCESS_BRIDGE_PORT_H

#include <array>
#include <optional>
#include <string>
#include <vector>

struct nl_sock;

namespace portaccess {

using Mac = std::array<unsigned char, 6>;
std::string mac_text(const Mac &mac);

class BridgePort {
public:
    BridgePort() = default;
    ~BridgePort();
    BridgePort(const BridgePort &) = delete;
    BridgePort &operator=(const BridgePort &) = delete;

    // Opens a route socket for ifname. Empty: done; else one line.
    std::string open(const std::string &ifname);
    int ifindex() const { return ifindex_; }
    const std::string &ifname() const { return ifname_; }
    unsigned long requests() const { return requests_; }

    // Sets or clears the bridge port's locked flag (IFLA_BRPORT_LOCKED,
    // which libnl does not wrap), with learning off while locked. Empty:
    // done; else one line.
    std::string set_locked(bool locked);
    // The flag as the kernel reports it; nullopt when the port is in no
    // bridge, the kernel has no such flag or does not report it.
    std::optional<bool> locked();
    // MAC authentication bypass: while on, set_locked(true) also sets the
    // kernel's mab flag with learning on, so an unknown source becomes a
    // locked entry (announced over netlink, forwarding nothing).
    void set_mab(bool on);
    // The locked entries on this port: sources waiting for MAC bypass.
    std::optional<std::vector<Mac>> locked_entries();
    // The port's bridge learns nothing from link-local frames (EAPOL):
    // with learning on for MAC bypass, an EAPOL frame would otherwise make
    // an unlocked entry that opens the port to its sender.
    std::string set_no_link_local_learning();
    // Takes the port out of its bridge: nothing is forwarded to or from it.
    std::string detach();

    // A static entry: the bridge forwards to and from mac on this port.
    std::string add_client(const Mac &mac);
    std::string remove_client(const Mac &mac);
    // The static entries on this port (the authorized clients).
    std::vector<Mac> clients();
    // Every entry the bridge forwards on this port (static or learned),
    // but the port's own address: who gets through as the kernel sees it.
    std::vector<Mac> forwarding();
    // Removes every entry the bridge holds for this port but its own
    // address: authorized clients and addresses learned while the port was
    // open, which a locked port would otherwise still let through.
    std::string forget_all();
    // Every entry on this port but its own address (static_only: the
    // static ones); nullopt when the table cannot be read, so that a
    // failed read is never taken for an empty table.
    std::optional<std::vector<Mac>> read_entries(bool static_only);
    // One dump of the port's entries: the locked ones only, or the others.
    std::optional<std::vector<Mac>> dump_entries(bool static_only, bool locked);

private:
    std::string fdb_request(const Mac &mac, bool add);
    std::vector<Mac> entries(bool static_only);
    int master_index();
    nl_sock *sock_ = nullptr;
    bool mab_ = false;
    int ifindex_ = 0;
    std::string ifname_;
    unsigned long requests_ = 0;
};

// How a close reads the lock back: the kernel's answer (BridgePort::locked),
// unless a test puts a kernel of its own here, one that acknowledges the
// request and does not hold the flag. null: the kernel's.
using LockReadback = std::optional<bool> (*)(BridgePort &port);
void set_lock_readback(LockReadback read);

// Closes an 802.1X port: locked with learning off, the lock read back
// from the kernel, every entry of the port removed. When the kernel does
// not hold the lock (or cannot tell), the port is taken out of its bridge
// so that it forwards nothing, and the answer is an error that names the
// port. Empty: the port is locked. requests (when given) counts the
// netlink requests sent.
std::string close_port(const std::string &ifname, unsigned long *requests);

} // namespace portaccess

#endif
