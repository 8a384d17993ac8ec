#include "bridge_port.h"

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace kvdlinux::portaccess {

namespace {

// The bridge port's MAC authentication bypass flag (Linux 6.2) comes right
// after IFLA_BRPORT_LOCKED; Debian 12's headers end at LOCKED.
static_assert(IFLA_BRPORT_LOCKED == 39);
constexpr int kBrportMab = 40;
// The locked flag of a forwarding entry in NDA_FLAGS_EXT (Linux 6.0; the
// headers here predate it): an entry MAB learned, which forwards nothing.
constexpr unsigned kNtfExtLocked = 1U << 1;

bool entry_locked(nlattr *const *attrs)
{
    return attrs[NDA_FLAGS_EXT] != nullptr && nla_len(attrs[NDA_FLAGS_EXT]) >= 4 &&
           (nla_get_u32(attrs[NDA_FLAGS_EXT]) & kNtfExtLocked) != 0;
}

std::string nl_error(const std::string &what, int err) { return what + ": netlink: " + nl_geterror(err); }

// A link request (type) for one interface, ready for its attributes; null
// when out of memory.
nl_msg *link_message(int type, unsigned char family, int index)
{
    nl_msg *msg = nlmsg_alloc_simple(type, NLM_F_REQUEST | NLM_F_ACK);
    if (!msg)
        return nullptr;
    ifinfomsg ifi{};
    ifi.ifi_family = family;
    ifi.ifi_index = index;
    if (nlmsg_append(msg, &ifi, sizeof ifi, NLMSG_ALIGNTO) < 0) {
        nlmsg_free(msg);
        return nullptr;
    }
    return msg;
}

// Sends msg (and frees it), then waits for the kernel's answer.
int send_acked(nl_sock *sock, nl_msg *msg)
{
    int err = nl_send_auto(sock, msg);
    nlmsg_free(msg);
    if (err >= 0)
        err = nl_wait_for_ack(sock);
    return err;
}

struct FlagsQuery {
    int ifindex;
    bool found = false;
    PortFlags flags;
};

std::optional<bool> port_flag(nlattr *const *port, int attr)
{
    if (port[attr] == nullptr)
        return std::nullopt;
    return nla_get_u8(port[attr]) != 0;
}

// One RTM_NEWLINK of the AF_BRIDGE dump: the port's bridge, and its flags
// nested in IFLA_PROTINFO.
int on_bridge_link(nl_msg *msg, void *arg)
{
    auto *q = static_cast<FlagsQuery *>(arg);
    nlmsghdr *hdr = nlmsg_hdr(msg);
    auto *ifi = static_cast<ifinfomsg *>(nlmsg_data(hdr));
    if (ifi->ifi_index != q->ifindex)
        return NL_OK;
    nlattr *attrs[IFLA_MAX + 1];
    if (nlmsg_parse(hdr, sizeof(ifinfomsg), attrs, IFLA_MAX, nullptr) < 0)
        return NL_OK;
    q->found = true;
    if (attrs[IFLA_MASTER] != nullptr)
        q->flags.bridge = static_cast<int>(nla_get_u32(attrs[IFLA_MASTER]));
    nlattr *port[IFLA_BRPORT_MAX + 1] = {};
    if (!attrs[IFLA_PROTINFO] || nla_parse_nested(port, IFLA_BRPORT_MAX, attrs[IFLA_PROTINFO], nullptr) < 0)
        return NL_OK;
    // No attribute: a kernel that cannot tell, which is not "off".
    q->flags.locked = port_flag(port, IFLA_BRPORT_LOCKED);
    q->flags.learning = port_flag(port, IFLA_BRPORT_LEARNING);
    // Past the headers' last attribute: read from the raw nest.
    nlattr *a = nullptr;
    int rem = 0;
    nla_for_each_nested(a, attrs[IFLA_PROTINFO], rem)
    {
        if (nla_type(a) == kBrportMab && nla_len(a) >= 1)
            q->flags.mab = nla_get_u8(a) != 0;
    }
    return NL_OK;
}

// The bridge's RTM_NEWLINK: no_linklocal_learn among its boolean options.
int on_bridge_device(nl_msg *msg, void *arg)
{
    auto *out = static_cast<std::optional<bool> *>(arg);
    nlmsghdr *hdr = nlmsg_hdr(msg);
    if (hdr->nlmsg_type != RTM_NEWLINK)
        return NL_OK;
    nlattr *attrs[IFLA_MAX + 1];
    nlattr *info[IFLA_INFO_MAX + 1] = {};
    nlattr *data[IFLA_BR_MAX + 1] = {};
    if (nlmsg_parse(hdr, sizeof(ifinfomsg), attrs, IFLA_MAX, nullptr) < 0 || !attrs[IFLA_LINKINFO] ||
        nla_parse_nested(info, IFLA_INFO_MAX, attrs[IFLA_LINKINFO], nullptr) < 0 || !info[IFLA_INFO_DATA] ||
        nla_parse_nested(data, IFLA_BR_MAX, info[IFLA_INFO_DATA], nullptr) < 0 ||
        !data[IFLA_BR_MULTI_BOOLOPT] ||
        nla_len(data[IFLA_BR_MULTI_BOOLOPT]) < static_cast<int>(sizeof(br_boolopt_multi)))
        return NL_OK;
    br_boolopt_multi opt{};
    std::memcpy(&opt, nla_data(data[IFLA_BR_MULTI_BOOLOPT]), sizeof opt);
    *out = (opt.optval & (1U << BR_BOOLOPT_NO_LL_LEARN)) != 0;
    return NL_OK;
}

struct FdbQuery {
    int ifindex;
    bool static_only;
    std::vector<Mac> found;
    bool locked = false; // the locked entries only, else none of them
};

// One entry of the bridge's forwarding table: kept when it is the bridge's
// (not the port's own address list), not local, and static if asked.
int on_fdb_entry(nl_msg *msg, void *arg)
{
    auto *q = static_cast<FdbQuery *>(arg);
    nlmsghdr *hdr = nlmsg_hdr(msg);
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(hdr));
    if (ndm->ndm_ifindex != q->ifindex || (ndm->ndm_flags & NTF_SELF) != 0 ||
        (ndm->ndm_state & NUD_PERMANENT) != 0)
        return NL_OK;
    if (q->static_only && ndm->ndm_state != NUD_NOARP)
        return NL_OK;
    nlattr *attrs[NDA_MAX + 1];
    if (nlmsg_parse(hdr, sizeof(ndmsg), attrs, NDA_MAX, nullptr) < 0 || !attrs[NDA_LLADDR] ||
        !attrs[NDA_MASTER])
        return NL_OK;
    if (nla_len(attrs[NDA_LLADDR]) != 6)
        return NL_OK;
    // A locked entry forwards nothing: it is no client of the port.
    if (entry_locked(attrs) != q->locked)
        return NL_OK;
    Mac m{};
    const auto *bytes = static_cast<const unsigned char *>(nla_data(attrs[NDA_LLADDR]));
    std::copy(bytes, bytes + 6, m.begin());
    // A bridge that filters VLANs holds one entry per VLAN of the port for
    // an address added without one: the address is one client.
    if (std::find(q->found.begin(), q->found.end(), m) == q->found.end())
        q->found.push_back(m);
    return NL_OK;
}

} // namespace

