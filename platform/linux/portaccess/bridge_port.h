// Port access control in the kernel bridge, through rtnetlink: the locked
// port flag (only EAPOL and frames from static entries pass) and the
// static forwarding entries of authorized clients.
#ifndef PORTACCESS_BRIDGE_PORT_H
#define PORTACCESS_BRIDGE_PORT_H

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

struct nl_msg;
struct nl_sock;

namespace kvdlinux::portaccess {

using Mac = std::array<unsigned char, 6>;
std::string mac_text(const Mac &mac);

// A bridge port's flags as the kernel reports them; a flag the kernel
// does not report is nullopt (never taken for "off").
struct PortFlags {
    int bridge = 0; // the bridge's ifindex; 0: in no bridge
    std::optional<bool> locked;
    std::optional<bool> learning;
    std::optional<bool> mab;
};

// One forwarding entry of a bridge, as the kernel reports it.
struct FdbEntry {
    Mac mac{};
    int ifindex = 0;
    bool is_static = false; // NUD_NOARP: added, not learned
    bool sticky = false;    // NTF_STICKY: never moves to another port
    bool locked = false;    // NTF_EXT_LOCKED: learned by MAC bypass, forwards nothing
};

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
    // The three flags as given, whatever set_mab says.
    std::string set_flags(bool locked, bool learning, bool mab);
    // The port's bridge and flags; nullopt when the kernel cannot be asked.
    std::optional<PortFlags> flags();
    // The bridge's no_linklocal_learn option; nullopt when the port is in
    // no bridge or the kernel does not tell.
    std::optional<bool> no_link_local_learning();
    // Every entry of the port's bridge (on every port of it, but local
    // addresses); nullopt when the table cannot be read.
    std::optional<std::vector<FdbEntry>> bridge_entries();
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
    // The port's bridge learns at most limit addresses on all its ports
    // (IFLA_BR_FDB_MAX_LEARNED); an error where the kernel refuses it.
    std::string set_bridge_learn_limit(unsigned limit);
    // The bridge's bound as the kernel reports it; nullopt when it reports
    // none (a kernel without the bound) or the port is in no bridge.
    std::optional<unsigned> bridge_learn_limit();
    // Takes the port out of its bridge: nothing is forwarded to or from it.
    std::string detach();
    // The ifindex of the port's master (0: none); nullopt when unreadable.
    std::optional<int> master();

    // A static, sticky entry: the bridge forwards to and from mac on this
    // port, and a frame from mac on another port does not move it there.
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
    // One request to the port's bridge whose IFLA_INFO_DATA put() fills.
    std::string set_bridge_data(const std::string &what, const std::function<bool(nl_msg *)> &put);
    std::string fdb_request(const Mac &mac, bool add);
    bool dump_neighbours(int (*on_entry)(nl_msg *, void *), void *arg);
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
// so that it forwards nothing, and the answer is a kPortNotLocked error
// that names the port. requests (when given) counts the netlink requests
// sent.
Error close_port(const std::string &ifname, unsigned long *requests);

// Whether the kernel has ifname in a bridge; nullopt when it cannot be
// read (which a caller that closes ports takes for "in a bridge").
std::optional<bool> port_in_bridge(const std::string &ifname);

} // namespace kvdlinux::portaccess

#endif
