/*
 * Converts the store to and from its JSON text, and loads and saves it in the state directory.
 * store_json writes every field in a fixed key order through ordered_json. parse_store reads
 * through Reader, which keeps the first failure and turns every later call into a no-op, and then
 * runs check_store_values so that a value no set would accept fails the parse. Reading starts from
 * Store::defaults for the host's ports: keys absent from the file keep their defaults, and a file
 * port not in the list is checked and then dropped. A missing directory or file loads as the
 * defaults.
 */
#include "store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "private_file.h"
#include "status_codes.h"
#include "store_check.h"

namespace kvdlinux {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// 16 MiB, the most read_file_at is asked to read of platform.json.
constexpr std::size_t kMaxStoreFile = 16u << 20;

// An unset optional is written as JSON null, which optional_integer reads back as a reset
// optional, so unset survives a save and a load.
ojson opt_value(const std::optional<int> &v) { return v ? ojson(*v) : ojson(nullptr); }

// Every one of the KVD_AAA_SERVERS slots is written, empty ones included.
ojson servers_json(const std::array<Server, KVD_AAA_SERVERS> &servers)
{
    ojson list = ojson::array();
    for (const Server &s : servers)
        list.push_back(ojson{{"addr", s.addr}, {"port", s.port}, {"secret", s.secret}});
    return list;
}

// Reads a JSON document with a path for messages; every check fails the
// whole parse with one line.
class Reader {
public:
    // file_ only refers to the caller's string, so that string must outlive the Reader;
    // parse_store passes its own path parameter.
    explicit Reader(const std::string &file) : file_(file) {}

    bool ok() const { return ok_; }
    Error error() const { return Error(kInternal, message_); }

    // A key listed in allowed but missing from obj is not an error: each reader leaves its field
    // unchanged when its key is absent. Returns false once the Reader has already failed, so
    // callers stop descending into nested objects.
    bool keys(const json &obj, const std::string &where, std::initializer_list<const char *> allowed)
    {
        if (!ok_)
            return false;
        if (!obj.is_object())
            return fail("wrong type at " + where + ": expected an object");
        for (const auto &item : obj.items()) {
            bool found = false;
            for (const char *k : allowed)
                found = found || item.key() == k;
            if (!found)
                return fail("unknown key \"" + item.key() + "\" at " + where);
        }
        return true;
    }

    // fits accepts only a JSON integer within int's range. For example, 1.5, "1" or 2147483648
    // fails, and out keeps its previous value.
    void integer(const json &obj, const char *key, const std::string &where, int &out)
    {
        const auto it = obj.find(key);
        if (!ok_ || it == obj.end())
            return;
        if (!fits(*it))
            fail("wrong type at " + where + "." + key + ": expected an integer");
        else
            out = it->get<int>();
    }

    // A null value resets the optional, which is how the file says unset; a missing key leaves out
    // as it was.
    void optional_integer(const json &obj, const char *key, const std::string &where, std::optional<int> &out)
    {
        const auto it = obj.find(key);
        if (!ok_ || it == obj.end())
            return;
        if (it->is_null())
            out.reset();
        else if (!fits(*it))
            fail("wrong type at " + where + "." + key + ": expected an integer or null");
        else
            out = it->get<int>();
    }

    // Kept whole: a value too long for its set is refused afterwards
    // (check_store_values), never cut to fit.
    void text(const json &obj, const char *key, const std::string &where, std::string &out)
    {
        const auto it = obj.find(key);
        if (!ok_ || it == obj.end())
            return;
        if (!it->is_string())
            fail("wrong type at " + where + "." + key + ": expected a string");
        else
            out = it->get<std::string>();
    }