std::string mac_text(const Mac &mac)
{
    char buf[18];
    (void)snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                   mac[5]);
    return buf;
}

BridgePort::~BridgePort()
{
    if (sock_)
        nl_socket_free(sock_);
}

std::string BridgePort::open(const std::string &ifname)
{
    ifname_ = ifname;
    ifindex_ = static_cast<int>(if_nametoindex(ifname.c_str()));
    if (ifindex_ == 0)
        return ifname + ": no such interface";
    sock_ = nl_socket_alloc();
    if (!sock_)
        return ifname + ": netlink: out of memory";
    const int err = nl_connect(sock_, NETLINK_ROUTE);
    if (err < 0)
        return nl_error(ifname, err);
    return {};
}

std::string BridgePort::set_locked(bool locked)
{
    // Learning goes with the lock: the bridge learns source addresses even
    // from the EAPOL frames of a locked port, and a learned entry would let
    // that client through unauthenticated.
    // With MAC bypass the kernel needs learning on (it learns unknown
    // sources as locked entries, which forward nothing); the bridge then
    // must not learn from link-local frames (set_no_link_local_learning).
    const bool mab = locked && mab_;
    return set_flags(locked, !locked || mab, mab);
}

std::string BridgePort::set_flags(bool locked, bool learning, bool mab)
{
    nl_msg *msg = link_message(RTM_SETLINK, AF_BRIDGE, ifindex_);
    if (!msg)
        return ifname_ + ": netlink: out of memory";
    nlattr *prot = nla_nest_start(msg, IFLA_PROTINFO | NLA_F_NESTED);
    // The mab flag is always sent, so a port that leaves MAC bypass loses
    // it (and a lock without learning is not refused); a kernel older than
    // the flag ignores an attribute past its last one.
    if (!prot || nla_put_u8(msg, IFLA_BRPORT_LOCKED, locked ? 1 : 0) < 0 ||
        nla_put_u8(msg, IFLA_BRPORT_LEARNING, learning ? 1 : 0) < 0 ||
        nla_put_u8(msg, kBrportMab, mab ? 1 : 0) < 0) {
        nlmsg_free(msg);
        return ifname_ + ": netlink: message too long";
    }
    nla_nest_end(msg, prot);
    ++requests_;
    const int err = send_acked(sock_, msg);
    return err < 0 ? nl_error(ifname_ + (locked ? ": lock port" : ": unlock port"), err) : std::string();
}

