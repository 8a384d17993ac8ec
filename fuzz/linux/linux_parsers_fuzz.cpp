// libFuzzer target for what the Linux platform reads from others: the
// first byte picks the reader, the rest is the text it is given. Each
// reader must not crash, and what it accepts must keep its own rules: a
// pid record prints back to itself, a station's address is a MAC address,
// socket rows carry a port that fits 16 bits, HOST.json's ports are 1..64
// valid interface names, a store accepted is written back and read again
// to the same store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ctrl_client.h"
#include "host_config.h"
#include "mab_conf.h"
#include "nas_id_text.h"
#include "process.h"
#include "process_owner.h"
#include "socket_owner.h"
#include "store.h"

namespace {

// Each input byte string is split into a selector byte and a text, and the selector's remainder
// modulo 10 sends the text to one reader wrapper. Each wrapper returns quietly when its parser
// refuses the text and, when it accepts, tests the result through check, whose failure prints the
// rule and aborts so libFuzzer records a crash. The store and HOST.json wrappers pass fixed file
// paths, and the store wrapper also passes a fixed port list. No state is kept between inputs.
[[noreturn]] void broken(const char *rule)
{
    __builtin_printf("rule broken: %s\n", rule);
    std::abort();
}

void check(bool ok, const char *rule)
{
    if (!ok)
        broken(rule);
}

void pid_record(const std::string &text)
{
    kvdlinux::PidRecord rec;
    if (!kvdlinux::parse_pid_record(text, &rec))
        return;
    // An accepted record needs a pid of 2 or more, a nonzero start time and an executable path
    // beginning with '/'.
    check(rec.pid > 1 && rec.start_time != 0 && !rec.exe.empty() && rec.exe.front() == '/',
          "a pid record accepted names a pid, a start time and an absolute executable");
    kvdlinux::PidRecord again;
    // An executable path with a newline cannot be written back whole.
    if (rec.exe.find('\n') != std::string::npos)
        return;
    // The round trip compares every field the parser fills in: pid, start time, executable and
    // phase.
    check(kvdlinux::parse_pid_record(kvdlinux::record_text(rec), &again) && again.pid == rec.pid &&
              again.start_time == rec.start_time && again.exe == rec.exe && again.phase == rec.phase,
          "a pid record prints back to itself");
}

void process_status(const std::string &text)
{
    if (const auto id = kvdlinux::parse_process_status(text))
        check(id->tracer >= 0, "a tracer pid is not negative");
}

void udp_table(const std::string &text, bool v6)
{
    const auto rows = kvdlinux::parse_udp_table(text, v6);
    if (!rows)
        return;
    for (const auto &r : *rows) {
        check(r.port <= 0xffff, "a socket's port fits 16 bits");
        // The expected length depends only on the caller's flag: 32 characters for the IPv6 table,
        // 8 otherwise.
        check(r.local_addr.size() == (v6 ? 32U : 8U), "a socket's address has its family's length");
    }
    // Whatever rows were parsed, asking about port 1812 with an empty second argument must give a
    // non-empty result.
    check(!kvdlinux::loopback_ports_owned(*rows, {}, {1812}).empty(),
          "a port no process of ours holds is never ours");
}

void socket_link(const std::string &text)
{
    if (const auto inode = kvdlinux::socket_inode(text))
        check(text == "socket:[" + std::to_string(*inode) + "]", "a socket link is socket:[N] exactly");
}

void station(const std::string &text)
{
    const auto s = kvdlinux::portaccess::parse_station(text);
    if (!s)
        return;
    check(kvdlinux::portaccess::parse_mac(s->mac).has_value(), "a station's address is a MAC address");
    check(s->mac.find_first_of(" \n\t") == std::string::npos, "a station's address has no separator");
    // The VLAN bounds are 0 to 9999 inclusive.
    check(s->vlan_id >= 0 && s->vlan_id <= 9999, "a station's VLAN is at most four digits");
}

void reply_value(const std::string &text)
{
    // Only the "flags" key is asked for, so the rule covers that key's lookup alone.
    const std::string v = kvdlinux::portaccess::reply_value(text, "flags");
    check(v.find('\n') == std::string::npos, "a reply's value is one line");
}

void mab_settings(const std::string &text)
{
    const auto m = kvdlinux::portaccess::parse_mab_config(text);
    if (!m)
        return;
    check(!m->servers.empty() && m->servers.size() <= 3, "MAC-bypass settings have 1 to 3 servers");
}

void host_file(const std::string &text)
{
    auto cfg = kvdlinux::parse_host_config("/fuzz/host.json", text);
    if (!cfg.ok()) {
        // rfind at position 0 is a prefix test, so the refusal message must begin with the path
        // passed to the parser.
        check(cfg.error().message().rfind("/fuzz/host.json", 0) == 0, "a HOST.json refusal names the file");
        return;
    }
    check(!cfg->ports.empty() && cfg->ports.size() <= 64, "HOST.json has 1 to 64 ports");
    for (const auto &p : cfg->ports)
        check(kvdlinux::valid_ifname(p), "every HOST.json port is a valid interface name");
    check(!cfg->state_dir.empty() && cfg->state_dir.front() == '/', "the state directory is absolute");
    check(cfg->proxy_upstreams.size() <= 4, "at most 4 proxy upstreams");
}

void store_file(const std::string &text)
{
    // With these two ports, an accepted store must have exactly two port entries.
    const std::vector<std::string> ports = {"eth0", "eth1"};
    auto store = kvdlinux::parse_store("/fuzz/platform.json", text, ports);
    if (!store.ok())
        return;
    check(store->ports.size() == ports.size(), "the store has HOST.json's ports");
    // The same path and ports are used again, so any difference comes from store_json and the
    // parser alone.
    auto again = kvdlinux::parse_store("/fuzz/platform.json", kvdlinux::store_json(*store), ports);
    check(again.ok() && *again == *store, "a store written back reads as the same store");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An empty input has no selector byte and is skipped.
    if (size < 1)
        return 0;
    // The text is built with an explicit length, so NUL bytes reach the readers.
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    // For example, selector 23 gives 3 and the IPv6 table; the default case takes only remainder
    // 9.
    switch (data[0] % 10) {
    case 0: pid_record(text); break;
    case 1: process_status(text); break;
    case 2: udp_table(text, false); break;
    case 3: udp_table(text, true); break;
    case 4: socket_link(text); break;
    case 5: station(text); break;
    case 6: reply_value(text); break;
    case 7: mab_settings(text); break;
    case 8: host_file(text); break;
    default: store_file(text); break;
    }
    // The result is always 0, so a broken rule shows up only as the abort.
    return 0;
}