    // Slots past the list's length keep their current values. For example, a one-entry list fills
    // out[0] and leaves out[1] and out[2] untouched.
    void servers(const json &obj, const char *key, const std::string &where,
                 std::array<Server, KVD_AAA_SERVERS> &out)
    {
        const auto it = obj.find(key);
        if (!ok_ || it == obj.end())
            return;
        const std::string at = where + "." + key;
        if (!it->is_array() || it->size() > KVD_AAA_SERVERS) {
            fail("wrong type at " + at + ": expected a list of at most 3 servers");
            return;
        }
        for (std::size_t i = 0; i < it->size(); ++i) {
            const json &s = (*it)[i];
            const std::string sw = at + "[" + std::to_string(i) + "]";
            // A non-object entry or an unknown key ends the loop here, since keys has already
            // failed the Reader.
            if (!keys(s, sw, {"addr", "port", "secret"}))
                return;
            text(s, "addr", sw, out[i].addr);
            integer(s, "port", sw, out[i].port);
            text(s, "secret", sw, out[i].secret);
        }
    }

    // Only the first failure's message is kept. Later calls only return false, so the error names
    // the earliest problem in read order.
    bool fail(const std::string &what)
    {
        if (ok_)
            message_ = file_ + ": " + what;
        ok_ = false;
        return false;
    }

private:
    static bool fits(const json &v)
    {
        if (v.is_number_integer())
            return v.get<long long>() >= std::numeric_limits<int>::min() &&
                   v.get<long long>() <= std::numeric_limits<int>::max();
        return false;
    }

    const std::string &file_;
    std::string message_;
    bool ok_ = true;
};

// "name" is allowed but not read here, because read_ports has already used it to pick the target.
// Sections absent from the file keep the port's current values.
void read_port(Reader &r, const json &p, const std::string &where, PortStore &port)
{
    if (!r.keys(p, where, {"name", "state", "vlan", "attached_bridge", "dnscache", "lldp", "dot1x"}))
        return;
    if (const auto v = p.find("vlan"); v != p.end()) {
        const std::string vw = where + ".vlan";
        if (r.keys(*v, vw, {"bridge", "type", "untag_id", "members"})) {
            r.integer(*v, "bridge", vw, port.vlan.bridge);
            r.integer(*v, "type", vw, port.vlan.type);
            r.integer(*v, "untag_id", vw, port.vlan.untag_id);
            r.text(*v, "members", vw, port.vlan.members);
        }
    }
    // Starting from the current value means an absent key keeps it, while null resets the optional
    // and value_or turns that into 0, the setting where the VLAN tuple's bridge decides.
    std::optional<int> attached = port.attached_bridge;
    r.optional_integer(p, "attached_bridge", where, attached);
    port.attached_bridge = attached.value_or(0);
    r.integer(p, "dnscache", where, port.dnscache);
    r.integer(p, "lldp", where, port.lldp);
    if (const auto d = p.find("dot1x"); d != p.end()) {
        const std::string dw = where + ".dot1x";
        Dot1x &x = port.dot1x;
        if (r.keys(*d, dw,
                   {"role", "mac_bypass", "vlan_aware", "profile_id", "guest_vid", "nas_id_type", "nas_id",
                    "nas_id_delimiter", "eap_identity", "eap_password", "auth_servers", "acct_servers"})) {
            r.integer(*d, "role", dw, x.role);
            r.integer(*d, "mac_bypass", dw, x.mac_bypass);
            r.integer(*d, "vlan_aware", dw, x.vlan_aware);
            r.integer(*d, "profile_id", dw, x.profile_id);
            r.integer(*d, "guest_vid", dw, x.guest_vid);
            r.integer(*d, "nas_id_type", dw, x.nas_id_type);
            r.text(*d, "nas_id", dw, x.nas_id);
            r.integer(*d, "nas_id_delimiter", dw, x.nas_id_delimiter);
            r.text(*d, "eap_identity", dw, x.eap_identity);
            r.text(*d, "eap_password", dw, x.eap_password);
            r.servers(*d, "auth_servers", dw, x.auth_servers);
            r.servers(*d, "acct_servers", dw, x.acct_servers);
        }
    }
}

} // namespace

