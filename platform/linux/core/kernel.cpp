/*
 * Keeps an in-memory model of the kernel's network links, filled from rtnetlink through libnl and
 * kept current after each change made here, so reads need no system call. open registers on_link
 * as the socket's callback for valid messages, so every RTM_NEWLINK reply, from a full dump or a
 * one-link fetch, ends in take or take_vlans. The AF_BRIDGE VLAN dump runs only after some
 * bridge's data showed that the kernel filters VLANs. Each change either edits only the model
 * (model_only_) or sends a request, waits for its ACK and then edits the model; links_ is the
 * model as edited, and seen_ is what the kernel last reported.
 */
#include "kernel.h"

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <array>
#include <cstdio>
#include <string_view>

#include <zlib.h>

#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/socket.h>

#include "status_codes.h"
#include "tunnels.h"

namespace kvdlinux {

namespace {

// Formats a 6-byte hardware address as lowercase hex pairs joined by colons; an address of any
// other length, or none, gives "". The buffer is 17 characters plus the terminating NUL.
std::string mac_text(const nlattr *a)
{
    if (a == nullptr || nla_len(a) != 6)
        return {};
    const auto *b = static_cast<const unsigned char *>(nla_data(a));
    char buf[18];
    (void)std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return buf;
}

// strnlen is bounded by the attribute's length, so an attribute without a NUL is never read past
// its end.
std::string attr_text(const nlattr *a)
{
    if (a == nullptr || nla_len(a) <= 0)
        return {};
    const char *s = static_cast<const char *>(nla_data(a));
    return std::string(s, strnlen(s, static_cast<std::size_t>(nla_len(a))));
}

// One entry of the AF_BRIDGE dump: the VLANs of a bridge port or bridge.
void on_bridge_vlans(Kernel *kernel, nlmsghdr *hdr, const ifinfomsg *ifi)
{
    // An AF_BRIDGE message has the same ifinfomsg header as a link message, so it parses with the
    // same IFLA table.
    nlattr *tb[IFLA_MAX + 1] = {};
    if (nlmsg_parse(hdr, sizeof(ifinfomsg), tb, IFLA_MAX, nullptr) < 0)
        return;
    VlanTable vlans;
    if (tb[IFLA_AF_SPEC] != nullptr) {
        // range_begin lives across the whole loop rather than one entry, because add_entry is
        // handed it for every entry in turn.
        int range_begin = 0;
        nlattr *a = nullptr;
        int rem = 0;
        nla_for_each_nested(a, tb[IFLA_AF_SPEC], rem)
        {
            // Entries of other types, and any too short to hold a bridge_vlan_info, are skipped,
            // so info is never read beyond its attribute.
            if (nla_type(a) != IFLA_BRIDGE_VLAN_INFO ||
                nla_len(a) < static_cast<int>(sizeof(bridge_vlan_info)))
                continue;
            const auto *info = static_cast<const bridge_vlan_info *>(nla_data(a));
            vlans.add_entry(info->flags, info->vid, &range_begin);
        }
    }
    // A message without IFLA_AF_SPEC hands over an empty table. An index unknown to the model
    // changes nothing.
    kernel->take_vlans(ifi->ifi_index, vlans);
}

// A bridge's IFLA_INFO_DATA: its VLAN filtering switch and default PVID;
// *has_pvid tells whether the kernel has VLAN filtering at all.
bool read_bridge_data(nlattr *data, Link *link, bool *has_pvid)
{
    nlattr *br[IFLA_BR_MAX + 1] = {};
    // On a malformed nest the caller gets false, so take does not let this bridge decide
    // vlan_filtering_.
    if (nla_parse_nested(br, IFLA_BR_MAX, data, nullptr) != 0)
        return false;
    const nlattr *pvid = br[IFLA_BR_VLAN_DEFAULT_PVID];
    *has_pvid = pvid != nullptr;
    if (pvid != nullptr && nla_len(pvid) >= 2)
        link->default_pvid = nla_get_u16(pvid);
    const nlattr *filtering = br[IFLA_BR_VLAN_FILTERING];
    if (filtering != nullptr && nla_len(filtering) >= 1)
        link->vlan_filtering = nla_get_u8(filtering) != 0;
    return true;
}

// A bridge port's slave data: its locked flag, where the kernel has one.
void read_port_data(nlattr *data, Link *link)
{
    nlattr *port[IFLA_BRPORT_MAX + 1] = {};
    if (nla_parse_nested(port, IFLA_BRPORT_MAX, data, nullptr) != 0)
        return;
    // port_locked stays nullopt when the kernel sends no IFLA_BRPORT_LOCKED.
    if (port[IFLA_BRPORT_LOCKED] != nullptr && nla_len(port[IFLA_BRPORT_LOCKED]) >= 1)
        link->port_locked = nla_get_u8(port[IFLA_BRPORT_LOCKED]) != 0;
}

// Returns NL_OK for every message, skipped ones included, so libnl goes on through the rest of a
// multipart dump.
int on_link(nl_msg *msg, void *arg)
{
    auto *kernel = static_cast<Kernel *>(arg);
    nlmsghdr *hdr = nlmsg_hdr(msg);
    if (hdr->nlmsg_type != RTM_NEWLINK || !nlmsg_valid_hdr(hdr, sizeof(ifinfomsg)))
        return NL_OK;
    const auto *ifi = static_cast<const ifinfomsg *>(nlmsg_data(hdr));
    if (ifi->ifi_family == AF_BRIDGE) {
        on_bridge_vlans(kernel, hdr, ifi);
        return NL_OK;
    }
    nlattr *tb[IFLA_MAX + 1] = {};
    // A link message without a name is not taken into the model.
    if (nlmsg_parse(hdr, sizeof(ifinfomsg), tb, IFLA_MAX, nullptr) < 0 || tb[IFLA_IFNAME] == nullptr)
        return NL_OK;
    Link link;
    link.index = ifi->ifi_index;
    link.flags = ifi->ifi_flags;
    link.name = attr_text(tb[IFLA_IFNAME]);
    // Each fixed-size attribute's length is checked before it is read, so a short attribute leaves
    // the field at its default.
    if (tb[IFLA_MASTER] != nullptr && nla_len(tb[IFLA_MASTER]) >= 4)
        link.master = static_cast<int>(nla_get_u32(tb[IFLA_MASTER]));
    link.mac = mac_text(tb[IFLA_ADDRESS]);
    if (tb[IFLA_MTU] != nullptr && nla_len(tb[IFLA_MTU]) >= 4)
        link.mtu = static_cast<int>(nla_get_u32(tb[IFLA_MTU]));
    bool has_pvid = false;
    bool bridge_data = false;
    if (tb[IFLA_LINKINFO] != nullptr) {
        nlattr *li[IFLA_INFO_MAX + 1] = {};
        if (nla_parse_nested(li, IFLA_INFO_MAX, tb[IFLA_LINKINFO], nullptr) == 0) {
            link.kind = attr_text(li[IFLA_INFO_KIND]);
            // A bridge's IFLA_INFO_DATA goes to read_bridge_data; any other kind's goes to
            // read_tunnel_data, which is handed the kind to decide from.
            if (link.kind == "bridge" && li[IFLA_INFO_DATA] != nullptr)
                bridge_data = read_bridge_data(li[IFLA_INFO_DATA], &link, &has_pvid);
            else if (li[IFLA_INFO_DATA] != nullptr)
                link.tunnel = read_tunnel_data(link.kind, li[IFLA_INFO_DATA]);
            // Slave data is read only when the master is a bridge, since only then is it laid out
            // as IFLA_BRPORT attributes.
            if (attr_text(li[IFLA_INFO_SLAVE_KIND]) == "bridge" && li[IFLA_INFO_SLAVE_DATA] != nullptr)
                read_port_data(li[IFLA_INFO_SLAVE_DATA], &link);
        }
    }
    kernel->take(link, has_pvid, bridge_data);
    return NL_OK;
}

// A request about one link (RTM_NEWLINK to change it, RTM_DELLINK), with
// one u32 attribute when attr is nonzero; null when it cannot be made.
nl_msg *link_message(int type, int index, int attr = 0, std::uint32_t value = 0)
{
    // NLM_F_ACK asks for the acknowledgement that send_sync then waits on.
    nl_msg *msg = nlmsg_alloc_simple(type, NLM_F_REQUEST | NLM_F_ACK);
    if (msg == nullptr)
        return nullptr;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    // The u32 is added only for a nonzero attr; on any append failure the message is freed here
    // and null returned, which callers report as kInternal.
    if (nlmsg_append(msg, &ifi, sizeof ifi, NLMSG_ALIGNTO) < 0 ||
        (attr != 0 && nla_put_u32(msg, attr, value) < 0)) {
        nlmsg_free(msg);
        return nullptr;
    }
    return msg;
}

} // namespace

bool Link::up() const { return (flags & IFF_UP) != 0; }

Kernel::~Kernel()
{
    if (sock_ != nullptr)
        nl_socket_free(sock_);
}

// Replaces the model's entry by index. The old name's by_name_ entry goes first, so a link renamed
// since the last read leaves no stale name behind. The first bridge whose data parsed decides
// vlan_filtering_; later ones cannot change it.
void Kernel::take(const Link &link, bool has_vlan_pvid, bool is_bridge_data)
{
    Link next = link;
    if (const auto old = links_.find(link.index); old != links_.end()) {
        by_name_.erase(old->second.name);
        next.vlans = old->second.vlans; // a fetch does not read VLANs
    }
    if (const auto old = seen_.find(link.index); old != seen_.end())
        seen_names_.erase(old->second.name);
    seen_[link.index] = next;
    seen_names_[link.name] = link.index;
    links_[link.index] = std::move(next);
    by_name_[link.name] = link.index;
    if (is_bridge_data && vlan_filtering_ == VlanFiltering::Unknown)
        vlan_filtering_ = has_vlan_pvid ? VlanFiltering::Supported : VlanFiltering::Missing;
}

// Reads the gzipped kernel configuration line by line. Missing only when the whole file was read
// without the VLAN filtering line; Unknown when the file cannot be opened, a read fails, or the
// 100000-line bound is reached first.
VlanFiltering kernel_config_vlan_filtering()
{
    gzFile f = gzopen("/proc/config.gz", "rb");
    if (f == nullptr)
        return VlanFiltering::Unknown;
    std::array<char, 512> line{};
    bool read_all = false;
    VlanFiltering found = VlanFiltering::Missing;
    // Bounded: a kernel configuration has some thousand lines.
    for (int i = 0; i < 100000; ++i) {
        if (gzgets(f, line.data(), static_cast<int>(line.size())) == nullptr) {
            // gzeof tells a normal end of file from a read error, which leaves the answer Unknown.
            read_all = gzeof(f) != 0;
            break;
        }
        if (std::string_view(line.data()).starts_with("CONFIG_BRIDGE_VLAN_FILTERING=y")) {
            found = VlanFiltering::Supported;
            read_all = true;
            break;
        }
    }
    gzclose(f);
    return read_all ? found : VlanFiltering::Unknown;
}

// The callback gets this, so each reply the socket reads updates this object's maps.
int Kernel::open()
{
    sock_ = nl_socket_alloc();
    if (sock_ == nullptr)
        return kInternal;
    const int rc = nl_connect(sock_, NETLINK_ROUTE);
    if (rc < 0)
        return netlink_status(rc);
    // Message peeking lets libnl learn a message's size before reading it, so large dump messages
    // are not cut short.
    nl_socket_enable_msg_peek(sock_);
    nl_socket_modify_cb(sock_, NL_CB_VALID, NL_CB_CUSTOM, on_link, this);
    return dump();
}

int Kernel::refresh()
{
    if (sock_ == nullptr)
        return open();
    // From scratch: a link gone since the last dump must not linger, and
    // one recreated under its name comes back with its new index.
    links_.clear();
    // vlan_filtering_ and requests_ survive the refresh, so the VLAN decision made by an earlier
    // dump still holds.
    by_name_.clear();
    seen_.clear();
    seen_names_.clear();
    return dump();
}

void Kernel::take_vlans(int index, const VlanTable &vlans)
{
    // Both maps get the table, so the model and the kernel's last report agree on VLANs right
    // after a dump.
    if (const auto it = links_.find(index); it != links_.end())
        it->second.vlans = vlans;
    if (const auto it = seen_.find(index); it != seen_.end())
        it->second.vlans = vlans;
}

int Kernel::dump()
{
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    // Counted before sending, so a request that fails is still counted.
    ++requests_;
    int rc = nl_send_simple(sock_, RTM_GETLINK, NLM_F_DUMP, &ifi, sizeof ifi);
    if (rc < 0)
        return netlink_status(rc);
    rc = nl_recvmsgs_default(sock_);
    if (rc < 0)
        return netlink_status(rc);
    // The VLANs only where the kernel filters them (a bridge showed it).
    return vlan_filtering_ == VlanFiltering::Supported ? dump_vlans() : kOk;
}

int Kernel::dump_vlans()
{
    // The request is built as raw bytes and turned into an nl_msg; the replies come back through
    // on_link with family AF_BRIDGE.
    NetlinkBytes request = bridge_vlan_dump_request();
    nl_msg *msg = nlmsg_convert(reinterpret_cast<nlmsghdr *>(request.data()));
    if (msg == nullptr)
        return kInternal;
    ++requests_;
    int rc = nl_send_auto(sock_, msg);
    nlmsg_free(msg);
    if (rc < 0)
        return netlink_status(rc);
    rc = nl_recvmsgs_default(sock_);
    return rc < 0 ? netlink_status(rc) : kOk;
}

const Link *Kernel::find(const std::string &name) const
{
    const auto it = by_name_.find(name);
    // A name that maps to an index missing from links_ also gives null.
    return it == by_name_.end() ? nullptr : by_index(it->second);
}

const Link *Kernel::by_index(int index) const
{
    const auto it = links_.find(index);
    return it == links_.end() ? nullptr : &it->second;
}

const Link *Kernel::seen(const std::string &name) const
{
    // Only take and take_vlans write seen_, so changes made through the model never show here.
    const auto it = seen_names_.find(name);
    return it == seen_names_.end() ? nullptr : seen_by_index(it->second);
}

const Link *Kernel::seen_by_index(int index) const
{
    const auto it = seen_.find(index);
    return it == seen_.end() ? nullptr : &it->second;
}

int Kernel::send_sync(nl_msg *msg)
{
    ++requests_;
    // Since nl_send_sync frees msg whatever happens, callers must not free it after this call.
    const int rc = nl_send_sync(sock_, msg); // frees msg
    return rc < 0 ? netlink_status(rc) : kOk;
}

int Kernel::set_up(int index, bool up)
{
    const auto it = links_.find(index);
    if (it == links_.end())
        return kNoSuchDevice;
    // In model-only mode the flag is flipped without a request; otherwise only after the kernel
    // accepts it.
    if (model_only_) {
        it->second.flags =
            up ? (it->second.flags | IFF_UP) : (it->second.flags & ~static_cast<unsigned>(IFF_UP));
        return kOk;
    }
    nl_msg *msg = nlmsg_alloc_simple(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
    if (msg == nullptr)
        return kInternal;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    ifi.ifi_flags = up ? IFF_UP : 0;
    // ifi_change limits the request to IFF_UP, so the link's other flags are left untouched.
    ifi.ifi_change = IFF_UP;
    if (nlmsg_append(msg, &ifi, sizeof ifi, NLMSG_ALIGNTO) < 0) {
        nlmsg_free(msg);
        return kInternal;
    }
    const int rc = send_sync(msg);
    if (rc == kOk)
        it->second.flags =
            up ? (it->second.flags | IFF_UP) : (it->second.flags & ~static_cast<unsigned>(IFF_UP));
    return rc;
}

int Kernel::set_master(int index, int master_index)
{
    const auto it = links_.find(index);
    if (it == links_.end())
        return kNoSuchDevice;
    // The model-only path sets the master alone and leaves vlans as they were, unlike the path
    // below after an accepted request.
    if (model_only_) {
        it->second.master = master_index;
        return kOk;
    }
    nl_msg *msg = link_message(RTM_NEWLINK, index, IFLA_MASTER, static_cast<std::uint32_t>(master_index));
    if (msg == nullptr)
        return kInternal;
    const int rc = send_sync(msg);
    if (rc == kOk) {
        it->second.master = master_index;
        // A port that joins a bridge has its default PVID only (the
        // kernel's), one that leaves has no VLANs.
        it->second.vlans = VlanTable();
        const Link *master = by_index(master_index);
        // No VLAN is added when the master is unknown to the model or has no default PVID, as when
        // master_index is 0.
        if (master != nullptr && master->default_pvid > 0)
            it->second.vlans.add(master->default_pvid, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED);
    }
    return rc;
}

int Kernel::create_bridge(const std::string &name)
{
    // In model-only mode an existing name is kept as is; a new bridge takes an index from
    // next_model_index_ and, not coming from the kernel, has no seen_ entry.
    if (model_only_) {
        if (find(name) != nullptr)
            return kOk;
        Link br;
        br.index = next_model_index_++;
        br.name = name;
        br.flags = IFF_UP;
        br.kind = "bridge";
        br.mtu = 1500; // a new bridge's, until a port joins
        by_name_[name] = br.index;
        links_[br.index] = br;
        return kOk;
    }
    rtnl_link *link = rtnl_link_alloc();
    if (link == nullptr)
        return kInternal;
    rtnl_link_set_name(link, name.c_str());
    rtnl_link_set_flags(link, IFF_UP);
    nl_msg *msg = nullptr;
    int rc = rtnl_link_set_type(link, "bridge");
    if (rc == 0)
        rc = rtnl_link_build_add_request(link, NLM_F_CREATE | NLM_F_EXCL, &msg);
    // The link object is released whether or not the build worked; msg, when built, stays for
    // send_sync to free.
    rtnl_link_put(link);
    if (rc < 0)
        return netlink_status(rc);
    rc = send_sync(msg);
    if (rc != kOk && rc != netlink_status(NLE_EXIST))
        return rc;
    return fetch(name);
}

int Kernel::create_tunnel(const std::string &name, const TunnelSpec &settings, int mtu, int master_index)
{
    // Unlike create_bridge, the model-only path does not look for an existing link of that name
    // first.
    if (model_only_) {
        Link t;
        t.index = next_model_index_++;
        t.name = name;
        t.flags = IFF_UP;
        t.kind = tunnel_type_name(settings.type);
        t.master = master_index;
        t.mtu = mtu;
        // As a read back would find it, so that the plan sees it in place.
        t.tunnel = as_reported(settings);
        by_name_[name] = t.index;
        links_[t.index] = t;
        return kOk;
    }
    nl_msg *msg = nullptr;
    const int rc = tunnel_create_request(name, settings, mtu, master_index, &msg);
    if (rc != kOk)
        return rc;
    if (const int sent = send_sync(msg); sent != kOk)
        return sent;
    // Reading the new link back puts the kernel's own view of it into both the model and seen_.
    return fetch(name);
}

int Kernel::delete_link(int index)
{
    const auto it = links_.find(index);
    if (it == links_.end())
        return kNoSuchDevice;
    // The model loses the link only after the kernel accepts the deletion; seen_ keeps it until
    // the next dump.
    if (!model_only_) {
        nl_msg *msg = link_message(RTM_DELLINK, index);
        if (msg == nullptr)
            return kInternal;
        if (const int rc = send_sync(msg); rc != kOk)
            return rc;
    }
    by_name_.erase(it->second.name);
    links_.erase(it);
    return kOk;
}

int Kernel::set_mtu(int index, int mtu)
{
    const auto it = links_.find(index);
    if (it == links_.end())
        return kNoSuchDevice;
    // The model's MTU changes only once the request is accepted, or at once in model-only mode.
    if (!model_only_) {
        nl_msg *msg = link_message(RTM_NEWLINK, index, IFLA_MTU, static_cast<std::uint32_t>(mtu));
        if (msg == nullptr)
            return kInternal;
        if (const int rc = send_sync(msg); rc != kOk)
            return rc;
    }
    it->second.mtu = mtu;
    return kOk;
}

// Reads one link by name into the model.
int Kernel::fetch(const std::string &name)
{
    // Sent even in model-only mode: a read always goes to the kernel. No NLM_F_ACK is set here;
    // the reply passes through on_link to take.
    nl_msg *msg = nlmsg_alloc_simple(RTM_GETLINK, NLM_F_REQUEST);
    if (msg == nullptr)
        return kInternal;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    if (nlmsg_append(msg, &ifi, sizeof ifi, NLMSG_ALIGNTO) < 0 ||
        nla_put_string(msg, IFLA_IFNAME, name.c_str()) < 0) {
        nlmsg_free(msg);
        return kInternal;
    }
    ++requests_;
    int rc = nl_send_auto(sock_, msg);
    nlmsg_free(msg);
    if (rc < 0)
        return netlink_status(rc);
    // The reply, then the ACK that libnl asked for (auto-ACK): both read,
    // so no stale message is left for the next request.
    rc = nl_recvmsgs_default(sock_);
    // The ACK is waited for only when reading the reply worked.
    if (rc >= 0)
        rc = nl_wait_for_ack(sock_);
    if (rc < 0)
        return netlink_status(rc);
    // kNoSuchDevice when the exchange worked but no link of that name reached the model.
    return find(name) != nullptr ? kOk : kNoSuchDevice;
}

int Kernel::set_vlan_filtering(int bridge_index, bool on)
{
    // send returns kOk without sending in model-only mode, so the model follows in both modes; a
    // bridge absent from the model is just not updated.
    const int rc = send(vlan_filtering_request(bridge_index, on));
    if (rc == kOk)
        if (const auto it = links_.find(bridge_index); it != links_.end())
            it->second.vlan_filtering = on;
    return rc;
}

int Kernel::set_vlans(int index, bool self, const VlanTable &want)
{
    const auto it = links_.find(index);
    if (it == links_.end())
        return kNoSuchDevice;
    // The requests come from the model's table compared with want. When none is needed the loop
    // never runs, and the model is left as it is.
    const std::vector<NetlinkBytes> requests = vlan_change_requests(index, self, it->second.vlans, want);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const int rc = send(requests[i]);
        if (rc != kOk) {
            // What the kernel holds now is not known for sure: the next
            // transaction's dump tells.
            return rc;
        }
        // The model takes want only after the last request is accepted; a refusal part-way keeps
        // the old table.
        if (i + 1 == requests.size())
            it->second.vlans = want;
    }
    return kOk;
}

int Kernel::send(const NetlinkBytes &request)
{
    // Too short a buffer is refused even in model-only mode, before anything is sent.
    if (request.size() < sizeof(nlmsghdr))
        return kInternal;
    if (model_only_)
        return kOk;
    // nlmsg_convert takes a non-const header, so it is handed a local copy rather than the
    // caller's const bytes.
    NetlinkBytes copy = request;
    nl_msg *msg = nlmsg_convert(reinterpret_cast<nlmsghdr *>(copy.data()));
    if (msg == nullptr)
        return kInternal;
    return send_sync(msg);
}

} // namespace kvdlinux
