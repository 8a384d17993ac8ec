// Who holds a local UDP port: the kernel's socket table (/proc/net/udp and
// udp6 of this network namespace) matched against the socket descriptors
// of one process (/proc/PID/fd), so that a loopback service counts as ours
// only when the process we started holds every socket that could receive
// its requests.
#ifndef KVD_LINUX_SOCKET_OWNER_H
#define KVD_LINUX_SOCKET_OWNER_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kvdlinux {

struct UdpSocket {
    bool v6 = false;
    // The local address as the table prints it: 8 hex digits (IPv4, the
    // address's bytes in memory order) or 32 (IPv6).
    std::string local_addr;
    unsigned port = 0;
    unsigned long long inode = 0;
};

// The rows of a /proc/net/udp or udp6 text; a row that does not parse is
// skipped (nullopt only when the text is no such table at all).
std::optional<std::vector<UdpSocket>> parse_udp_table(std::string_view text, bool v6);

// Whether a row's local address receives datagrams sent to 127.0.0.1: the
// loopback address itself, the IPv4 wildcard, the IPv6 wildcard (dual
// stack) or ::ffff:127.0.0.1.
bool receives_loopback(const UdpSocket &s);

// The socket inodes a /proc/PID/fd entry's link names ("socket:[N]").
std::optional<unsigned long long> socket_inode(std::string_view link);

// The socket inodes process pid holds; nullopt when its fds cannot be read.
std::optional<std::set<unsigned long long>> process_sockets(pid_t pid);

// Empty when pid holds every socket of this namespace that receives
// datagrams sent to 127.0.0.1 on each of ports, and at least one for each;
// else one line saying which port is not its own (another process holds
// it, or nobody does). pid 0: held by no process of ours.
std::string loopback_ports_owned(pid_t pid, const std::vector<unsigned> &ports);
// The same from given tables and descriptors (what the check reads).
std::string loopback_ports_owned(const std::vector<UdpSocket> &table,
                                 const std::set<unsigned long long> &held,
                                 const std::vector<unsigned> &ports);

} // namespace kvdlinux

#endif