// Ports keep the order given, and that becomes the store's port order. Only the name is set; every
// other field keeps its default member value.
Store Store::defaults(const std::vector<std::string> &ports)
{
    Store s;
    for (const std::string &name : ports) {
        PortStore p;
        p.name = name;
        s.ports.push_back(std::move(p));
    }
    return s;
}

// ordered_json keeps insertion order, so the keys appear as written here. The output is indented
// by two spaces and ends with a newline; ports follow store.ports order.
std::string store_json(const Store &store)
{
    ojson root;
    root["lldp"] = ojson{{"enabled", store.lldp.enabled},
                         {"interval", opt_value(store.lldp.interval)},
                         {"holdtime", opt_value(store.lldp.holdtime)},
                         {"mgmt", opt_value(store.lldp.mgmt)}};
    ojson ports = ojson::array();
    for (const PortStore &p : store.ports) {
        const Dot1x &x = p.dot1x;
        ojson port;
        port["name"] = p.name;
        port["vlan"] = ojson{{"bridge", p.vlan.bridge},
                             {"type", p.vlan.type},
                             {"untag_id", p.vlan.untag_id},
                             {"members", p.vlan.members}};
        port["attached_bridge"] = p.attached_bridge;
        port["dnscache"] = p.dnscache;
        port["lldp"] = p.lldp;
        port["dot1x"] = ojson{{"role", x.role},
                              {"mac_bypass", x.mac_bypass},
                              {"vlan_aware", x.vlan_aware},
                              {"profile_id", x.profile_id},
                              {"guest_vid", x.guest_vid},
                              {"nas_id_type", x.nas_id_type},
                              {"nas_id", x.nas_id},
                              {"nas_id_delimiter", x.nas_id_delimiter},
                              {"eap_identity", x.eap_identity},
                              {"eap_password", x.eap_password},
                              {"auth_servers", servers_json(x.auth_servers)},
                              {"acct_servers", servers_json(x.acct_servers)}};
        ports.push_back(std::move(port));
    }
    root["ports"] = std::move(ports);
    return root.dump(2) + "\n";
}

namespace {

// An absent "lldp" section leaves the defaults in place. When keys fails, the Reader already holds
// the error.
void read_lldp(Reader &r, const json &root, Lldp &lldp)
{
    const auto l = root.find("lldp");
    if (l == root.end() || !r.keys(*l, "lldp", {"enabled", "interval", "holdtime", "mgmt"}))
        return;
    r.integer(*l, "enabled", "lldp", lldp.enabled);
    r.optional_integer(*l, "interval", "lldp", lldp.interval);
    r.optional_integer(*l, "holdtime", "lldp", lldp.holdtime);
    r.optional_integer(*l, "mgmt", "lldp", lldp.mgmt);
}

void read_ports(Reader &r, const json &root, Store &store)
{
    const auto ps = root.find("ports");
    // The ok check stops the read when read_lldp has already failed; the loop also stops at the
    // first failure.
    if (ps == root.end() || !r.ok())
        return;
    if (!ps->is_array()) {
        r.fail("wrong type at ports: expected a list");
        return;
    }
    std::set<std::string> seen;
    for (std::size_t i = 0; i < ps->size() && r.ok(); ++i) {
        const json &p = (*ps)[i];
        const std::string where = "ports[" + std::to_string(i) + "]";
        // find is called only on an object; otherwise end() stands in so that the test below
        // rejects the entry.
        const auto name = p.is_object() ? p.find("name") : p.end();
        if (!p.is_object() || name == p.end() || !name->is_string()) {
            r.fail("wrong type at " + where + ": expected an object with a \"name\"");
            return;
        }
        // Names are compared as exact strings, so "eth1" listed twice fails, while "eth1" and
        // "ETH1" are two different ports.
        if (!seen.insert(name->get<std::string>()).second) {
            r.fail("port \"" + name->get<std::string>() + "\" is listed twice");
            return;
        }
        // A port HOST.json does not list is read (and checked) all the same,
        // then dropped.
        PortStore scratch;
        // A known port is filled in place. An unknown one is read into scratch, which is discarded
        // at the end of the iteration, so its errors still fail the parse.
        const auto known = std::ranges::find(store.ports, name->get<std::string>(), &PortStore::name);
        read_port(r, p, where, known != store.ports.end() ? *known : scratch);
    }
}

} // namespace

