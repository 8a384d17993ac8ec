/*
 * Brings the kernel's tunnel interfaces in line with the parsed HOST.json entries.
 * read_tunnel_data turns link data back into TunnelSpec so tunnel_is can compare it field by field
 * with an entry. tunnel_mtus asks the route to each remote and derives each tunnel's MTU from the
 * underlay. tunnel_actions combines these with the state record into an ordered list of
 * TunnelAction, and run_tunnel_action carries one out through Kernel. tunnel_create_request builds
 * the netlink create message, and the record helpers read, write and drop the list of tunnel
 * names, which remove_tunnels uses at down.
 */
#include "tunnels.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/if_tunnel.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <sstream>

#include <netlink/addr.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/link/ipgre.h>
#include <netlink/route/link/vxlan.h>
#include <netlink/socket.h>

#include "host_config.h"
#include "kernel.h"
#include "private_file.h"

namespace kvdlinux {

namespace {

std::string ipv4_text(const nlattr *a)
{
    if (a == nullptr || nla_len(a) < 4)
        return {};
    in_addr addr{};
    addr.s_addr = nla_get_u32(const_cast<nlattr *>(a));
    if (addr.s_addr == 0)
        return {};
    char buf[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &addr, buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// An IPv6 group or local makes the link no TunnelSpec, since TunnelSpec holds only IPv4 text.
// Absent attributes keep the TunnelSpec defaults: vni 0, port 4789, ttl 0.
std::optional<TunnelSpec> read_vxlan(nlattr *data)
{
    nlattr *tb[IFLA_VXLAN_MAX + 1] = {};
    if (nla_parse_nested(tb, IFLA_VXLAN_MAX, data, nullptr) != 0)
        return std::nullopt;
    if (tb[IFLA_VXLAN_GROUP6] != nullptr || tb[IFLA_VXLAN_LOCAL6] != nullptr)
        return std::nullopt;
    TunnelSpec s;
    s.type = TunnelType::kVxlan;
    if (tb[IFLA_VXLAN_ID] != nullptr)
        s.vni = nla_get_u32(tb[IFLA_VXLAN_ID]);
    s.remote = ipv4_text(tb[IFLA_VXLAN_GROUP]);
    s.local = ipv4_text(tb[IFLA_VXLAN_LOCAL]);
    // The port attribute is in network order; the bytes 0x12 0xb5 become 4789 after ntohs.
    if (tb[IFLA_VXLAN_PORT] != nullptr && nla_len(tb[IFLA_VXLAN_PORT]) >= 2)
        s.port = ntohs(nla_get_u16(tb[IFLA_VXLAN_PORT]));
    if (tb[IFLA_VXLAN_TTL] != nullptr && nla_len(tb[IFLA_VXLAN_TTL]) >= 1)
        s.ttl = nla_get_u8(tb[IFLA_VXLAN_TTL]);
    return s;
}

std::optional<TunnelSpec> read_gretap(nlattr *data)
{
    nlattr *tb[IFLA_GRE_MAX + 1] = {};
    if (nla_parse_nested(tb, IFLA_GRE_MAX, data, nullptr) != 0)
        return std::nullopt;
    TunnelSpec s;
    s.type = TunnelType::kGretap;
    // GRETAP has no port; the 0 here is what as_reported gives a parsed entry, so the two compare
    // equal.
    s.port = 0;
    s.remote = ipv4_text(tb[IFLA_GRE_REMOTE]);
    s.local = ipv4_text(tb[IFLA_GRE_LOCAL]);
    auto flags = [&](int attr) {
        return tb[attr] != nullptr && nla_len(tb[attr]) >= 2 ? nla_get_u16(tb[attr]) : std::uint16_t{0};
    };
    // Keys come back in network order, and ntohl turns them into the numbers HOST.json spells.
    auto key = [&](int attr) {
        return tb[attr] != nullptr && nla_len(tb[attr]) >= 4 ? ntohl(nla_get_u32(tb[attr])) : 0U;
    };
    // GRE_KEY is in network order, as the kernel reports the flags.
    const bool in_key = (flags(IFLA_GRE_IFLAGS) & GRE_KEY) != 0;
    const bool out_key = (flags(IFLA_GRE_OFLAGS) & GRE_KEY) != 0;
    if (in_key != out_key || key(IFLA_GRE_IKEY) != key(IFLA_GRE_OKEY))
        return std::nullopt; // keys no HOST.json entry spells
    // Only a key that is on in both directions with one value reaches here, which is the one form
    // HOST.json can express and set_gretap creates.
    if (in_key)
        s.key = key(IFLA_GRE_IKEY);
    return s;
}

// nullptr when HOST.json gives the number no bridge name, when no link of that name exists, or
// when that link is not a bridge; tunnel_actions then plans nothing for the entry.
const Link *bridge_of(const HostConfig &cfg, const Kernel &kernel, int number)
{
    const std::string *name = cfg.bridge_name(number);
    if (name == nullptr)
        return nullptr;
    const Link *br = kernel.find(*name);
    return br != nullptr && br->kind == "bridge" ? br : nullptr;
}

// The tunnel link is one of ours in form: a VXLAN or GRETAP interface.
bool is_tunnel_kind(const Link &link) { return link.kind == "vxlan" || link.kind == "gretap"; }

// The actions for one entry whose bridge exists.
void entry_actions(int number, const TunnelSpec &want, const Link &br, const Kernel &kernel,
                   const std::map<int, TunnelMtu> &mtus, std::vector<TunnelAction> *out)
{
    // Bridge MTU example: a VXLAN underlay of 1450 gives mtu 1400, so a 1500 bridge is lowered to
    // 1400. Once the underlay carries 1550, mtu is 1500 and the 1400 bridge goes back to 1500. A
    // 9000 bridge with mtu 1500 is left alone. kSetBridgeMtu puts the bridge's name in `name`
    // because run_tunnel_action looks up the link by name.
    const std::string name = tunnel_name(number);
    const auto m = mtus.find(number);
    // Without a TunnelMtu for the number, for example when no routing socket could be opened, the
    // tunnel gets the full 1500.
    const int mtu = m != mtus.end() ? m->second.mtu : kClientMtu;
    const Link *have = kernel.find(name);
    // A link with the tunnel's name but another kind or other parameters is removed and made
    // again, since creation is the only way the plan changes parameters. The removal comes first
    // so the name is free for the exclusive create.
    const bool same = have != nullptr && tunnel_is(*have, want);
    if (have != nullptr && !same)
        out->push_back({TunnelAction::Op::kRemove, name, {}, {}, 0});
    if (!same) {
        out->push_back({TunnelAction::Op::kCreate, name, br.name, want, mtu});
    } else {
        // On a matching tunnel, repairs come in this order: MTU, bridge membership, then up.
        if (have->mtu != mtu)
            out->push_back({TunnelAction::Op::kSetMtu, name, {}, {}, mtu});
        if (have->master != br.index)
            out->push_back({TunnelAction::Op::kAttach, name, br.name, {}, 0});
        if (!have->up())
            out->push_back({TunnelAction::Op::kSetUp, name, {}, {}, 0});
    }
    // The bridge forwards no frame larger than its narrowest port: its own
    // MTU says so to the host's traffic, and is put back once the underlay
    // carries full frames.
    if (br.mtu != mtu && (mtu < kClientMtu || br.mtu < kClientMtu))
        out->push_back({TunnelAction::Op::kSetBridgeMtu, br.name, br.name, {}, mtu});
}

// Runs for each valid reply message. It writes the route's output interface and MTU metric into
// route_to's pair and leaves either at 0 when the reply lacks it. Returning NL_OK lets libnl go on
// with the rest of the reply.
int on_route(nl_msg *msg, void *arg)
{
    auto *out = static_cast<std::pair<int, int> *>(arg); // oif, route MTU
    nlmsghdr *hdr = nlmsg_hdr(msg);
    if (hdr->nlmsg_type != RTM_NEWROUTE || !nlmsg_valid_hdr(hdr, sizeof(rtmsg)))
        return NL_OK;
    nlattr *tb[RTA_MAX + 1] = {};
    if (nlmsg_parse(hdr, sizeof(rtmsg), tb, RTA_MAX, nullptr) < 0)
        return NL_OK;
    if (tb[RTA_OIF] != nullptr && nla_len(tb[RTA_OIF]) >= 4)
        out->first = static_cast<int>(nla_get_u32(tb[RTA_OIF]));
    // The MTU is a metric nested in RTA_METRICS and is present only when the route sets one, as
    // `ip route ... mtu 1400` does.
    if (tb[RTA_METRICS] != nullptr) {
        nlattr *mx[RTAX_MAX + 1] = {};
        if (nla_parse_nested(mx, RTAX_MAX, tb[RTA_METRICS], nullptr) == 0 && mx[RTAX_MTU] != nullptr &&
            nla_len(mx[RTAX_MTU]) >= 4)
            out->second = static_cast<int>(nla_get_u32(mx[RTAX_MTU]));
    }
    return NL_OK;
}

// The interface and MTU of the route toward remote; {0, 0} when there is
// none.
std::pair<int, int> route_to(nl_sock *sock, const std::string &remote)
{
    // Stays {0, 0} on a bad address, a failed allocation, or no reply data.
    std::pair<int, int> found{0, 0};
    in_addr dst{};
    if (inet_pton(AF_INET, remote.c_str(), &dst) != 1)
        return found;
    nl_msg *msg = nlmsg_alloc_simple(RTM_GETROUTE, NLM_F_REQUEST);
    if (msg == nullptr)
        return found;
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    // A /32 destination asks for the route the kernel would use toward that one host, as `ip route
    // get` does.
    rt.rtm_dst_len = 32;
    if (nlmsg_append(msg, &rt, sizeof rt, NLMSG_ALIGNTO) < 0 || nla_put(msg, RTA_DST, 4, &dst) < 0) {
        nlmsg_free(msg);
        return found;
    }
    // The callback writes into this call's `found`. It is installed again on every call because
    // tunnel_mtus shares one socket across all remotes.
    nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, on_route, &found);
    const int sent = nl_send_auto(sock, msg);
    nlmsg_free(msg);
    // No route: the kernel answers with an error, which ends the wait.
    if (sent < 0 || nl_recvmsgs_default(sock) < 0)
        return {0, 0};
    // The reply, then the ACK libnl asked for.
    (void)nl_wait_for_ack(sock);
    return found;
}

} // namespace

// Parsed GRETAP entries keep TunnelSpec's default port 4789 while read_gretap reports 0. Without
// this, a correct GRETAP tunnel would never compare equal and would be recreated on every run.
TunnelSpec as_reported(TunnelSpec settings)
{
    if (settings.type == TunnelType::kGretap)
        settings.port = 0;
    return settings;
}

bool tunnel_is(const Link &link, const TunnelSpec &settings)
{
    // The link must be a tunnel kind and carry parsed tunnel data. Then every field counts, local
    // and ttl included, so an entry without ttl matches only a link whose data reads back ttl 0.
    return is_tunnel_kind(link) && link.tunnel && *link.tunnel == as_reported(settings);
}

std::optional<TunnelSpec> read_tunnel_data(const std::string &kind, nlattr *data)
{
    if (kind == "vxlan")
        return read_vxlan(data);
    if (kind == "gretap")
        return read_gretap(data);
    return std::nullopt;
}

namespace {

// Steps run in order and stop at the first nonzero rc, and both addresses are released on every
// path. A failed nl_addr_build becomes -NLE_NOMEM only where that address is needed, so a null
// source with no local set is no error. A ttl of 0 sets nothing and leaves the kernel's default.
int set_vxlan(rtnl_link *link, const TunnelSpec &settings, const in_addr &remote, const in_addr &local)
{
    nl_addr *group = nl_addr_build(AF_INET, &remote, sizeof remote);
    nl_addr *source = settings.local.empty() ? nullptr : nl_addr_build(AF_INET, &local, sizeof local);
    int rc = rtnl_link_vxlan_set_id(link, settings.vni);
    if (rc == 0)
        rc = group != nullptr ? rtnl_link_vxlan_set_group(link, group) : -NLE_NOMEM;
    if (rc == 0 && !settings.local.empty())
        rc = source != nullptr ? rtnl_link_vxlan_set_local(link, source) : -NLE_NOMEM;
    if (rc == 0)
        rc = rtnl_link_vxlan_set_port(link, static_cast<std::uint32_t>(settings.port));
    if (rc == 0 && settings.ttl > 0)
        rc = rtnl_link_vxlan_set_ttl(link, static_cast<std::uint8_t>(settings.ttl));
    if (group != nullptr)
        nl_addr_put(group);
    if (source != nullptr)
        nl_addr_put(source);
    return rc;
}

int set_gretap(rtnl_link *link, const TunnelSpec &settings, const in_addr &remote, const in_addr &local)
{
    // s_addr goes in as is, the same network-order form read_gretap reads back through ipv4_text.
    int rc = rtnl_link_ipgre_set_remote(link, remote.s_addr);
    if (rc == 0 && !settings.local.empty())
        rc = rtnl_link_ipgre_set_local(link, local.s_addr);
    // Without a key nothing more is set, so the tunnel has no GRE_KEY flags and reads back with no
    // key.
    if (rc != 0 || !settings.key)
        return rc;
    // Keys and flags travel in network order.
    rc = rtnl_link_ipgre_set_ikey(link, htonl(*settings.key));
    if (rc == 0)
        rc = rtnl_link_ipgre_set_okey(link, htonl(*settings.key));
    // Both directions get the key and GRE_KEY, the symmetric form read_gretap needs before it
    // reports any key.
    if (rc == 0)
        rc = rtnl_link_ipgre_set_iflags(link, GRE_KEY);
    if (rc == 0)
        rc = rtnl_link_ipgre_set_oflags(link, GRE_KEY);
    return rc;
}

} // namespace

// Returns kBadArgument before any allocation when remote, or a given local, is not IPv4 text.
int tunnel_create_request(const std::string &name, const TunnelSpec &settings, int mtu, int master_index,
                          nl_msg **msg)
{
    in_addr remote{};
    in_addr local{};
    if (inet_pton(AF_INET, settings.remote.c_str(), &remote) != 1 ||
        (!settings.local.empty() && inet_pton(AF_INET, settings.local.c_str(), &local) != 1))
        return kBadArgument;
    const bool vxlan = settings.type == TunnelType::kVxlan;
    rtnl_link *link = vxlan ? rtnl_link_vxlan_alloc() : rtnl_link_ipgretap_alloc();
    if (link == nullptr)
        return kInternal;
    rtnl_link_set_name(link, name.c_str());
    // Up, MTU and master travel in the same create request, so the tunnel appears already in its
    // bridge without a separate attach.
    rtnl_link_set_flags(link, IFF_UP);
    rtnl_link_set_mtu(link, static_cast<unsigned>(mtu));
    rtnl_link_set_master(link, master_index);
    int rc = vxlan ? set_vxlan(link, settings, remote, local) : set_gretap(link, settings, remote, local);
    if (rc == 0)
        rc = rtnl_link_build_add_request(link, NLM_F_CREATE | NLM_F_EXCL, msg);
    // The link object is released on every path after allocation, success or not.
    rtnl_link_put(link);
    // Negative libnl codes are mapped to a status; 0 becomes kOk.
    return rc < 0 ? netlink_status(rc) : kOk;
}

// Sends one route request per entry over a single socket and counts each in *requests. Returns an
// empty map when there are no tunnels or the socket cannot be opened; entry_actions then falls
// back to 1500.
std::map<int, TunnelMtu> tunnel_mtus(const HostConfig &cfg, const Kernel &kernel, unsigned long *requests)
{
    std::map<int, TunnelMtu> out;
    if (cfg.tunnels.empty())
        return out;
    nl_sock *sock = nl_socket_alloc();
    if (sock == nullptr || nl_connect(sock, NETLINK_ROUTE) < 0) {
        if (sock != nullptr)
            nl_socket_free(sock);
        return out;
    }
    for (const auto &[number, settings] : cfg.tunnels) {
        TunnelMtu m;
        ++*requests;
        const auto [oif, route_mtu] = route_to(sock, settings.remote);
        // The route's interface is looked up in the kernel model. An index the model lacks leaves
        // underlay_mtu at 0, as if there were no route.
        if (const Link *dev = oif > 0 ? kernel.by_index(oif) : nullptr) {
            m.underlay_dev = dev->name;
            // A route MTU metric takes precedence over the device's own MTU.
            m.underlay_mtu = route_mtu > 0 ? route_mtu : dev->mtu;
        }
        if (m.underlay_mtu > 0)
            m.mtu = std::clamp(m.underlay_mtu - tunnel_overhead(settings), 68, kClientMtu);
        out[number] = m;
    }
    nl_socket_free(sock);
    return out;
}

std::string TunnelAction::text() const
{
    switch (op) {
    case Op::kRemove: return "tunnel " + name + " removed";
    case Op::kCreate:
        return "tunnel " + name + " created (" + tunnel_text(settings) + ", MTU " + std::to_string(mtu) +
               ") in " + bridge;
    case Op::kSetMtu: return "tunnel " + name + " MTU set to " + std::to_string(mtu);
    case Op::kAttach: return name + " moved to " + bridge;
    case Op::kSetUp: return "tunnel " + name + " set up";
    case Op::kSetBridgeMtu: return "bridge " + bridge + " MTU set to " + std::to_string(mtu);
    }
    // Reached only for a value outside the enum's cases.
    return name;
}

// The op-specific prefix names the interface and what was tried, and status_text adds the reason.
std::string TunnelAction::failure(int status) const
{
    std::string what;
    switch (op) {
    case Op::kRemove: what = "tunnel " + name + ": cannot remove it"; break;
    case Op::kCreate: what = "tunnel " + name + ": cannot make it (" + tunnel_text(settings) + ")"; break;
    case Op::kSetMtu: what = "tunnel " + name + ": cannot set its MTU to " + std::to_string(mtu); break;
    case Op::kAttach: what = "tunnel " + name + ": cannot put it into " + bridge; break;
    case Op::kSetUp: what = "tunnel " + name + ": cannot set it up"; break;
    case Op::kSetBridgeMtu:
        what = "bridge " + bridge + ": cannot set its MTU to " + std::to_string(mtu);
        break;
    }
    return what + ": " + status_text(status);
}

// A recorded name is removed only when no entry maps to it and the link still exists as VXLAN or
// GRETAP, so a recorded name now used by another kind of interface is left alone. An entry whose
// bridge is missing yields no actions. entry_actions appends each entry's own removal, creation or
// repairs after these.
std::vector<TunnelAction> tunnel_actions(const HostConfig &cfg, const Kernel &kernel,
                                         const std::set<std::string> &recorded,
                                         const std::map<int, TunnelMtu> &mtus, std::optional<int> only)
{
    std::vector<TunnelAction> out;
    // With `only`, removals of other tunnels are skipped entirely.
    if (!only) {
        for (const std::string &name : recorded) {
            const bool wanted = std::ranges::any_of(
                cfg.tunnels, [&](const auto &entry) { return tunnel_name(entry.first) == name; });
            const Link *have = kernel.find(name);
            if (!wanted && have != nullptr && is_tunnel_kind(*have))
                out.push_back({TunnelAction::Op::kRemove, name, {}, {}, 0});
        }
    }
    for (const auto &[number, settings] : cfg.tunnels) {
        if (only && *only != number)
            continue;
        if (const Link *br = bridge_of(cfg, kernel, number))
            entry_actions(number, settings, *br, kernel, mtus, &out);
    }
    return out;
}

bool tunnel_in_place(const HostConfig &cfg, const Kernel &kernel, const std::map<int, TunnelMtu> &mtus,
                     int bridge)
{
    // No entry means nothing to check. An entry whose bridge does not exist yields no actions, so
    // it also counts as in place.
    if (!cfg.tunnels.contains(bridge))
        return true;
    // With `only` set the record is never consulted, so an empty set is passed.
    return tunnel_actions(cfg, kernel, {}, mtus, bridge).empty();
}

int run_tunnel_action(Kernel &kernel, const TunnelAction &a)
{
    // For kSetBridgeMtu, `name` holds the bridge's name, so `link` is the bridge itself.
    const Link *link = kernel.find(a.name);
    const Link *br = a.bridge.empty() ? nullptr : kernel.find(a.bridge);
    switch (a.op) {
    // Removing a link that is already gone counts as done.
    case TunnelAction::Op::kRemove: return link != nullptr ? kernel.delete_link(link->index) : kOk;
    case TunnelAction::Op::kCreate:
        return br != nullptr ? kernel.create_tunnel(a.name, a.settings, a.mtu, br->index) : kNoSuchDevice;
    case TunnelAction::Op::kSetMtu:
    case TunnelAction::Op::kSetBridgeMtu:
        return link != nullptr ? kernel.set_mtu(link->index, a.mtu) : kNoSuchDevice;
    case TunnelAction::Op::kAttach:
        return link != nullptr && br != nullptr ? kernel.set_master(link->index, br->index) : kNoSuchDevice;
    case TunnelAction::Op::kSetUp: return link != nullptr ? kernel.set_up(link->index, true) : kNoSuchDevice;
    }
    return kInternal;
}

// Reads at most 64 KiB. With no directory, or a missing or unreadable file, the record is empty.
// Lines that are not valid interface names are dropped, and the set removes duplicates.
std::set<std::string> read_tunnel_record(int dirfd)
{
    std::set<std::string> names;
    std::string text;
    if (dirfd < 0 || read_file_at(dirfd, kTunnelRecord, 1 << 16, &text) != 0)
        return names;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (valid_ifname(line))
            names.insert(line);
    return names;
}

// An empty set removes the file rather than writing an empty one, and any removal failure is
// ignored. Otherwise the names are written sorted, one per line, as read_tunnel_record expects. A
// write failure becomes a kInternal error carrying the errno and `what`.
Error write_tunnel_record(int dirfd, const std::string &dir, const std::set<std::string> &names)
{
    if (names.empty()) {
        (void)remove_file_at(dirfd, kTunnelRecord);
        return Error();
    }
    std::string text;
    for (const std::string &n : names)
        text += n + "\n";
    std::string what;
    if (const int rc = write_file_at(dirfd, dir, kTunnelRecord, text, &what, Sync::kReplaceOnly); rc != 0)
        return Error::from_errno(kInternal, rc, what);
    return Error();
}

// Targets the union of the record and every tunnel name HOST.json implies, so a configured tunnel
// missing from the record still goes; only VXLAN or GRETAP links are touched. remember and forget
// do nothing here because the record is dropped as a whole at the end. That happens only when
// every removal worked, so after a failure the record stays for the next attempt.
Error remove_tunnels(const HostConfig &cfg, int dirfd, std::vector<std::string> *done)
{
    std::set<std::string> names = read_tunnel_record(dirfd);
    for (const auto &entry : cfg.tunnels)
        names.insert(tunnel_name(entry.first));
    if (names.empty())
        return Error();
    Kernel kernel;
    if (const int rc = kernel.open(); rc != kOk)
        return Error(rc, std::string("cannot read the interfaces: ") + status_text(rc));
    std::vector<TunnelAction> actions;
    for (const std::string &name : names)
        if (const Link *have = kernel.find(name); have != nullptr && is_tunnel_kind(*have))
            actions.push_back({TunnelAction::Op::kRemove, name, {}, {}, 0});
    Error e = run_tunnel_actions(
        kernel, actions, [](const std::string &) { return Error(); },
        [](const std::string &) { return Error(); }, done);
    if (e.ok() && dirfd >= 0)
        (void)remove_file_at(dirfd, kTunnelRecord);
    return e;
}

} // namespace kvdlinux
