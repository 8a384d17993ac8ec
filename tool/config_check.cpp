/*
 * Checks a parsed CONFIG for what an apply would refuse, skip or fail on, and returns one Finding
 * per problem with its key path. check_config hands the config, the optional host rules and the
 * Linux library to a Checker. Its run walks AAA profiles, then Ethernet profiles, then ports, then
 * LLDP, adding everything to one findings list that it moves out at the end. Values the library
 * can judge go through refused, which asks the library's check_value. Host-only checks run only
 * when a HostRules pointer is given, and load_host_rules builds that HostRules from the library's
 * own reading of HOST.json.
 */
#include "config_check.h"

#include <array>
#include <cstring>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "host_backend.h"
#include "input_error.h"
#include "state_diff.h"

namespace ethcfg {

namespace {

// The plug-in sends untagged ids through unsigned, so it refuses
// anything outside this range before calling the platform.
constexpr int kUntagMax = 4094;
// Inclusive upper bound of auth_role; nas_id_fields also uses it as the top of the role range
// whose NAS ID text is checked.
constexpr int kRoleMax = 4; // 0/1 open, 2 and 3 authenticator, 4 supplicant
// Inclusive upper bound for a server port, so 0 and 65535 both pass.
constexpr int kServerPortMax = 65535;
constexpr std::size_t kNasIdSent = 79; // the plug-in's NAS-ID buffer, less its terminator

// run moves the findings out of out_, so each Checker serves a single run.
class Checker {
public:
    Checker(const ConfigFile &cfg, const HostRules *host, const LinuxLibrary &rules)
        : cfg_(cfg), host_(host), rules_(rules)
    {}

    // ports is the platform's port count when known; with none, no count finding is made. Profiles
    // are checked before ports because each port is matched against the ids gathered in that pass.
    std::vector<Finding> run(std::optional<std::size_t> ports)
    {
        const auto &m = cfg_.msg;
        for (int i = 0; i < m.aaa_profiles_size(); ++i)
            aaa_profile(i);
        std::set<int> profile_ids;
        for (int i = 0; i < m.eth_profiles_size(); ++i) {
            eth_profile(i);
            const auto &p = m.eth_profiles(i);
            // The plug-in skips entries flagged so, and those without an id.
            if (p.has_id() && !(p.has_entry_flags() && (p.entry_flags() & 0x4u) != 0))
                profile_ids.insert(p.id());
        }
        for (int i = 0; i < m.eth_ports_size(); ++i)
            eth_port(i, profile_ids);
        // Example: 10 port entries with ports 8 give "10 entries for 8 ports: entries from
        // eth_ports[8] on are never applied"; 8 or fewer entries give nothing.
        if (ports && static_cast<std::size_t>(m.eth_ports_size()) > *ports)
            add("eth_ports", std::to_string(m.eth_ports_size()) + " entries for " + std::to_string(*ports) +
                                 " ports: entries from eth_ports[" + std::to_string(*ports) +
                                 "] on are never applied");
        // LLDP timing values are judged only by the host's rules, so without a host they are not
        // checked.
        if (m.has_lldp() && host_) {
            if (m.lldp().has_interval())
                host_number("lldp.interval", KVD_LINUX_CHECK_LLDP_INTERVAL, m.lldp().interval());
            if (m.lldp().has_holdtime())
                host_number("lldp.holdtime", KVD_LINUX_CHECK_LLDP_HOLDTIME, m.lldp().holdtime());
        }
        return std::move(out_);
    }

private:
    void add(std::string path, std::string message) { out_.push_back({std::move(path), std::move(message)}); }

    // Why the Linux backend's sets would refuse the value, when they would.
    std::optional<std::string> refused(int kind, const std::string &text, int number) const
    {
        // check_value writes its reason into this zeroed buffer and returns 0 when it accepts the
        // value.
        std::array<char, 256> why{};
        if (rules_.api().check_value(kind, text.c_str(), number, why.data(), static_cast<int>(why.size())) ==
            0)
            return std::nullopt;
        // strnlen stops one byte short of the end, so a reason that fills the buffer without a
        // terminator is still read in bounds, as at most 255 bytes.
        return std::string(why.data(), strnlen(why.data(), why.size() - 1));
    }