std::optional<bool> BridgePort::locked()
{
    const auto f = flags();
    return f ? f->locked : std::nullopt;
}

std::optional<PortFlags> BridgePort::flags()
{
    rtgenmsg gen{};
    gen.rtgen_family = AF_BRIDGE;
    ++requests_;
    if (nl_send_simple(sock_, RTM_GETLINK, NLM_F_DUMP, &gen, sizeof gen) < 0)
        return std::nullopt;
    FlagsQuery q{ifindex_, false, {}};
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb)
        return std::nullopt;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, on_bridge_link, &q);
    const int err = nl_recvmsgs(sock_, cb);
    nl_cb_put(cb);
    if (err < 0)
        return std::nullopt;
    // Not in the dump: the port is in no bridge.
    return q.flags;
}

std::optional<bool> BridgePort::no_link_local_learning()
{
    const int master = master_index();
    if (master <= 0)
        return std::nullopt;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = master;
    ++requests_;
    if (nl_send_simple(sock_, RTM_GETLINK, 0, &ifi, sizeof ifi) < 0)
        return std::nullopt;
    std::optional<bool> set;
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb)
        return std::nullopt;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, on_bridge_device, &set);
    int err = nl_recvmsgs(sock_, cb);
    nl_cb_put(cb);
    // libnl asked for an acknowledgement too: taken here, so that it is
    // not read as the answer to the next request.
    if (err >= 0)
        err = nl_wait_for_ack(sock_);
    return err < 0 ? std::nullopt : set;
}

std::string BridgePort::detach()
{
    nl_msg *msg = link_message(RTM_SETLINK, AF_UNSPEC, ifindex_);
    if (!msg)
        return ifname_ + ": netlink: out of memory";
    if (nla_put_u32(msg, IFLA_MASTER, 0) < 0) {
        nlmsg_free(msg);
        return ifname_ + ": netlink: message too long";
    }
    ++requests_;
    const int err = send_acked(sock_, msg);
    return err < 0 ? nl_error(ifname_ + ": leave the bridge", err) : std::string();
}

