// Dynamic and guest VLANs of one authenticator port, where the kernel
// filters VLANs. The backend writes the port's policy (its configured
// untagged VLAN and tagged members, whether RADIUS may assign a VLAN, the
// guest VLAN); the authorizer moves the port's untagged VLAN (PVID) to
// what its clients were assigned, or to the guest VLAN, and back. What it
// applied is written beside the policy, so that the backend takes it for
// the port's VLANs rather than for drift.
#ifndef PORTAUTH_VLAN_ASSIGN_H
#define PORTAUTH_VLAN_ASSIGN_H

#include "bridge_port.h"
#include "vlan_members.h"
#include "vlan_table.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct nl_sock;

namespace portauth {

struct VlanPolicy {
    int untagged = 0;                        // the configured untagged VLAN (0: none)
    std::vector<kvdlinux::VlanRange> tagged; // the configured tagged members (trunk)
    bool dynamic = false;                    // RADIUS may assign the untagged VLAN
    int guest = 0;                           // guest VLAN, 0: none
};

// The policy file ("untagged=U tagged=LIST|- dynamic=0|1 guest=G"); nullopt
// when it is absent or unreadable: the port's VLANs are then left alone.
std::optional<VlanPolicy> read_vlan_policy(const std::string &path);

// Where the port's untagged traffic goes: vid (guest: the guest VLAN alone).
struct VlanChoice {
    int vid = 0;
    bool guest = false;
    std::set<kvdlinux::portaccess::Mac> refused; // authorized clients whose VLAN differs from the port's
    bool operator==(const VlanChoice &) const = default;
};

// authorized: each authorized client with the VLAN its server assigned (0:
// none). A port has one untagged VLAN: it follows the client already
// holding it (current), else the first; a client assigned another one is
// refused. Nobody authorized: the guest VLAN when guest_due, else the
// configured one.
VlanChoice choose_vlan(const VlanPolicy &p, const std::map<kvdlinux::portaccess::Mac, int> &authorized,
                       int current, bool guest_due);

// The port's VLAN table for a choice: the configured tuple with vid as
// its untagged VLAN; in the guest VLAN that VLAN alone (no tagged member
// stays reachable from an unauthenticated port).
kvdlinux::VlanTable vlans_for(const VlanPolicy &p, const VlanChoice &c);

// The assignment file the backend reads ("dynamic VID" or "guest VID");
// absent while the port is in its configured VLAN.
std::string write_assignment(const std::string &path, const VlanPolicy &p, const VlanChoice &c);

// The port's VLANs in the kernel, through rtnetlink.
class PortVlans {
public:
    PortVlans() = default;
    ~PortVlans();
    PortVlans(const PortVlans &) = delete;
    PortVlans &operator=(const PortVlans &) = delete;

    std::string open(const std::string &ifname, int ifindex);
    std::optional<kvdlinux::VlanTable> read();
    // Sends what differs: the new VLANs first, then the removals, so the
    // port never holds neither. Empty: the kernel holds want.
    std::string bring_to(const kvdlinux::VlanTable &want);

private:
    nl_sock *sock_ = nullptr;
    std::string ifname_;
    int ifindex_ = 0;
};

} // namespace portauth

#endif
