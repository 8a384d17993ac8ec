/*
 * Reads a host file of at most 1 MiB, parses it as JSON and checks every key, yielding a
 * HostConfig or nullopt with one error line of the form "path: problem". load_host_config does the
 * read and parse_host_config the checks, which run in a fixed order: unknown keys first, then
 * state_dir, ports, bridges, and the optional keys. The first problem found stops the parse.
 * Bridge names are compared against the ports already collected, so ports must be parsed before
 * bridges.
 */
#include "host_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "atomic_file.h"

namespace kvdlinux {

namespace {

using json = nlohmann::json;

// The read limit; a larger file is reported as "larger than 1 MiB".
constexpr std::size_t kMaxHostFile = 1 << 20;
// Upper bound on the "ports" list; at least one port is also required.
constexpr std::size_t kMaxPorts = 64;

bool valid_ip(const std::string &text)
{
    // Sized for an IPv6 address, so it also holds an IPv4 one; only the textual forms inet_pton
    // accepts pass, without brackets or a prefix length.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool valid_mac(const std::string &text)
{
    // Six hex pairs and five colons make exactly 17 characters, as in "02:00:00:00:00:01".
    if (text.size() != 17)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Positions 2, 5, 8, 11 and 14 hold the colons; every other position must be a hex digit
        // of either case.
        if (i % 3 == 2) {
            if (c != ':')
                return false;
        } else if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// A DNS name dnsmasq can serve: labels of letters, digits, '-' and '_'.
bool valid_dns_name(const std::string &name)
{
    // 253 is the longest name allowed, and a leading or trailing dot would give an empty label.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.')
        return false;
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            // Two dots in a row ("a..b") mean an empty label.
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_')
            return false;
        // A label longer than 63 characters is refused.
        if (++label > 63)
            return false;
    }
    return true;
}

std::string lower(std::string s)
{
    // The cast to unsigned char keeps tolower defined for bytes above 0x7f.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Examples: "host.json" gives ".", "/host.json" gives "/", and "etc/kvd/host.json" gives
// "etc/kvd".
std::string dirname_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Makes a path absolute (against base when relative) and drops "." parts
// and repeated slashes. ".." is kept as written.
std::string absolute_path(const std::string &path, const std::string &base)
{
    std::string joined = path;
    if (path.empty() || path.front() != '/') {
        std::string b = base;
        // A relative base is put under the working directory; base "." becomes the working
        // directory itself.
        if (b.empty() || b.front() != '/') {
            char cwd[4096];
            // When getcwd fails, the path is returned unchanged and may stay relative.
            if (getcwd(cwd, sizeof cwd) == nullptr)
                return path;
            b = std::string(cwd) + (b == "." ? "" : "/" + b);
        }
        joined = b + "/" + path;
    }
    std::string out;
    std::size_t i = 0;
    // Rebuilds the path part by part. For example, "/etc//./kvd/state/" gives "/etc/kvd/state".
    while (i < joined.size()) {
        while (i < joined.size() && joined[i] == '/')
            ++i;
        const std::size_t j = joined.find('/', i);
        const std::string part = joined.substr(i, j == std::string::npos ? std::string::npos : j - i);
        i = j == std::string::npos ? joined.size() : j;
        if (part.empty() || part == ".")
            continue;
        out += "/" + part;
    }
    // A path made only of slashes and "." parts comes out as "/".
    return out.empty() ? "/" : out;
}

// Records the first failure message. It keeps a reference to the path, so the path must outlive
// the Checker; a null err means messages are dropped.
class Checker {
public:
    Checker(const std::string &path, std::string *err) : path_(path), err_(err) {}

    // Always returns false.
    bool fail(const std::string &what)
    {
        if (err_ != nullptr)
            *err_ = path_ + ": " + what;
        return false;
    }

private:
    const std::string &path_;
    std::string *err_;
};

} // namespace

bool valid_ifname(const std::string &name)
{
    // Shorter than 16 leaves room for the terminating NUL in a kernel interface name.
    if (name.empty() || name.size() >= 16 || name == "." || name == "..")
        return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Also none of lldpd's pattern characters (the port list becomes its
        // interface pattern) nor quotes (names go into nft and dnsmasq text).
        static constexpr std::string_view kRefused = "/:\"'\\,*?![]";
        // Bytes below 0x21 (space and control characters) and from 0x7f up (DEL and non-ASCII) are
        // refused.
        if (kRefused.find(c) != std::string_view::npos || std::isspace(u) != 0 || u < 0x21 || u >= 0x7f)
            return false;
    }
    return true;
}

// Linear search by name; -1 when no number maps to it. The parser uses it to refuse a name given
// to two numbers.
int HostConfig::bridge_number(const std::string &name) const
{
    for (const auto &[number, bridge] : bridges)
        if (bridge == name)
            return number;
    return -1;
}

const std::string *HostConfig::bridge_name(int number) const
{
    const auto it = bridges.find(number);
    // The pointer points into the map and stays valid only while the map is not changed.
    return it == bridges.end() ? nullptr : &it->second;
}

std::optional<HostConfig> parse_host_config(const std::string &path, const std::string &text,
                                            std::string *err)
{
    Checker c(path, err);
    // With exceptions off, invalid JSON gives a discarded value rather than throwing.
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        c.fail("not valid JSON");
        return std::nullopt;
    }
    if (!root.is_object()) {
        c.fail("expected a JSON object at the top");
        return std::nullopt;
    }

