/*
 * Keeps track of whether one port can have clients behind it, using two libnl sockets: an event
 * socket in the link multicast group, and a query socket for direct kernel lookups. open connects
 * both and seeds the state with refresh. read drains the event socket, and on_message turns each
 * link message into an on_link call. on_link ignores other interfaces, recomputes usability and
 * counts breaks. When the queue overflows, refresh asks the kernel again instead of trusting the
 * lost notifications.
 */
#include "link_watch.h"

#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/socket.h>

namespace portauth {

namespace {

int on_message(nl_msg *msg, void *arg)
{
    auto *watch = static_cast<LinkWatch *>(arg);
    nlmsghdr *hdr = nlmsg_hdr(msg);
    if (hdr->nlmsg_type != RTM_NEWLINK && hdr->nlmsg_type != RTM_DELLINK)
        return NL_OK;
    if (!nlmsg_valid_hdr(hdr, sizeof(ifinfomsg)))
        return NL_OK;
    auto *ifi = static_cast<ifinfomsg *>(nlmsg_data(hdr));
    nlattr *attrs[IFLA_MAX + 1];
    if (nlmsg_parse(hdr, sizeof(ifinfomsg), attrs, IFLA_MAX, nullptr) < 0)
        return NL_OK;
    // With no master attribute, master stays 0, so on_link's master > 0 test makes the port
    // unusable.
    const int master = attrs[IFLA_MASTER] ? static_cast<int>(nla_get_u32(attrs[IFLA_MASTER])) : 0;
    // A missing operstate becomes IF_OPER_UNKNOWN, which on_link accepts as up.
    const int operstate = attrs[IFLA_OPERSTATE] ? static_cast<int>(nla_get_u8(attrs[IFLA_OPERSTATE]))
                                                : static_cast<int>(IF_OPER_UNKNOWN);
    // The bridge reports a port leaving it as an AF_BRIDGE RTM_DELLINK.
    watch->on_link(ifi->ifi_index, hdr->nlmsg_type == RTM_DELLINK, ifi->ifi_flags, master, operstate);
    return NL_OK;
}

} // namespace

LinkWatch::~LinkWatch()
{
    if (events_)
        nl_socket_free(events_);
    if (query_)
        nl_socket_free(query_);
}

std::string LinkWatch::open(int ifindex)
{
    ifindex_ = ifindex;
    events_ = nl_socket_alloc();
    query_ = nl_socket_alloc();
    if (!events_ || !query_)
        return "link watch: out of memory";
    // Multicast notifications are not answers to our requests, so libnl's sequence check would
    // reject them.
    nl_socket_disable_seq_check(events_);
    nl_socket_modify_cb(events_, NL_CB_VALID, NL_CB_CUSTOM, on_message, this);
    int err = nl_connect(events_, NETLINK_ROUTE);
    if (err >= 0)
        err = nl_socket_add_membership(events_, RTNLGRP_LINK);
    if (err >= 0)
        err = nl_socket_set_nonblocking(events_);
    if (err >= 0)
        err = nl_connect(query_, NETLINK_ROUTE);
    if (err < 0)
        return std::string("link watch: netlink: ") + nl_geterror(err);
    refresh();
    return {};
}

int LinkWatch::fd() const { return events_ ? nl_socket_get_fd(events_) : -1; }

void LinkWatch::on_link(int ifindex, bool deleted, unsigned flags, int master, int operstate)
{
    if (ifindex != ifindex_)
        return;
    const bool oper_up = operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN;
    const bool usable =
        !deleted && (flags & IFF_UP) != 0 && (flags & IFF_LOWER_UP) != 0 && oper_up && master > 0;
    // Example: usable under bridge 5, then a report of usable under bridge 7 counts one break with
    // no unusable report between. master_ == 0 means no bridge was seen yet, so the first usable
    // report counts nothing.
    if ((usable_ && !usable) || (usable && master_ != 0 && master != master_))
        ++breaks_;
    usable_ = usable;
    // master_ is kept while unusable, so coming back under a different bridge still counts as a
    // break.
    if (usable)
        master_ = master;
}

void LinkWatch::read()
{
    // Bounded: a storm of notifications is taken in slices.
    for (int i = 0; i < 256; ++i) {
        const int err = nl_recvmsgs_default(events_);
        // -NLE_AGAIN means the nonblocking socket has nothing left.
        if (err == -NLE_AGAIN)
            return;
        if (err == -NLE_NOMEM) {
            // ENOBUFS: notifications were lost; the kernel tells the state.
            refresh();
            continue;
        }
        if (err < 0)
            return;
    }
}

void LinkWatch::refresh()
{
    rtnl_link *link = nullptr;
    // This assigns directly instead of calling on_link, so a failed lookup marks the port unusable
    // without adding to breaks_.
    if (rtnl_link_get_kernel(query_, ifindex_, nullptr, &link) < 0 || !link) {
        usable_ = false;
        return;
    }
    on_link(ifindex_, false, rtnl_link_get_flags(link), rtnl_link_get_master(link),
            rtnl_link_get_operstate(link));
    rtnl_link_put(link);
}

} // namespace portauth