std::string BridgePort::fdb_request(const Mac &mac, bool add)
{
    rtnl_neigh *n = rtnl_neigh_alloc();
    nl_addr *addr = nl_addr_build(AF_LLC, mac.data(), mac.size());
    if (!n || !addr) {
        rtnl_neigh_put(n);
        nl_addr_put(addr);
        return ifname_ + ": netlink: out of memory";
    }
    rtnl_neigh_set_family(n, AF_BRIDGE);
    rtnl_neigh_set_ifindex(n, ifindex_);
    rtnl_neigh_set_lladdr(n, addr);
    // Static (NUD_NOARP), in the bridge's table (NTF_MASTER); not local.
    // Sticky: a frame with the client's source address from another port
    // neither moves the entry nor cuts the client off.
    rtnl_neigh_set_state(n, NUD_NOARP);
    rtnl_neigh_set_flags(n, add ? NTF_MASTER | NTF_STICKY : NTF_MASTER);
    ++requests_;
    const int err =
        add ? rtnl_neigh_add(sock_, n, NLM_F_CREATE | NLM_F_REPLACE) : rtnl_neigh_delete(sock_, n, 0);
    rtnl_neigh_put(n);
    nl_addr_put(addr);
    if (err < 0 && !(err == -NLE_OBJ_NOTFOUND && !add))
        return nl_error(ifname_ + (add ? ": add " : ": remove ") + mac_text(mac), err);
    return {};
}

std::string BridgePort::add_client(const Mac &mac) { return fdb_request(mac, true); }
std::string BridgePort::remove_client(const Mac &mac) { return fdb_request(mac, false); }

std::vector<Mac> BridgePort::clients() { return entries(true); }

void BridgePort::set_mab(bool on) { mab_ = on; }

std::optional<std::vector<Mac>> BridgePort::locked_entries() { return dump_entries(false, true); }

std::string BridgePort::set_no_link_local_learning()
{
    br_boolopt_multi opt{};
    opt.optval = 1U << BR_BOOLOPT_NO_LL_LEARN;
    opt.optmask = 1U << BR_BOOLOPT_NO_LL_LEARN;
    return set_bridge_data("bridge: no link-local learning", [&opt](nl_msg *msg) {
        return nla_put(msg, IFLA_BR_MULTI_BOOLOPT, sizeof opt, &opt) >= 0;
    });
}

std::string BridgePort::set_bridge_data(const std::string &what, const std::function<bool(nl_msg *)> &put)
{
    const int master = master_index();
    if (master <= 0)
        return ifname_ + ": in no bridge";
    nl_msg *msg = link_message(RTM_NEWLINK, AF_UNSPEC, master);
    if (!msg)
        return ifname_ + ": netlink: out of memory";
    nlattr *info = nullptr;
    nlattr *data = nullptr;
    const bool ok = (info = nla_nest_start(msg, IFLA_LINKINFO)) != nullptr &&
                    nla_put_string(msg, IFLA_INFO_KIND, "bridge") >= 0 &&
                    (data = nla_nest_start(msg, IFLA_INFO_DATA)) != nullptr && put(msg);
    if (!ok) {
        nlmsg_free(msg);
        return ifname_ + ": netlink: message too long";
    }
    nla_nest_end(msg, data);
    nla_nest_end(msg, info);
    ++requests_;
    const int err = send_acked(sock_, msg);
    return err < 0 ? nl_error(ifname_ + ": " + what, err) : std::string();
}

