/*
 * Reports the source MACs that the bridge installs as locked forwarding entries on one port. open
 * binds a raw nonblocking rtnetlink socket to the neighbour multicast group. read drains queued
 * datagrams, walks every message in each one, and keeps only bridge RTM_NEWNEIGH entries for this
 * ifindex whose extended flags carry the locked bit.
 */
#include "mab_watch.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace portauth {

namespace {

constexpr unsigned kNtfExtLocked = 1U << 1; // NDA_FLAGS_EXT, Linux 6.0
constexpr int kDatagramsPerRead = 64;

} // namespace

MabWatch::~MabWatch()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string MabWatch::open(int ifindex)
{
    ifindex_ = ifindex;
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0)
        return std::string("neighbour events: ") + std::strerror(errno);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // A legacy bind takes a group bitmask in which group N is bit N-1.
    addr.nl_groups = 1U << (RTNLGRP_NEIGH - 1);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return std::string("neighbour events: ") + std::strerror(errno);
    return {};
}

namespace {

// The source of one RTM_NEWNEIGH when it is a locked entry on ifindex.
std::optional<kvdlinux::portaccess::Mac> locked_source(const nlmsghdr *h, int ifindex)
{
    if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
        return std::nullopt;
    const auto *ndm = static_cast<const ndmsg *>(NLMSG_DATA(h));
    if (ndm->ndm_family != AF_BRIDGE || ndm->ndm_ifindex != ifindex)
        return std::nullopt;
    std::optional<kvdlinux::portaccess::Mac> mac;
    bool locked = false;
    // left counts only the attribute bytes after the ndmsg header, and RTA_OK stops at any
    // attribute that would run past them.
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    const auto *start = reinterpret_cast<const char *>(ndm) + NLMSG_ALIGN(sizeof(ndmsg));
    for (const auto *a = reinterpret_cast<const rtattr *>(start); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        // Only 6-byte link-layer addresses are taken; any other length leaves mac unset.
        if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) {
            const auto *b = static_cast<const unsigned char *>(RTA_DATA(a));
            mac.emplace();
            std::copy(b, b + 6, mac->begin());
        } else if (a->rta_type == NDA_FLAGS_EXT && RTA_PAYLOAD(a) >= 4) {
            unsigned flags = 0;
            std::memcpy(&flags, RTA_DATA(a), sizeof flags);
            // If the flags attribute repeats, the last one decides.
            locked = (flags & kNtfExtLocked) != 0;
        }
    }
    // A locked entry without a usable address still yields nullopt, because mac was never set.
    return locked ? mac : std::nullopt;
}

} // namespace

std::vector<kvdlinux::portaccess::Mac> MabWatch::read() const
{
    std::vector<kvdlinux::portaccess::Mac> found;
    alignas(nlmsghdr) char buf[16384];
    // The cap keeps one call short during a burst; what is left stays queued for the next call.
    for (int i = 0; i < kDatagramsPerRead; ++i) {
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // A return of 0 also ends the loop.
        if (n <= 0)
            break; // EAGAIN, or ENOBUFS: the periodic dump makes it good
        auto len = static_cast<unsigned>(n);
        // One datagram may carry several messages, and NLMSG_OK keeps each header within the bytes
        // received.
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (auto mac = locked_source(h, ifindex_))
                found.push_back(*mac);
        }
    }
    return found;
}

} // namespace portauth