    static const std::set<std::string> known = {"state_dir",       "ports",        "bridges",   "base_mac",
                                                "wan_detect_mode", "dns_upstream", "dns_hosts", "nas_ip"};
    // Any key outside the known set fails before any value is checked.
    for (const auto &item : root.items()) {
        if (known.count(item.key()) == 0) {
            c.fail("unknown key \"" + item.key() + "\"");
            return std::nullopt;
        }
    }

    HostConfig cfg;
    cfg.file = path;

    const auto sd = root.find("state_dir");
    if (sd == root.end()) {
        c.fail("missing key \"state_dir\"");
        return std::nullopt;
    }
    // An embedded NUL would cut the path short wherever it is passed on as a C string.
    if (!sd->is_string() || sd->get<std::string>().empty() ||
        sd->get<std::string>().find('\0') != std::string::npos) {
        c.fail("\"state_dir\" must be a non-empty path");
        return std::nullopt;
    }
    // The path goes into daemons' files (dnsmasq's log-facility=, hostapd's
    // ctrl_interface=): nothing there may end a line or a quoted value.
    if (sd->get<std::string>().find_first_of("\"'\\#") != std::string::npos ||
        std::any_of(sd->get<std::string>().begin(), sd->get<std::string>().end(), [](char ch) {
            // Control characters are 0x00 to 0x1f and 0x7f.
            return static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) == 0x7f;
        })) {
        c.fail("\"state_dir\" must be a path without control characters, quotes, backslashes or '#'");
        return std::nullopt;
    }
    // A relative state_dir is resolved against the host file's own directory, not the working
    // directory. For example, "state" in "/etc/kvd/host.json" gives "/etc/kvd/state".
    cfg.state_dir = absolute_path(sd->get<std::string>(), dirname_of(path));

    const auto ports = root.find("ports");
    if (ports == root.end()) {
        c.fail("missing key \"ports\"");
        return std::nullopt;
    }
    if (!ports->is_array() || ports->empty() || ports->size() > kMaxPorts) {
        c.fail("\"ports\" must be a list of 1 to " + std::to_string(kMaxPorts) + " interface names");
        return std::nullopt;
    }
    // Ports keep their order in the file; any non-string, invalid name or repeat fails.
    for (const json &p : *ports) {
        if (!p.is_string() || !valid_ifname(p.get<std::string>())) {
            c.fail("\"ports\": " + p.dump() + " is not an interface name");
            return std::nullopt;
        }
        const std::string name = p.get<std::string>();
        for (const std::string &seen : cfg.ports) {
            if (seen == name) {
                c.fail("\"ports\": \"" + name + "\" is listed twice");
                return std::nullopt;
            }
        }
        cfg.ports.push_back(name);
    }

