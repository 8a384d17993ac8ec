/*
 * Turns the backend's policy file into a VlanPolicy, picks the port's single untagged VLAN from
 * what its authorized clients were assigned, builds the VLAN table for that choice and writes the
 * assignment file the backend reads. PortVlans holds a libnl route socket for the port: read dumps
 * the kernel's bridge VLANs and keeps the entries of this ifindex, and bring_to reads them afresh,
 * then sends only the requests that turn that table into the wanted one. The usual order is
 * read_vlan_policy, choose_vlan, vlans_for, then bring_to and write_assignment.
 */
#include "vlan_assign.h"

#include "private_file.h"

#include <algorithm>
#include <cerrno>
#include <linux/if_bridge.h>
#include <linux/rtnetlink.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sstream>
#include <unistd.h>

#include "vlan_requests.h"

namespace portauth {

namespace {

std::optional<int> vid_value(const std::string &text, bool zero_ok)
{
    // At most four digits, no sign and no spaces, so stoi cannot throw or overflow; "0100" gives
    // 100.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int v = std::stoi(text);
    // 0 passes only when zero_ok (meaning none); any other value must lie within the kernel VLAN
    // range.
    if ((v == 0 && zero_ok) || (v >= kvdlinux::kVlanMin && v <= kvdlinux::kVlanMax))
        return v;
    return std::nullopt;
}

int client_vlan(const VlanPolicy &p, int assigned)
{
    // With untagged 10 and dynamic on, a client assigned 20 goes to 20 and one assigned 0 to 10;
    // with dynamic off both go to 10.
    return p.dynamic && assigned > 0 ? assigned : p.untagged;
}

struct DumpQuery {
    int ifindex;
    // Tells a port missing from the dump apart from a port that has no VLANs.
    bool found = false;
    kvdlinux::VlanTable vlans;
};

int on_link(nl_msg *msg, void *arg)
{
    auto *q = static_cast<DumpQuery *>(arg);
    nlmsghdr *hdr = nlmsg_hdr(msg);
    if (hdr->nlmsg_type != RTM_NEWLINK || !nlmsg_valid_hdr(hdr, sizeof(ifinfomsg)))
        return NL_OK;
    const auto *ifi = static_cast<const ifinfomsg *>(nlmsg_data(hdr));
    if (ifi->ifi_index != q->ifindex)
        return NL_OK;
    nlattr *tb[IFLA_MAX + 1] = {};
    if (nlmsg_parse(hdr, sizeof(ifinfomsg), tb, IFLA_MAX, nullptr) < 0)
        return NL_OK;
    // The port was found even if it reports no VLAN attributes; read then returns an empty table.
    q->found = true;
    if (tb[IFLA_AF_SPEC] == nullptr)
        return NL_OK;
    // Shared by all VLAN entries of this link and passed to add_entry by pointer, so state can
    // carry from one entry to the next.
    int range_begin = 0;
    nlattr *a = nullptr;
    int rem = 0;
    nla_for_each_nested(a, tb[IFLA_AF_SPEC], rem)
    {
        if (nla_type(a) != IFLA_BRIDGE_VLAN_INFO || nla_len(a) < static_cast<int>(sizeof(bridge_vlan_info)))
            continue;
        const auto *info = static_cast<const bridge_vlan_info *>(nla_data(a));
        q->vlans.add_entry(info->flags, info->vid, &range_begin);
    }
    return NL_OK;
}

} // namespace

namespace {

// One key=value of a policy into p; false: not a policy's word.
bool take_policy_word(const std::string &key, const std::string &value, VlanPolicy &p)
{
    if (key == "untagged" || key == "guest") {
        const auto v = vid_value(value, true);
        if (!v)
            return false;
        (key == "untagged" ? p.untagged : p.guest) = *v;
        return true;
    }
    if (key == "tagged") {
        // "-" leaves tagged empty but still counts as one of the four words.
        if (value == "-")
            return true;
        auto members = kvdlinux::parse_members(value);
        if (!members)
            return false;
        p.tagged = std::move(*members);
        return true;
    }
    if (key == "dynamic" && (value == "0" || value == "1")) {
        p.dynamic = value == "1";
        return true;
    }
    return false;
}

} // namespace

std::optional<VlanPolicy> read_vlan_policy(const std::string &path)
{
    std::string text;
    if (!kvdlinux::read_small_file(path, text))
        return std::nullopt;
    VlanPolicy p;
    std::istringstream in(text);
    std::string word;
    int seen = 0;
    // Words are split at whitespace; any word without '=' or with an unknown key or bad value
    // rejects the whole file.
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos || !take_policy_word(word.substr(0, eq), word.substr(eq + 1), p))
            return std::nullopt;
        ++seen;
    }
    // A policy that does not say all four is not trusted with the port.
    if (seen != 4)
        return std::nullopt;
    // A guest VLAN the port carries anyway (its own, a tagged member, or
    // VLAN 1) would open the port into it: no guest VLAN then, and the rest
    // of the policy (RADIUS-assigned VLANs) still holds.
    const bool tagged = std::any_of(p.tagged.begin(), p.tagged.end(), [&](const kvdlinux::VlanRange &r) {
        return p.guest >= r.first && p.guest <= r.second;
    });
    // For example, untagged=10 tagged=20-30 guest=25 leaves guest 0, while guest=40 is kept.
    if (p.guest == 1 || p.guest == p.untagged || tagged)
        p.guest = 0;
    return p;
}