namespace {

// The bridge's learned-entry bound (Linux 6.8), after IFLA_BR_FDB_N_LEARNED;
// Debian 12's headers end at IFLA_BR_MCAST_QUERIER_STATE.
static_assert(IFLA_BR_MCAST_QUERIER_STATE == 47);
constexpr int kBrFdbMaxLearned = 49;

struct LimitQuery {
    int ifindex;
    std::optional<unsigned> limit;
};

int on_bridge_limit(nl_msg *msg, void *arg)
{
    auto *q = static_cast<LimitQuery *>(arg);
    nlmsghdr *hdr = nlmsg_hdr(msg);
    auto *ifi = static_cast<ifinfomsg *>(nlmsg_data(hdr));
    if (ifi->ifi_index != q->ifindex)
        return NL_OK;
    nlattr *attrs[IFLA_MAX + 1];
    if (nlmsg_parse(hdr, sizeof(ifinfomsg), attrs, IFLA_MAX, nullptr) < 0 || !attrs[IFLA_LINKINFO])
        return NL_OK;
    nlattr *info[IFLA_INFO_MAX + 1];
    if (nla_parse_nested(info, IFLA_INFO_MAX, attrs[IFLA_LINKINFO], nullptr) < 0 || !info[IFLA_INFO_DATA])
        return NL_OK;
    nlattr *data[kBrFdbMaxLearned + 1];
    if (nla_parse_nested(data, kBrFdbMaxLearned, info[IFLA_INFO_DATA], nullptr) < 0)
        return NL_OK;
    if (data[kBrFdbMaxLearned] != nullptr && nla_len(data[kBrFdbMaxLearned]) >= 4)
        q->limit = nla_get_u32(data[kBrFdbMaxLearned]);
    return NL_OK;
}

} // namespace

std::string BridgePort::set_bridge_learn_limit(unsigned limit)
{
    return set_bridge_data("bridge: learning bound",
                           [limit](nl_msg *msg) { return nla_put_u32(msg, kBrFdbMaxLearned, limit) >= 0; });
}

std::optional<unsigned> BridgePort::bridge_learn_limit()
{
    const int master = master_index();
    if (master <= 0)
        return std::nullopt;
    rtgenmsg gen{};
    gen.rtgen_family = AF_UNSPEC;
    ++requests_;
    // A dump, read to its end: nothing of it is left for the next request.
    int err = nl_send_simple(sock_, RTM_GETLINK, NLM_F_DUMP, &gen, sizeof gen);
    if (err < 0)
        return std::nullopt;
    LimitQuery q{master, std::nullopt};
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb)
        return std::nullopt;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, on_bridge_limit, &q);
    err = nl_recvmsgs(sock_, cb);
    nl_cb_put(cb);
    if (err < 0)
        return std::nullopt;
    return q.limit;
}

int BridgePort::master_index() { return master().value_or(0); }

std::optional<int> BridgePort::master()
{
    rtnl_link *link = nullptr;
    ++requests_;
    if (rtnl_link_get_kernel(sock_, ifindex_, nullptr, &link) < 0 || link == nullptr)
        return std::nullopt;
    const int master = rtnl_link_get_master(link);
    rtnl_link_put(link);
    return master;
}

std::optional<bool> port_in_bridge(const std::string &ifname)
{
    BridgePort bp;
    if (!bp.open(ifname).empty())
        return std::nullopt;
    const std::optional<int> m = bp.master();
    if (!m)
        return std::nullopt;
    return *m != 0;
}
std::vector<Mac> BridgePort::forwarding() { return entries(false); }

std::string BridgePort::forget_all()
{
    for (const Mac &m : entries(false)) {
        if (auto err = fdb_request(m, false); !err.empty())
            return err;
    }
    return {};
}

std::vector<Mac> BridgePort::entries(bool static_only)
{
    FdbQuery q{ifindex_, static_only, {}};
    ndmsg ndm{};
    ndm.ndm_family = AF_BRIDGE;
    ++requests_;
    if (nl_send_simple(sock_, RTM_GETNEIGH, NLM_F_DUMP, &ndm, sizeof ndm) < 0)
        return q.found;
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb)
        return q.found;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, on_fdb_entry, &q);
    nl_recvmsgs(sock_, cb);
    nl_cb_put(cb);
    return q.found;
}