Result<Store> parse_store(const std::string &path, const std::string &text,
                          const std::vector<std::string> &ports)
{
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    const json root = json::parse(text, nullptr, false);
    Reader r(path);
    if (root.is_discarded()) {
        r.fail("not valid JSON");
        return r.error();
    }
    // Defaults are built before any read, so every field the file omits keeps its default.
    Store store = Store::defaults(ports);
    // base_mac, wan_detect_mode and mesh belong to PLATFORM.json but are
    // HOST.json's (or absent) here: accepted and ignored.
    if (!r.keys(root, "the top", {"base_mac", "wan_detect_mode", "lldp", "mesh", "ports"}))
        return r.error();
    read_lldp(r, root, store.lldp);
    read_ports(r, root, store);
    if (!r.ok())
        return r.error();
    // Values are checked only after the structure has parsed. The message joins the problem's key
    // with its status text, for example: port "eth1" dot1x.role: followed by the text for
    // role_status's code.
    if (const auto problem = check_store_values(store)) {
        r.fail(problem->key + ": " + status_text(problem->status));
        return r.error();
    }
    return store;
}

// The file is read relative to dirfd; path is used only in messages. ENOENT yields the defaults.
// ELOOP from read_file_at is reported as a symlink, and any other error carries strerror's text.
Result<Store> load_store(int dirfd, const std::string &state_dir, const std::vector<std::string> &ports)
{
    const std::string path = state_dir + "/" + kStoreName;
    std::string text;
    const int rc = read_file_at(dirfd, kStoreName, kMaxStoreFile, &text);
    if (rc == ENOENT)
        return Store::defaults(ports);
    if (rc != 0)
        return Error::from_errno(
            kInternal, rc,
            path + ": cannot read the store: " +
                (rc == ELOOP ? std::string("it is a symlink") : std::string(std::strerror(rc))));
    return parse_store(path, text, ports);
}

Result<Store> load_store(const std::string &state_dir, const std::vector<std::string> &ports)
{
    // O_NOFOLLOW makes open fail with ELOOP when state_dir itself is a symlink, and O_DIRECTORY
    // makes it fail with ENOTDIR when it is not a directory. Both are reported below.
    const int dirfd = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing state directory loads as the defaults, the same as a missing file.
    if (dirfd < 0 && errno == ENOENT)
        return Store::defaults(ports);
    if (dirfd < 0) {
        // errno is saved before building the message, because those calls may change it.
        const int e = errno;
        return Error::from_errno(
            kInternal, e, state_dir + "/" + kStoreName + ": cannot read the store: " + std::strerror(e));
    }
    // The descriptor is closed whatever the read returned, and close's own result is ignored.
    auto store = load_store(dirfd, state_dir, ports);
    (void)::close(dirfd);
    return store;
}

Error save_store(int dirfd, const std::string &state_dir, const Store &store)
{
    std::string why;
    // The error carries rc and whatever text write_file_at put in why.
    if (const int rc = write_file_at(dirfd, state_dir, kStoreName, store_json(store), &why); rc != 0)
        return Error::from_errno(kStoreWrite, rc, why);
    return Error();
}

Error save_store(const std::string &state_dir, const Store &store)
{
    std::string why;
    // Same as above, but with the directory given by path, through atomic_write.
    if (const int rc = atomic_write(state_dir, kStoreName, store_json(store), &why); rc != 0)
        return Error::from_errno(kStoreWrite, rc, why);
    return Error();
}

} // namespace kvdlinux