    void host_refuses(const std::string &path, const std::string &shown, const std::string &why)
    {
        add(path, shown + " is refused by the host: " + why);
    }

    void host_number(const std::string &path, int kind, int number)
    {
        // Numeric kinds pass an empty text, so the library judges only the number.
        if (const auto why = refused(kind, {}, number))
            host_refuses(path, std::to_string(number), *why);
    }

    void untag_id(const std::string &path, int id)
    {
        // Both ends are inclusive: 0 and 4094 pass, while -1 and 4095 give a finding.
        if (id < 0 || id > kUntagMax)
            add(path, std::to_string(id) + " is out of range 0.." + std::to_string(kUntagMax));
    }

    void members(const std::string &path, const std::string &text)
    {
        // The list format of the platform interface, read by the Linux
        // backend's own parser.
        if (text.find('\0') != std::string::npos || refused(KVD_LINUX_CHECK_VLAN_MEMBERS, text, 0))
            add(path, quoted(text) +
                          " is not a VLAN member list (ids and ranges 1..4094 separated by commas, "
                          "e.g. \"1,10-20\")");
    }

    // Addresses and ports are checked with or without a host; a secret is put to the library only
    // when a host is given.
    void aaa_profile(int i)
    {
        const auto &p = cfg_.msg.aaa_profiles(i);
        const std::string base = "aaa_profiles[" + std::to_string(i) + "]";
        for (int k = 0; k < p.servers_size(); ++k) {
            const auto &s = p.servers(k);
            const std::string sp = base + ".servers[" + std::to_string(k) + "]";
            if (s.has_addr() && refused(KVD_LINUX_CHECK_SERVER_ADDRESS, s.addr(), 0))
                add(sp + ".addr", quoted(s.addr()) + " is not a numeric IPv4 or IPv6 address");
            if (s.has_addr_alt() && refused(KVD_LINUX_CHECK_SERVER_ADDRESS, s.addr_alt(), 0))
                add(sp + ".addr_alt", quoted(s.addr_alt()) + " is not a numeric IPv4 or IPv6 address");
            if (s.has_port() && (s.port() < 0 || s.port() > kServerPortMax))
                add(sp + ".port", std::to_string(s.port()) + " is out of range 0..65535");
            if (host_ && s.has_secret()) {
                // Secrets are never shown, only why they cannot be used.
                if (const auto why = refused(KVD_LINUX_CHECK_SECRET, s.secret(), 0))
                    add(sp + ".secret", "the secret is refused by the host: " + *why);
            }
        }
    }

    // Looks for any AAA profile whose profile_id equals id, and the first match ends the search. A
    // set proxy flag skips the lookup, so a dangling id next to it gives no finding.
    void aaa_reference(const std::string &path, bool proxy, const std::string &id)
    {
        if (proxy)
            return; // the local proxy's servers are used instead
        for (const auto &p : cfg_.msg.aaa_profiles())
            if (p.has_profile_id() && p.profile_id() == id)
                return;
        add(path,
            quoted(id) + " names no AAA profile (aaa_profiles[].profile_id): the plug-in fails the apply");
    }