    const auto br = root.find("bridges");
    if (br == root.end()) {
        // Used only when "bridges" is absent.
        cfg.bridges = {{0, "br-lan"},   {1, "br-guest"}, {8, "br-tun"},
                       {16, "br-tun0"}, {17, "br-tun1"}, {18, "br-tun2"}};
    } else {
        if (!br->is_object()) {
            c.fail("\"bridges\" must map bridge numbers to bridge names");
            return std::nullopt;
        }
        for (const auto &item : br->items()) {
            const std::string &key = item.key();
            int number = -1;
            // The whole key must be digits. Leading zeros are refused, so "07" fails while "0"
            // passes; "-1" parses but fails the range check.
            const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
            if (ec != std::errc() || end != key.data() + key.size() || number < 0 || number > 4095 ||
                (key.size() > 1 && key[0] == '0')) {
                c.fail("\"bridges\": key \"" + key + "\" is not a bridge number 0..4095");
                return std::nullopt;
            }
            if (!item.value().is_string() || !valid_ifname(item.value().get<std::string>())) {
                c.fail("\"bridges\": \"" + key + "\" must name a bridge interface");
                return std::nullopt;
            }
            const std::string name = item.value().get<std::string>();
            // A name already stored under another number is refused.
            if (cfg.bridge_number(name) >= 0) {
                c.fail("\"bridges\": \"" + name + "\" is named for two bridge numbers");
                return std::nullopt;
            }
            // A bridge may not share its name with a configured port.
            for (const std::string &port : cfg.ports) {
                if (port == name) {
                    c.fail("\"bridges\": \"" + name + "\" is also a port");
                    return std::nullopt;
                }
            }
            cfg.bridges[number] = name;
        }
    }

    if (const auto mac = root.find("base_mac"); mac != root.end()) {
        if (!mac->is_string() || !valid_mac(mac->get<std::string>())) {
            c.fail("\"base_mac\" must be a MAC address like \"02:00:00:00:00:01\"");
            return std::nullopt;
        }
        // Stored in lower case, so "02:AB:..." and "02:ab:..." give the same base_mac.
        cfg.base_mac = lower(mac->get<std::string>());
    }

    if (const auto w = root.find("wan_detect_mode"); w != root.end()) {
        // The range is checked on a long long before narrowing to int, so a huge integer cannot
        // wrap into range.
        if (!w->is_number_integer() || w->get<long long>() < 0 || w->get<long long>() > 1000) {
            c.fail("\"wan_detect_mode\" must be an integer 0..1000");
            return std::nullopt;
        }
        cfg.wan_detect_mode = w->get<int>();
    }

    if (const auto up = root.find("dns_upstream"); up != root.end()) {
        // An empty list is accepted and leaves dns_upstream empty.
        if (!up->is_array() || up->size() > 16) {
            c.fail("\"dns_upstream\" must be a list of at most 16 IP addresses");
            return std::nullopt;
        }
        for (const json &a : *up) {
            if (!a.is_string() || !valid_ip(a.get<std::string>())) {
                c.fail("\"dns_upstream\": " + a.dump() + " is not an IP address");
                return std::nullopt;
            }
            cfg.dns_upstream.push_back(a.get<std::string>());
        }
    }

    if (const auto hosts = root.find("dns_hosts"); hosts != root.end()) {
        // At most 4096 names are allowed, each a valid DNS name mapped to an IP address string.
        if (!hosts->is_object() || hosts->size() > 4096) {
            c.fail("\"dns_hosts\" must map names to IP addresses");
            return std::nullopt;
        }
        for (const auto &item : hosts->items()) {
            if (!valid_dns_name(item.key())) {
                c.fail("\"dns_hosts\": \"" + item.key() + "\" is not a DNS name");
                return std::nullopt;
            }
            if (!item.value().is_string() || !valid_ip(item.value().get<std::string>())) {
                c.fail("\"dns_hosts\": the address of \"" + item.key() + "\" is not an IP address");
                return std::nullopt;
            }
            // Names are stored as written, without folding their case.
            cfg.dns_hosts[item.key()] = item.value().get<std::string>();
        }
    }

    if (const auto nas = root.find("nas_ip"); nas != root.end()) {
        if (!nas->is_string() || !valid_ip(nas->get<std::string>())) {
            c.fail("\"nas_ip\" must be an IP address");
            return std::nullopt;
        }
        cfg.nas_ip = nas->get<std::string>();
    }
    return cfg;
}

std::optional<HostConfig> load_host_config(const std::string &path, std::string *err)
{
    std::string text;
    // A nonzero result is an errno value; EFBIG marks a file over the limit.
    const int rc = read_small_file(path, kMaxHostFile, &text);
    if (rc != 0) {
        if (err != nullptr)
            *err =
                path + ": cannot read the file: " + (rc == EFBIG ? "larger than 1 MiB" : std::strerror(rc));
        return std::nullopt;
    }
    // A file that was read is passed on together with its path, so every parse error names the
    // file.
    return parse_host_config(path, text, err);
}

} // namespace kvdlinux