namespace {

LockReadback g_lock_readback = nullptr;

std::string lock_and_check(BridgePort &bp)
{
    if (auto err = bp.set_locked(true); !err.empty())
        return err;
    // An acknowledged request is not proof: a kernel without the flag
    // accepts the message and forwards everything.
    const std::optional<bool> held = g_lock_readback != nullptr ? g_lock_readback(bp) : bp.locked();
    if (!held)
        return bp.ifname() + ": cannot read the bridge port's locked flag back";
    if (!*held)
        return bp.ifname() + ": the kernel does not hold the bridge port's lock";
    return bp.forget_all();
}

} // namespace

void set_lock_readback(LockReadback read) { g_lock_readback = read; }

Error close_port(const std::string &ifname, unsigned long *requests)
{
    BridgePort bp;
    std::string err = bp.open(ifname);
    if (err.empty()) {
        err = lock_and_check(bp);
        if (!err.empty()) {
            // Not locked for sure: out of the bridge, it forwards nothing.
            if (const std::string left = bp.detach(); left.empty())
                err += " (taken out of its bridge)";
            else
                err += "; " + left;
        }
    }
    if (requests != nullptr)
        *requests += bp.requests();
    return err.empty() ? Error() : Error(kPortNotLocked, err);
}

namespace {

struct BridgeQuery {
    int bridge;
    std::vector<FdbEntry> found;
};

int on_bridge_entry(nl_msg *msg, void *arg)
{
    auto *q = static_cast<BridgeQuery *>(arg);
    nlmsghdr *hdr = nlmsg_hdr(msg);
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(hdr));
    if ((ndm->ndm_flags & NTF_SELF) != 0 || (ndm->ndm_state & NUD_PERMANENT) != 0)
        return NL_OK;
    nlattr *attrs[NDA_MAX + 1];
    if (nlmsg_parse(hdr, sizeof(ndmsg), attrs, NDA_MAX, nullptr) < 0 || !attrs[NDA_LLADDR] ||
        !attrs[NDA_MASTER] || nla_len(attrs[NDA_LLADDR]) != 6 ||
        static_cast<int>(nla_get_u32(attrs[NDA_MASTER])) != q->bridge)
        return NL_OK;
    FdbEntry e;
    const auto *bytes = static_cast<const unsigned char *>(nla_data(attrs[NDA_LLADDR]));
    std::copy(bytes, bytes + 6, e.mac.begin());
    e.ifindex = ndm->ndm_ifindex;
    e.is_static = ndm->ndm_state == NUD_NOARP;
    e.sticky = (ndm->ndm_flags & NTF_STICKY) != 0;
    e.locked = entry_locked(attrs);
    q->found.push_back(e);
    return NL_OK;
}

} // namespace

// One AF_BRIDGE neighbour dump, each entry to on_entry; false when the
// table could not be read whole.
bool BridgePort::dump_neighbours(int (*on_entry)(nl_msg *, void *), void *arg)
{
    ndmsg ndm{};
    ndm.ndm_family = AF_BRIDGE;
    ++requests_;
    if (nl_send_simple(sock_, RTM_GETNEIGH, NLM_F_DUMP, &ndm, sizeof ndm) < 0)
        return false;
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb)
        return false;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, on_entry, arg);
    const int err = nl_recvmsgs(sock_, cb);
    nl_cb_put(cb);
    return err >= 0;
}

std::optional<std::vector<FdbEntry>> BridgePort::bridge_entries()
{
    const int master = master_index();
    if (master <= 0)
        return std::vector<FdbEntry>{};
    BridgeQuery q{master, {}};
    if (!dump_neighbours(on_bridge_entry, &q))
        return std::nullopt;
    return q.found;
}

std::optional<std::vector<Mac>> BridgePort::read_entries(bool static_only)
{
    return dump_entries(static_only, false);
}

std::optional<std::vector<Mac>> BridgePort::dump_entries(bool static_only, bool locked)
{
    FdbQuery q{ifindex_, static_only, {}, locked};
    if (!dump_neighbours(on_fdb_entry, &q))
        return std::nullopt;
    return q.found;
}

} // namespace kvdlinux::portaccess
