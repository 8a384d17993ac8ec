/*
 * Reads the VLAN an authorizer recorded for a port from two state files and turns it into the
 * port's VLAN table; a guest assignment drops the configured type and members.
 */
#include "vlan_assignment.h"

#include "hostapd_conf.h"
#include "private_file.h"

#include <sstream>

namespace kvdlinux {

std::optional<VlanAssignment> vlan_assignment(const std::string &state_dir, const std::string &ifname)
{
    std::string policy;
    std::string text;
    if (!kvdlinux::read_small_file(portaccess::portauth_vlan_policy_path(state_dir, ifname), policy) ||
        !kvdlinux::read_small_file(portaccess::portauth_vlan_assigned_path(state_dir, ifname), text))
        return std::nullopt;
    std::istringstream in(text);
    std::string kind;
    VlanAssignment a;
    // The assigned file must hold a word and a number, like "dynamic 100"; another word, no number
    // or a vid outside kVlanMin..kVlanMax gives nullopt.
    if (!(in >> kind >> a.vid) || (kind != "guest" && kind != "dynamic") || a.vid < kVlanMin ||
        a.vid > kVlanMax)
        return std::nullopt;
    a.guest = kind == "guest";
    return a;
}

VlanTable assigned_vlans(const VlanAssignment &a, int type, const std::vector<VlanRange> &members)
{
    return a.guest ? wanted_vlans(0, a.vid, {}) : wanted_vlans(type, a.vid, members);
}

} // namespace kvdlinux