VlanChoice choose_vlan(const VlanPolicy &p, const std::map<kvdlinux::portaccess::Mac, int> &authorized,
                       int current, bool guest_due)
{
    VlanChoice c;
    // Nobody authorized: guest_due with no guest VLAN falls back to the configured untagged VLAN.
    if (authorized.empty()) {
        c.guest = guest_due && p.guest > 0;
        c.vid = c.guest ? p.guest : p.untagged;
        return c;
    }
    // The map is ordered by MAC, so "first" is the client with the lowest MAC.
    c.vid = client_vlan(p, authorized.begin()->second);
    for (const auto &[mac, vid] : authorized) {
        // Staying on current keeps the client that already holds the port; with current 20,
        // untagged 10, dynamic on and clients A (assigned 0) and B (assigned 20), vid becomes 20
        // and A is refused.
        if (client_vlan(p, vid) == current) {
            c.vid = current;
            break;
        }
    }
    for (const auto &[mac, vid] : authorized) {
        if (client_vlan(p, vid) != c.vid)
            c.refused.insert(mac);
    }
    return c;
}

kvdlinux::VlanTable vlans_for(const VlanPolicy &p, const VlanChoice &c)
{
    // No tagged members are passed, so in the guest VLAN nothing else reaches the port.
    if (c.guest)
        return kvdlinux::wanted_vlans(0, c.vid, {});
    return kvdlinux::wanted_vlans(p.tagged.empty() ? 0 : 1, c.vid, p.tagged);
}

std::string write_assignment(const std::string &path, const VlanPolicy &p, const VlanChoice &c)
{
    // The configured VLAN is recorded by having no file; a file already missing counts as done.
    if (!c.guest && c.vid == p.untagged) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return path + ": cannot be removed";
        return {};
    }
    // For example, a dynamic choice of VLAN 20 writes "dynamic 20" and a newline.
    return kvdlinux::write_private_file(path,
                                        (c.guest ? "guest " : "dynamic ") + std::to_string(c.vid) + "\n");
}

PortVlans::~PortVlans()
{
    if (sock_ != nullptr)
        nl_socket_free(sock_);
}

std::string PortVlans::open(const std::string &ifname, int ifindex)
{
    ifname_ = ifname;
    ifindex_ = ifindex;
    // ifname_ and ifindex_ are set before the socket, so error texts from read and bring_to can
    // name the port.
    sock_ = nl_socket_alloc();
    if (sock_ == nullptr || nl_connect(sock_, NETLINK_ROUTE) < 0)
        return ifname + ": cannot open a route socket for its VLANs";
    return {};
}

std::optional<kvdlinux::VlanTable> PortVlans::read()
{
    if (sock_ == nullptr)
        return std::nullopt;
    kvdlinux::NetlinkBytes request = kvdlinux::bridge_vlan_dump_request();
    // The request bytes are wrapped into a libnl message, which is freed once sent, whether or not
    // sending succeeded.
    nl_msg *msg = nlmsg_convert(reinterpret_cast<nlmsghdr *>(request.data()));
    if (msg == nullptr)
        return std::nullopt;
    const int sent = nl_send_auto(sock_, msg);
    nlmsg_free(msg);
    if (sent < 0)
        return std::nullopt;
    DumpQuery q{ifindex_, false, {}};
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (cb == nullptr)
        return std::nullopt;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, on_link, &q);
    // Every message of the dump passes through on_link, which keeps only this port's entries in q.
    const int err = nl_recvmsgs(sock_, cb);
    nl_cb_put(cb);
    if (err < 0 || !q.found)
        return std::nullopt;
    return q.vlans;
}

std::string PortVlans::bring_to(const kvdlinux::VlanTable &want)
{
    // Read afresh each time, so only the differences from the kernel's current table are sent.
    const auto have = read();
    if (!have)
        return ifname_ + ": cannot read the port's VLANs";
    for (kvdlinux::NetlinkBytes &bytes : kvdlinux::vlan_change_requests(ifindex_, false, *have, want)) {
        nl_msg *msg = nlmsg_convert(reinterpret_cast<nlmsghdr *>(bytes.data()));
        if (msg == nullptr)
            return ifname_ + ": netlink: out of memory";
        // Each request waits for the kernel's reply; the first refusal stops, and changes already
        // sent stay applied.
        if (const int err = nl_send_sync(sock_, msg); err < 0)
            return ifname_ + ": VLAN change refused: " + nl_geterror(err);
    }
    return {};
}

} // namespace portauth
