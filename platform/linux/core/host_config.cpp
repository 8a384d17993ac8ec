/*
 * Reads a HOST.json file and turns it into a checked HostConfig, or into one error line that names
 * the file. load_host_config reads at most 1 MiB, then parse_host_config parses the JSON without
 * exceptions and refuses any top-level key it does not know. It then runs the read_* steps in a
 * fixed order. Each step fills the shared cfg, or records a message in the shared Checker and
 * returns false, and the first failure ends the parse. The order matters: ports come before
 * bridges, because a bridge may not share a name with a port, and both come before tunnels, which
 * are checked against them. Relative paths are made absolute against the directory that holds the
 * file.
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

#include "private_file.h"

namespace kvdlinux {

namespace {

using json = nlohmann::json;

// 1 << 20 is 1048576 bytes, which is the "larger than 1 MiB" named in load_host_config's message.
constexpr std::size_t kMaxHostFile = 1 << 20;
// The upper bound read_ports puts on the "ports" list.
constexpr std::size_t kMaxPorts = 64;

bool valid_ip(const std::string &text)
{
    // Sized for an IPv6 address, so the same buffer also holds the smaller IPv4 result.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool valid_mac(const std::string &text)
{
    // Six hex pairs and five colons make 17 characters, as in "02:00:00:00:00:01".
    if (text.size() != 17)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Indexes 2, 5, 8, 11 and 14 must be ':'. All other indexes must be hex digits of either
        // case; read_board lowercases the accepted text.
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
    // A name is at most 253 characters and may not start or end with a dot.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.')
        return false;
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            // A dot with an empty label before it means two dots in a row, as in "a..b".
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_')
            return false;
        // A label longer than 63 characters is refused; the count restarts after each dot.
        if (++label > 63)
            return false;
    }
    return true;
}

std::string lower(std::string s)
{
    // The char is cast to unsigned char before tolower, because a negative char value would be
    // undefined for tolower.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Examples: "HOST.json" gives ".", "/HOST.json" gives "/", and "etc/kvd/HOST.json" gives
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
    // A relative base is first anchored at the current directory. With cwd "/root", base "." gives
    // "/root" and base "etc" gives "/root/etc". If getcwd fails, the path comes back unchanged and
    // still relative.
    if (path.empty() || path.front() != '/') {
        std::string b = base;
        if (b.empty() || b.front() != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) == nullptr)
                return path;
            b = std::string(cwd) + (b == "." ? "" : "/" + b);
        }
        joined = b + "/" + path;
    }
    std::string out;
    std::size_t i = 0;
    // Splits on '/' and keeps every part except empty and "." parts. For example, "/a//./b/"
    // becomes "/a/b", and an input with no parts left becomes "/".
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
    return out.empty() ? "/" : out;
}

// Holds the one failure message of a parse. path_ is a reference, so the path string must outlive
// the Checker.
class Checker {
public:
    explicit Checker(const std::string &path) : path_(path) {}

    // Always returns false, so that callers can write "return c.fail(...)". A later call replaces
    // the earlier message.
    bool fail(const std::string &what)
    {
        message_ = path_ + ": " + what;
        return false;
    }
    Error error() const { return Error(kInternal, message_); }

private:
    const std::string &path_;
    std::string message_;
};

} // namespace

bool valid_ifname(const std::string &name)
{
    // Linux interface names hold at most 15 bytes plus the terminating NUL, which gives the size()
    // >= 16 bound.
    if (name.empty() || name.size() >= 16 || name == "." || name == "..")
        return false;
    return std::ranges::all_of(name, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Also none of lldpd's pattern characters (the port list becomes its
        // interface pattern), nor quotes or '#' (names go into nft and
        // dnsmasq text, where '#' starts a comment).
        static constexpr std::string_view kRefused = "/:\"'\\#,*?![]";
        // The bounds 0x21..0x7e also refuse space, control bytes and every non-ASCII byte.
        return kRefused.find(c) == std::string_view::npos && std::isspace(u) == 0 && u >= 0x21 && u < 0x7f;
    });
}

int HostConfig::bridge_number(const std::string &name) const
{
    // Searches the map's values linearly. read_bridges uses this to catch one name given to two
    // numbers.
    for (const auto &[number, bridge] : bridges)
        if (bridge == name)
            return number;
    return -1;
}

const std::string *HostConfig::bridge_name(int number) const
{
    const auto it = bridges.find(number);
    // The pointer aims into the bridges map and stays valid only while that entry is there.
    return it == bridges.end() ? nullptr : &it->second;
}

namespace {

// read_ca_cert also uses this test for its path, which is written as a quoted value.
bool safe_state_dir(const std::string &dir)
{
    // The path goes into daemons' files (dnsmasq's log-facility=, hostapd's
    // ctrl_interface=): nothing there may end a line or a quoted value.
    return dir.find_first_of("\"'\\#") == std::string::npos && std::ranges::none_of(dir, [](char ch) {
               const auto u = static_cast<unsigned char>(ch);
               return u < 0x20 || u == 0x7f;
           });
}

bool read_state_dir(const json &root, const std::string &path, Checker &c, HostConfig &cfg)
{
    const auto sd = root.find("state_dir");
    if (sd == root.end())
        return c.fail("missing key \"state_dir\"");
    if (!sd->is_string() || sd->get<std::string>().empty() ||
        sd->get<std::string>().find('\0') != std::string::npos)
        return c.fail("\"state_dir\" must be a non-empty path");
    if (!safe_state_dir(sd->get<std::string>()))
        return c.fail("\"state_dir\" must be a path without control characters, quotes, backslashes or '#'");
    // A relative path is anchored at the HOST.json's directory. For example, "state" in
    // "/etc/kvd/HOST.json" becomes "/etc/kvd/state".
    cfg.state_dir = absolute_path(sd->get<std::string>(), dirname_of(path));
    return true;
}

bool read_ports(const json &root, Checker &c, HostConfig &cfg)
{
    const auto ports = root.find("ports");
    if (ports == root.end())
        return c.fail("missing key \"ports\"");
    if (!ports->is_array() || ports->empty() || ports->size() > kMaxPorts)
        return c.fail("\"ports\" must be a list of 1 to " + std::to_string(kMaxPorts) + " interface names");
    for (const json &p : *ports) {
        if (!p.is_string() || !valid_ifname(p.get<std::string>()))
            return c.fail("\"ports\": " + p.dump() + " is not an interface name");
        std::string name = p.get<std::string>();
        // Duplicate names are found by a linear search over the names kept so far, at most 64 of
        // them.
        if (std::ranges::find(cfg.ports, name) != cfg.ports.end())
            return c.fail("\"ports\": \"" + name + "\" is listed twice");
        cfg.ports.push_back(std::move(name));
    }
    return true;
}

bool read_bridges(const json &root, Checker &c, HostConfig &cfg)
{
    const auto br = root.find("bridges");
    // The built-in map is used only when the key is absent. A present "bridges" object replaces it
    // entirely, so numbers it leaves out have no bridge.
    if (br == root.end()) {
        cfg.bridges = {{0, "br-lan"},   {1, "br-guest"}, {8, "br-tun"},
                       {16, "br-tun0"}, {17, "br-tun1"}, {18, "br-tun2"}};
        return true;
    }
    if (!br->is_object())
        return c.fail("\"bridges\" must map bridge numbers to bridge names");
    for (const auto &item : br->items()) {
        const std::string &key = item.key();
        int number = -1;
        const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
        // from_chars with the end-pointer check refuses "1x", " 1" and "+1". "-1" parses but fails
        // number < 0. The leading-zero test refuses "08", so each number has only one spelling,
        // while "0" itself is accepted.
        if (ec != std::errc() || end != key.data() + key.size() || number < 0 || number > 4095 ||
            (key.size() > 1 && key[0] == '0'))
            return c.fail("\"bridges\": key \"" + key + "\" is not a bridge number 0..4095");
        if (!item.value().is_string() || !valid_ifname(item.value().get<std::string>()))
            return c.fail("\"bridges\": \"" + key + "\" must name a bridge interface");
        const std::string name = item.value().get<std::string>();
        if (cfg.bridge_number(name) >= 0)
            return c.fail("\"bridges\": \"" + name + "\" is named for two bridge numbers");
        // This check depends on read_ports having filled cfg.ports before this step.
        if (std::ranges::find(cfg.ports, name) != cfg.ports.end())
            return c.fail("\"bridges\": \"" + name + "\" is also a port");
        cfg.bridges[number] = name;
    }
    return true;
}

bool read_board(const json &root, Checker &c, HostConfig &cfg)
{
    if (const auto mac = root.find("base_mac"); mac != root.end()) {
        if (!mac->is_string() || !valid_mac(mac->get<std::string>()))
            return c.fail("\"base_mac\" must be a MAC address like \"02:00:00:00:00:01\"");
        cfg.base_mac = lower(mac->get<std::string>());
    }
    if (const auto w = root.find("wan_detect_mode"); w != root.end()) {
        // The range is checked on the long long value before narrowing to int. A float such as 5.0
        // fails is_number_integer.
        if (!w->is_number_integer() || w->get<long long>() < 0 || w->get<long long>() > 1000)
            return c.fail("\"wan_detect_mode\" must be an integer 0..1000");
        cfg.wan_detect_mode = w->get<int>();
    }
    if (const auto nas = root.find("nas_ip"); nas != root.end()) {
        if (!nas->is_string() || !valid_ip(nas->get<std::string>()))
            return c.fail("\"nas_ip\" must be an IP address");
        cfg.nas_ip = nas->get<std::string>();
    }
    if (const auto r = root.find("eap_reauth_period"); r != root.end()) {
        const bool integer = r->is_number_integer();
        const long long v = integer ? r->get<long long>() : -1;
        // v is -1 when the value is not an integer, so one test covers both cases. For example, 0
        // is accepted (off), 30 is refused, and 60 and 86400 are accepted.
        if (!integer || v < 0 || v > 86400 || (v > 0 && v < 60))
            return c.fail("\"eap_reauth_period\" must be 0 (off) or 60..86400 seconds");
        cfg.eap_reauth_period = static_cast<int>(v);
    }
    return true;
}

bool read_ca_cert(const json &root, const std::string &path, Checker &c, HostConfig &cfg)
{
    const auto ca = root.find("ca_cert");
    if (ca == root.end())
        return true;
    // The path goes into wpa_supplicant's file as a quoted value.
    if (!ca->is_string() || ca->get<std::string>().empty() ||
        ca->get<std::string>().find('\0') != std::string::npos || !safe_state_dir(ca->get<std::string>()))
        return c.fail("\"ca_cert\" must be the path of a PEM file, without control characters, quotes, "
                      "backslashes or '#'");
    cfg.ca_cert = absolute_path(ca->get<std::string>(), dirname_of(path));
    return true;
}

// A DNS name a certificate may carry: letters, digits, '-' and '.', no
// empty label; it goes into daemons' files unquoted and into a pattern.
bool valid_server_name(const std::string &v)
{
    // This is stricter than valid_dns_name: no '_' is allowed, and doubled dots are found with
    // find("..") rather than by counting labels.
    if (v.empty() || v.size() > 253 || v.front() == '.' || v.back() == '.' ||
        v.find("..") != std::string::npos)
        return false;
    return std::ranges::all_of(v, [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '.';
    });
}

bool read_server_name(const json &root, Checker &c, HostConfig &cfg)
{
    if (const auto n = root.find("server_name"); n != root.end()) {
        if (!n->is_string() || !valid_server_name(n->get<std::string>()))
            return c.fail("\"server_name\" must be a DNS name (letters, digits, '-' and '.')");
        cfg.server_name = n->get<std::string>();
    }
    // Optional; when given, it must be an integer from 1 to kMabLearnLimitMax.
    if (const auto l = root.find("mab_learn_limit"); l != root.end()) {
        if (!l->is_number_integer() || l->get<long long>() < 1 ||
            l->get<long long>() > portaccess::kMabLearnLimitMax)
            return c.fail("\"mab_learn_limit\" must be 1.." + std::to_string(portaccess::kMabLearnLimitMax));
        cfg.mab_learn_limit = static_cast<int>(l->get<long long>());
    }
    return true;
}

// A radsecproxy value: printable, no space, quote, backslash, brace or '#'.
bool proxy_value(const std::string &v)
{
    // Length must be 1..128. Bytes must lie above 0x20 and below 0x7f, which refuses space,
    // control bytes and non-ASCII bytes.
    return !v.empty() && v.size() <= 128 && std::ranges::all_of(v, [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u > 0x20 && u < 0x7f && std::string_view("\"\\#'{}").find(ch) == std::string_view::npos;
    });
}

// A text member of an upstream, when present; false for another type.
bool member_text(const json &u, const char *key, std::string &out)
{
    const auto it = u.find(key);
    // When the member is absent, out is left untouched, so the caller's default stays. For this
    // reason, an absent "addr" stays empty and then fails valid_ip.
    if (it == u.end())
        return true;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

// A port member of an upstream, when present: 1..65535.
bool member_port(const json &u, const char *key, int &out)
{
    const auto it = u.find(key);
    if (it == u.end())
        return true;
    // Integer values outside 1..65535 are refused, and so are floats and strings.
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 65535)
        return false;
    out = static_cast<int>(it->get<long long>());
    return true;
}

// RadSec: one port, the well-known secret unless given, three PEM files.
bool read_tls_upstream(const json &u, const std::string &path, const std::string &where, Checker &c,
                       portaccess::ProxyUpstream &up)
{
    // The defaults are set before reading, so an absent "port" keeps 2083 and an absent "secret"
    // keeps "radsec". The accounting port always equals the one port.
    up.auth_port = 2083;
    up.secret = "radsec"; // RFC 6614
    if (!member_port(u, "port", up.auth_port))
        return c.fail(where + ".port must be 1..65535");
    up.acct_port = up.auth_port;
    if (u.contains("auth_port") || u.contains("acct_port"))
        return c.fail(where + ": a RadSec upstream has one \"port\"");
    for (const auto &[key, out] : {std::pair<const char *, std::string *>{"ca_cert", &up.ca_cert},
                                   {"client_cert", &up.client_cert},
                                   {"client_key", &up.client_key}}) {
        std::string v;
        // An absent file leaves v empty, which proxy_value refuses, so all three PEM paths are
        // required for "tls".
        if (!member_text(u, key, v) || !proxy_value(v))
            return c.fail(where + "." + key +
                          " must be the path of a PEM file, without spaces, quotes, backslashes or '#'");
        *out = absolute_path(v, dirname_of(path));
    }
    return true;
}

bool read_proxy_upstream(const json &u, const std::string &path, const std::string &where, Checker &c,
                         HostConfig &cfg)
{
    // The union of the udp and tls keys. The checks below refuse the keys that belong to the other
    // transport.
    static const std::set<std::string> keys = {"addr",       "transport",  "auth_port", "acct_port",
                                               "port",       "secret",     "ca_cert",   "client_cert",
                                               "client_key", "server_name"};
    if (!u.is_object())
        return c.fail(where + " must be an object");
    for (const auto &item : u.items()) {
        if (!keys.contains(item.key()))
            return c.fail(where + ": unknown key \"" + item.key() + "\"");
    }
    portaccess::ProxyUpstream up;
    // When "transport" is absent, the upstream is treated as "udp".
    std::string transport = "udp";
    if (!member_text(u, "addr", up.addr) || !valid_ip(up.addr))
        return c.fail(where + ".addr must be an IP address");
    if (!member_text(u, "transport", transport) || (transport != "udp" && transport != "tls"))
        return c.fail(where + ".transport must be \"udp\" or \"tls\"");
    up.tls = transport == "tls";
    // This runs before the secret check, so a tls upstream without "secret" is checked with
    // "radsec" in place and passes.
    if (up.tls && !read_tls_upstream(u, path, where, c, up))
        return false;
    if (!member_text(u, "server_name", up.server_name) ||
        (u.contains("server_name") && !valid_server_name(up.server_name)))
        return c.fail(where + ".server_name must be a DNS name (letters, digits, '-' and '.')");
    if (!up.tls && u.contains("server_name"))
        return c.fail(where + ": server_name belongs to a \"tls\" upstream");
    if (!up.tls) {
        // For udp, auth_port and acct_port are each optional, and each keeps the ProxyUpstream
        // value when absent.
        if (!member_port(u, "auth_port", up.auth_port) || !member_port(u, "acct_port", up.acct_port))
            return c.fail(where + ".auth_port and .acct_port must be 1..65535");
        if (u.contains("port") || u.contains("ca_cert") || u.contains("client_cert") ||
            u.contains("client_key"))
            return c.fail(where + ": port and certificates belong to a \"tls\" upstream");
    }
    if (!member_text(u, "secret", up.secret) || !proxy_value(up.secret))
        return c.fail(where + ".secret must be 1..128 printable characters without spaces, quotes, "
                              "backslashes, braces or '#'");
    cfg.proxy_upstreams.push_back(std::move(up));
    return true;
}

bool read_radius_proxy(const json &root, const std::string &path, Checker &c, HostConfig &cfg)
{
    const auto proxy = root.find("radius_proxy");
    if (proxy == root.end())
        return true;
    // The object must hold exactly one key, "upstreams".
    if (!proxy->is_object() || proxy->size() != 1 || !proxy->contains("upstreams"))
        return c.fail("\"radius_proxy\" must be {\"upstreams\": [...]}");
    const json &ups = (*proxy)["upstreams"];
    if (!ups.is_array() || ups.empty() || ups.size() > 4)
        return c.fail("\"radius_proxy\".upstreams must list 1 to 4 servers");
    for (std::size_t i = 0; i < ups.size(); ++i) {
        // where names the entry in messages, e.g. "\"radius_proxy\".upstreams[2].addr must be an
        // IP address".
        if (!read_proxy_upstream(ups[i], path, "\"radius_proxy\".upstreams[" + std::to_string(i) + "]", c,
                                 cfg))
            return false;
    }
    return true;
}

bool read_tunnels(const json &root, Checker &c, HostConfig &cfg)
{
    const auto tunnels = root.find("tunnels");
    if (tunnels == root.end())
        return true;
    // parse_tunnels returns a message on failure. It needs the bridge map and the ports, so this
    // step runs last.
    if (auto why = parse_tunnels(*tunnels, cfg.bridges, cfg.ports, &cfg.tunnels))
        return c.fail(*why);
    return true;
}

bool read_dns(const json &root, Checker &c, HostConfig &cfg)
{
    if (const auto up = root.find("dns_upstream"); up != root.end()) {
        // An empty list is accepted; the cap is 16 addresses.
        if (!up->is_array() || up->size() > 16)
            return c.fail("\"dns_upstream\" must be a list of at most 16 IP addresses");
        for (const json &a : *up) {
            if (!a.is_string() || !valid_ip(a.get<std::string>()))
                return c.fail("\"dns_upstream\": " + a.dump() + " is not an IP address");
            cfg.dns_upstream.push_back(a.get<std::string>());
        }
    }
    if (const auto hosts = root.find("dns_hosts"); hosts != root.end()) {
        if (!hosts->is_object() || hosts->size() > 4096)
            return c.fail("\"dns_hosts\" must map names to IP addresses");
        for (const auto &item : hosts->items()) {
            // Names follow valid_dns_name, so '_' is allowed here, unlike in server_name.
            if (!valid_dns_name(item.key()))
                return c.fail("\"dns_hosts\": \"" + item.key() + "\" is not a DNS name");
            if (!item.value().is_string() || !valid_ip(item.value().get<std::string>()))
                return c.fail("\"dns_hosts\": the address of \"" + item.key() + "\" is not an IP address");
            cfg.dns_hosts[item.key()] = item.value().get<std::string>();
        }
    }
    return true;
}

} // namespace

Result<HostConfig> parse_host_config(const std::string &path, const std::string &text)
{
    Checker c(path);
    // With exceptions off, malformed text yields a discarded value instead of throwing, and that
    // value is tested next.
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        c.fail("not valid JSON");
        return c.error();
    }
    if (!root.is_object()) {
        c.fail("expected a JSON object at the top");
        return c.error();
    }
    // Every key that one of the read_* steps reads has to be listed here, or files using it are
    // refused as unknown.
    static const std::set<std::string> known = {
        "state_dir",    "ports",       "bridges",         "base_mac", "wan_detect_mode",
        "dns_upstream", "dns_hosts",   "nas_ip",          "ca_cert",  "eap_reauth_period",
        "radius_proxy", "server_name", "mab_learn_limit", "tunnels"};
    for (const auto &item : root.items()) {
        if (!known.contains(item.key())) {
            c.fail("unknown key \"" + item.key() + "\"");
            return c.error();
        }
    }
    HostConfig cfg;
    cfg.file = path;
    // The || chain stops at the first step that fails, so only that step's message is returned.
    if (!read_state_dir(root, path, c, cfg) || !read_ports(root, c, cfg) || !read_bridges(root, c, cfg) ||
        !read_board(root, c, cfg) || !read_dns(root, c, cfg) || !read_ca_cert(root, path, c, cfg) ||
        !read_radius_proxy(root, path, c, cfg) || !read_server_name(root, c, cfg) ||
        !read_tunnels(root, c, cfg))
        return c.error();
    return cfg;
}

Result<HostConfig> load_host_config(const std::string &path)
{
    std::string text;
    // read_small_file returns an errno value, with EFBIG when the file is larger than
    // kMaxHostFile.
    const int rc = read_small_file(path, kMaxHostFile, &text);
    if (rc != 0)
        return Error::from_errno(
            kInternal, rc,
            path + ": cannot read the file: " + (rc == EFBIG ? "larger than 1 MiB" : std::strerror(rc)));
    return parse_host_config(path, text);
}

} // namespace kvdlinux
