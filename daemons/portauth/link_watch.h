// Follows one port's link through rtnetlink notifications (RTNLGRP_LINK):
// whether it is up, has carrier and is in a bridge, and which bridge. A lost notification
// (the socket's queue overflowed) is made good by asking the kernel again.
#ifndef PORTAUTH_LINK_WATCH_H
#define PORTAUTH_LINK_WATCH_H

#include <string>

struct nl_sock;

namespace portauth {

class LinkWatch {
public:
    LinkWatch() = default;
    ~LinkWatch();
    LinkWatch(const LinkWatch &) = delete;
    LinkWatch &operator=(const LinkWatch &) = delete;

    // Subscribes and reads the current state. Empty: done; else one line.
    std::string open(int ifindex);
    int fd() const;
    // Takes every pending notification without blocking.
    void read();
    // Up, with carrier, operationally up and a bridge port: clients can be
    // behind it.
    bool usable() const { return usable_; }
    // How often the link stopped being usable or its bridge changed: a
    // move between bridges is seen even when both of its notifications
    // come in one read.
    unsigned breaks() const { return breaks_; }
    // Asks the kernel for the link's state.
    void refresh();
    // Called from the notification parser.
    void on_link(int ifindex, bool deleted, unsigned flags, int master, int operstate);

private:
    nl_sock *events_ = nullptr;
    nl_sock *query_ = nullptr;
    int ifindex_ = 0;
    bool usable_ = false;
    int master_ = 0;
    unsigned breaks_ = 0;
};

} // namespace portauth

#endif
