#include "socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "private_file.h"

namespace kvdlinux {

namespace {

// An empty string is not hex.
bool all_hex(std::string_view s)
{
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
}

// Splits on spaces only; a run of spaces yields no empty field.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<unsigned long long> decimal(std::string_view s)
{
    // Up to 19 digits always fit in an unsigned long long, so the loop cannot overflow.
    if (s.empty() || s.size() > 19 || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long long v = 0;
    for (char c : s)
        v = v * 10 + static_cast<unsigned>(c - '0');
    return v;
}

// The table's hex text of an IPv4 address: its four bytes in memory
// order, printed as one native-endian number.
std::string v4_text(const char *dotted)
{
    in_addr a{};
    (void)inet_pton(AF_INET, dotted, &a);
    char buf[9];
    (void)snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(a.s_addr));
    return buf;
}

// The same for IPv6: four such words.
std::string v6_text(const char *text)
{
    in6_addr a{};
    (void)inet_pton(AF_INET6, text, &a);
    std::string out;
    for (int w = 0; w < 4; ++w) {
        std::uint32_t word = 0;
        // Copying the four bytes into word keeps their memory order, so each 8-digit group matches
        // the table's per-word native print.
        std::copy_n(a.s6_addr + static_cast<std::ptrdiff_t>(4) * w, 4,
                    reinterpret_cast<unsigned char *>(&word));
        char buf[9];
        (void)snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(word));
        out += buf;
    }
    return out;
}

// Upper-cases hex digits so rows compare equal to the %08X text.
std::string upper(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace

std::optional<std::vector<UdpSocket>> parse_udp_table(std::string_view text, bool v6)
{
    const std::size_t first = text.find('\n');
    // A table whose first line lacks "local_address", or that has no newline at all, is no socket
    // table.
    if (first == std::string_view::npos ||
        text.substr(0, first).find("local_address") == std::string_view::npos)
        return std::nullopt;
    std::vector<UdpSocket> out;
    std::size_t pos = first + 1;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const auto f = fields(text.substr(pos, end - pos));
        // pos moves on before any continue, so a skipped row cannot stall the loop.
        pos = end + 1;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        if (f.size() < 10)
            continue;
        // Field 1 is "ADDR:PORT" and field 9 the inode, hence the ten-field minimum.
        const std::string_view local = f[1];
        const std::size_t colon = local.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view addr = local.substr(0, colon);
        const std::string_view port = local.substr(colon + 1);
        if (addr.size() != (v6 ? 32U : 8U) || !all_hex(addr) || port.size() != 4 || !all_hex(port))
            continue;
        const auto inode = decimal(f[9]);
        if (!inode)
            continue;
        UdpSocket s;
        s.v6 = v6;
        s.local_addr = upper(addr);
        // The port is 4 hex digits, so "0035" becomes 53.
        s.port = static_cast<unsigned>(std::strtoul(std::string(port).c_str(), nullptr, 16));
        s.inode = *inode;
        out.push_back(std::move(s));
    }
    return out;
}

// For IPv6 the "::" wildcard is 32 zeros, which is also dual stack and receives IPv4 loopback
// traffic.
bool receives_loopback(const UdpSocket &s)
{
    if (!s.v6)
        return s.local_addr == v4_text("127.0.0.1") || s.local_addr == v4_text("0.0.0.0");
    return s.local_addr == v6_text("::") || s.local_addr == v6_text("::ffff:127.0.0.1") ||
           s.local_addr == v6_text("::ffff:0.0.0.0");
}

std::optional<unsigned long long> socket_inode(std::string_view link)
{
    constexpr std::string_view kPrefix = "socket:[";
    // At least one character must sit between "socket:[" and "]": "socket:[12345]" gives 12345,
    // "socket:[]" is rejected.
    if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']')
        return std::nullopt;
    const std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
    // The kernel writes no leading zero: such a link is none of its.
    if (digits.size() > 1 && digits.front() == '0')
        return std::nullopt;
    return decimal(digits);
}

std::optional<std::set<unsigned long long>> process_sockets(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return std::nullopt;
    std::set<unsigned long long> out;
    while (const dirent *e = readdir(d)) {
        // Skips "." and "..".
        if (e->d_name[0] == '.')
            continue;
        char link[128];
        // The link is not terminated; n alone bounds the view. An entry that cannot be read, such
        // as a descriptor closed meanwhile, is skipped.
        const ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link - 1);
        if (n <= 0)
            continue;
        if (const auto inode = socket_inode(std::string_view(link, static_cast<std::size_t>(n))))
            out.insert(*inode);
    }
    closedir(d);
    return out;
}

std::string loopback_ports_owned(const std::vector<UdpSocket> &table,
                                 const std::set<unsigned long long> &held, const std::vector<unsigned> &ports)
{
    for (unsigned port : ports) {
        bool ours = false;
        for (const UdpSocket &s : table) {
            if (s.port != port || !receives_loopback(s))
                continue;
            // One foreign row fails the port even when other rows for it are held.
            if (!held.contains(s.inode))
                return "127.0.0.1:" + std::to_string(port) + " is held by another process";
            ours = true;
        }
        if (!ours)
            return "127.0.0.1:" + std::to_string(port) + " is not bound";
    }
    // An empty ports list passes.
    return {};
}

std::string loopback_ports_owned(pid_t pid, const std::vector<unsigned> &ports)
{
    std::vector<UdpSocket> table;
    // A missing IPv4 table is an error; a missing IPv6 table is tolerated.
    for (const bool v6 : {false, true}) {
        std::string text;
        // This thread's network namespace, as the daemon was started in it.
        if (!read_small_file(v6 ? "/proc/thread-self/net/udp6" : "/proc/thread-self/net/udp", text)) {
            if (v6)
                continue; // no IPv6 in this kernel: no IPv6 socket either
            return "/proc/net/udp cannot be read";
        }
        const auto rows = parse_udp_table(text, v6);
        if (!rows)
            return std::string(v6 ? "/proc/net/udp6" : "/proc/net/udp") + " is not a socket table";
        table.insert(table.end(), rows->begin(), rows->end());
    }
    // No pid: whether anyone at all holds them.
    const auto held = pid > 0 ? process_sockets(pid) : std::set<unsigned long long>{};
    if (!held)
        return "the descriptors of pid " + std::to_string(pid) + " cannot be read";
    return loopback_ports_owned(table, *held, ports);
}

} // namespace kvdlinux