    // What the Linux host refuses of an authenticator's RADIUS settings:
    // the proxy without upstreams, a MAC-bypass secret radcli would split.
    void authenticator_on_host(const std::string &base, const ethcfg::schema::Authenticator &a)
    {
        // Reads host_ directly, so it is called only when a host is given. Either proxy flag
        // without upstreams gives one finding, filed under auth_proxy even when only acct_proxy is
        // set.
        if ((a.auth_proxy() || a.acct_proxy()) && !host_->proxy_upstreams)
            add(base + ".authenticator.auth_proxy", "the local RADIUS proxy has no upstream in HOST.json "
                                                    "(radius_proxy): every client is refused");
        // The secret rule applies only to MAC bypass toward a named profile without the proxy;
        // with auth_proxy the proxy's servers are used instead.
        if (!a.mac_bypass() || a.auth_proxy() || !a.has_auth_profile_id())
            return;
        // Every profile with the matching id is scanned, so duplicate ids each get their servers
        // checked, and each offending server gives its own finding.
        for (int i = 0; i < cfg_.msg.aaa_profiles_size(); ++i) {
            const auto &p = cfg_.msg.aaa_profiles(i);
            if (!p.has_profile_id() || p.profile_id() != a.auth_profile_id())
                continue;
            for (int k = 0; k < p.servers_size(); ++k) {
                if (p.servers(k).secret().find_first_of(" \t,") != std::string::npos)
                    add("aaa_profiles[" + std::to_string(i) + "].servers[" + std::to_string(k) + "].secret",
                        "MAC bypass (" + base + ") needs a RADIUS secret without spaces or commas");
            }
        }
    }

    // The guest VLAN as the host's set takes it, with the profile's own
    // VLANs and awareness (the plug-in sends it only to a VLAN-aware port).
    void guest_vid_on_host(const std::string &base, const ethcfg::schema::EthProfile &p)
    {
        // Example: dvlan set, type 2, untag_id 10 and members "1,10-20" give the text "1 2 10
        // 1,10-20", which is sent with guest_vid as the number.
        const std::string port = std::to_string(p.dvlan() ? 1 : 0) + " " + std::to_string(p.type()) + " " +
                                 std::to_string(p.untag_id()) + " " + p.vlan_members();
        if (const auto why = refused(KVD_LINUX_CHECK_GUEST_VID, port, p.guest_vid()))
            host_refuses(base + ".guest_vid", std::to_string(p.guest_vid()), *why);
    }

    // The role, and what an authenticator's or a supplicant's role brings.
    void role_fields(const std::string &base, const ethcfg::schema::EthProfile &p, int role)
    {
        // An out-of-range role is reported, but the checks below still run with it. Only 2 and 3
        // bring authenticator checks, and only 4 the supplicant's accounting reference.
        if (role < 0 || role > kRoleMax)
            add(base + ".auth_role",
                std::to_string(role) +
                    " is not a role (0, 1 open; 2 authenticator; 3 multi-host authenticator; 4 supplicant)");
        // The VLAN type is checked for every role, but only when a host is given.
        if (host_ && p.has_type())
            host_number(base + ".type", KVD_LINUX_CHECK_VLAN_TYPE, p.type());
        if (role == 2 || role == 3) {
            const auto &a = p.authenticator();
            if (a.has_auth_profile_id())
                aaa_reference(base + ".authenticator.auth_profile_id", a.auth_proxy(), a.auth_profile_id());
            if (a.has_acct_profile_id())
                aaa_reference(base + ".authenticator.acct_profile_id", a.acct_proxy(), a.acct_profile_id());
            if (host_)
                authenticator_on_host(base, a);
            // A guest_vid of 0 is never checked.
            if (host_ && p.has_guest_vid() && p.guest_vid() != 0)
                guest_vid_on_host(base, p);
        }
        if (role == 4 && p.supplicant_acct().has_acct_profile_id())
            aaa_reference(base + ".supplicant_acct.acct_profile_id", p.supplicant_acct().acct_proxy(),
                          p.supplicant_acct().acct_profile_id());
    }

    // The NAS identifier's form, and its text as the host takes it.
    void nas_id_fields(const std::string &base, const ethcfg::schema::EthProfile &p, int role)
    {
        // The plug-in's own coding: 0 the MAC form, 1 the text (it sends
        // the platform 2 or 0); anything else fails the port.
        if (p.has_nas_id_type() && p.nas_id_type() != 0 && p.nas_id_type() != 1)
            add(base + ".nas_id_type", std::to_string(p.nas_id_type()) +
                                           " is not 0 (MAC form) or 1 (text): the plug-in fails the apply");
        // The delimiter follows the same rule: when set, only 0 and 1 are accepted.
        if (p.has_nas_id_delimiter() && p.nas_id_delimiter() != 0 && p.nas_id_delimiter() != 1)
            add(base + ".nas_id_delimiter",
                std::to_string(p.nas_id_delimiter()) +
                    " is not 0 (colon) or 1 (hyphen): the plug-in fails the apply");
        // The text is checked only with a host, for roles 2 to 4, and only when nas_id_type is 1.
        // The finding quotes the full value, although only its first 79 bytes were checked.
        if (host_ && role >= 2 && role <= kRoleMax && p.has_user_defined_nas_id() && p.nas_id_type() == 1) {
            // What reaches the platform: the plug-in keeps the first bytes only.
            const std::string sent = p.user_defined_nas_id().substr(0, kNasIdSent);
            if (const auto why = refused(KVD_LINUX_CHECK_NAS_ID, sent, 0))
                host_refuses(base + ".user_defined_nas_id", quoted(p.user_defined_nas_id()), *why);
        }
    }

    // One check per field of the profile, in the file's order.
    void eth_profile(int i)
    {
        const auto &p = cfg_.msg.eth_profiles(i);
        const std::string base = "eth_profiles[" + std::to_string(i) + "]";
        if (p.has_untag_id())
            untag_id(base + ".untag_id", p.untag_id());
        if (p.has_vlan_members())
            members(base + ".vlan_members", p.vlan_members());
        // A missing role counts as 0, which brings no authenticator or supplicant checks.
        const int role = p.has_auth_role() ? p.auth_role() : 0;
        role_fields(base, p, role);
        nas_id_fields(base, p, role);
    }

    void eth_port(int i, const std::set<int> &profile_ids)
    {
        const auto &p = cfg_.msg.eth_ports(i);
        const std::string base = "eth_ports[" + std::to_string(i) + "]";
        // An id that matches only a profile left out of profile_ids in run (flag 0x4, or no id)
        // also counts as naming none. The VLAN checks below run either way.
        if (!p.has_profile_id())
            add(base + ".profile_id", "missing: the port is left as it is");
        else if (!profile_ids.contains(p.profile_id()))
            add(base + ".profile_id",
                std::to_string(p.profile_id()) +
                    " names no Ethernet profile (eth_profiles[].id): the port is left as it is");
        // The port's own VLAN values count only when it overrides its profile.
        if (p.vlan_override() && p.has_untag_id())
            untag_id(base + ".untag_id", p.untag_id());
        // An empty member list under override is not checked.
        if (p.vlan_override() && p.has_vlan_members() && !p.vlan_members().empty())
            members(base + ".vlan_members", p.vlan_members());
        if (host_ && p.has_state())
            host_number(base + ".state", KVD_LINUX_CHECK_PORT_STATE, p.state());
    }

    const ConfigFile &cfg_;
    const HostRules *host_;
    const LinuxLibrary &rules_;
    std::vector<Finding> out_;
};

} // namespace

std::vector<Finding> check_config(const ConfigFile &cfg, std::optional<std::size_t> ports,
                                  const HostRules *host, const LinuxLibrary &rules)
{
    // With a host, its own port count replaces any ports argument.
    if (host)
        ports = host->ports;
    return Checker(cfg, host, rules).run(ports);
}

HostRules load_host_rules(const LinuxLibrary &library, const std::string &host_file)
{
    // The library's message names the file.
    const auto doc = nlohmann::json::parse(library_document(host_file, library.api().check_host));
    HostRules rules;
    // ports is the number of elements under "ports"; at throws when "ports" or "bridges" is
    // missing.
    rules.ports = doc.at("ports").size();
    for (const auto &[number, name] : doc.at("bridges").items())
        rules.bridges[std::stoi(number)] = name.get<std::string>();
    // A missing proxy_upstreams reads as 0, so the flag is true only for a count above 0.
    rules.proxy_upstreams = doc.value("proxy_upstreams", 0) > 0;
    return rules;
}

} // namespace ethcfg
