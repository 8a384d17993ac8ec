// Seeded random configurations and what they ask of each port.
#include "config_gen.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>
#include <vector>

namespace ethtest {

namespace {

// Texts longer than the fields they end up in, built on first use.
struct LongTexts {
    std::string members; // a member list of 300 characters
    std::string nas_id = std::string(100, 'n');
    std::string credential = std::string(300, 'u');
    std::string addr = "server-with-a-very-long-host-name.example.internal";
    std::string secret = std::string(70, 's');
    // 40 characters whose first 37 also fill a tunnel slot.
    std::string tunnel = "tunnel-0123456789abcdef0123456789abcdefXYZ";

    LongTexts()
    {
        // The text grows as 1, 2, 3 and so on, each followed by a comma, until it holds at least
        // 300 characters. The numbers 1 to 9 give 18 characters and 10 to 99 give 270 more, so
        // 100, 101 and 102 bring it to exactly 300, ending in a comma.
        for (int v = 1; members.size() < 300; ++v)
            members += std::to_string(v) + ",";
    }
};

// One shared instance, built on the first call. The pools below take c_str() pointers into it, and
// these stay valid until the program exits because the object is static and const.
const LongTexts &long_texts()
{
    static const LongTexts texts;
    return texts;
}

} // namespace

// Picks one pool entry, each with equal chance. A null entry gives a null field; any other entry
// is copied into the builder, so the pointer lives as long as the builder. The pool must not be
// empty, since range(0, -1) has no valid result.
char *ConfigGenerator::text(ConfigBuilder &c, std::initializer_list<const char *> pool)
{
    const auto i = static_cast<std::size_t>(range(0, static_cast<int>(pool.size()) - 1));
    const char *pick = pool.begin()[i];
    return pick == nullptr ? nullptr : c.str(pick);
}

// Each field is drawn in a fixed order from the generator's one stream. Adding, removing or
// reordering a single chance() or range() call changes every later value for the same seed. Some
// values are drawn even when their has_ flag stays 0, for example the supplicant mode, so the
// record holds values that the flag marks as absent.
void ConfigGenerator::fill_profile(ConfigBuilder &c, EthProfile &p)
{
    if (chance(0.6)) {
        p.has_access_network_type = 1;
        // Only with failing_values, and then one time in ten: the value is 3 or -1, just outside
        // the 0 to 2 drawn otherwise.
        p.access_network_type = opt_.failing_values && chance(0.1) ? (chance(0.5) ? 3 : -1) : range(0, 2);
    }
    p.tunnel_id = text(c, {nullptr, "", "tun-a", "tun-b", "tun-c", "tun-x", long_texts().tunnel.c_str()});
    if (chance(0.7)) {
        p.has_type = 1;
        p.type = range(0, 3);
    }
    if (chance(0.7)) {
        p.has_untag_id = 1;
        // Likewise, 4095 or -1 falls outside the 0 to 4094 drawn otherwise.
        p.untag_id = opt_.failing_values && chance(0.05) ? (chance(0.5) ? 4095 : -1) : range(0, 4094);
    }
    p.vlan_members = text(c, {nullptr, "", "1", "10,20", "100-200", "1-4094", long_texts().members.c_str()});

    if (chance(0.5)) {
        p.has_role_supplicant = 1;
        RoleSupplicant &s = p.role_supplicant;
        s.has_mode = chance(0.85);
        s.mode = range(0, 2);
        s.user = text(c, {nullptr, "", "alice", "bob", long_texts().credential.c_str()});
        s.password = text(c, {nullptr, "", "secret", long_texts().credential.c_str()});
    }
    if (chance(0.5)) {
        p.has_nas_id_type = 1;
        p.nas_id_type = range(0, 1);
    }
    p.user_defined_nas_id = text(c, {nullptr, "", "nas-1", "nas-2", long_texts().nas_id.c_str()});
    if (chance(0.4)) {
        p.has_nas_id_delimiter = 1;
        p.nas_id_delimiter = range(0, 1);
    }

    // This is decided once per profile. When it holds, every AAA reference of this profile is
    // "aaa-missing". next() only installs aaa-1 to aaa-3 in the AAA table, so that name matches no
    // entry.
    const bool missing_aaa = opt_.failing_values && chance(0.05);
    auto aaa_id = [&] {
        // Otherwise the id is null, empty, or one of the three installed AAA profiles.
        return missing_aaa ? c.str("aaa-missing") : text(c, {nullptr, "", "aaa-1", "aaa-2", "aaa-3"});
    };
    if (chance(0.6)) {
        p.has_auth_role = 1;
        p.auth_role = range(0, 4);
    }
    if (chance(0.6)) {
        p.has_authenticator = 1;
        Authenticator &a = p.authenticator;
        a.has_auth_proxy = chance(0.5);
        a.auth_proxy = chance(0.5);
        a.has_acct_proxy = chance(0.5);
        a.acct_proxy = chance(0.5);
        a.auth_profile_id = aaa_id();
        a.acct_profile_id = aaa_id();
        a.has_mac_bypass = chance(0.6);
        a.mac_bypass = chance(0.5);
    }
    if (chance(0.5)) {
        p.has_supplicant_acct = 1;
        SupplicantAcct &s = p.supplicant_acct;
        s.has_acct_proxy = chance(0.5);
        s.acct_proxy = chance(0.5);
        s.acct_profile_id = aaa_id();
    }
    if (chance(0.5)) {
        p.has_dvlan = 1;
        p.dvlan = chance(0.6);
    }
    if (chance(0.5)) {
        p.has_guest_vid = 1;
        p.guest_vid = range(1, 4094);
    }
}

// Parts are filled in a fixed order: tunnel slots, three AAA profiles, one to four profiles, the
// port table, then LLDP. Every value comes from rng_ in this order, so the same seed and options
// rebuild the same scenario.
Scenario ConfigGenerator::next(const std::string &name)
{
    Scenario s{name, kvdsim::ApState::factory(opt_.ports)};
    ConfigBuilder &c = *s.cfg;
    // The scenario is a gateway only when the options allow it, and then 15 percent of the time.
    s.gateway = opt_.gateway && chance(0.15) ? 1 : 0;

    // Each slot gets one of these five texts with equal chance. The long one fills a slot to its
    // full length, so a profile's longer tunnel id can match a slot by its prefix.
    const std::vector<const char *> slots = {"tun-a", "tun-b", "tun-c", "", long_texts().tunnel.c_str()};
    for (int i = 0; i < ETH_TUNNEL_SLOTS; ++i)
        set_tunnel_slot(*s.tunnels, i, slots[static_cast<std::size_t>(range(0, 4))]);

    // AAA profiles at scattered places of the table.
    const char *aaa_ids[] = {"aaa-1", "aaa-2", "aaa-3"};
    // Table positions are drawn until three distinct ones are found; a repeat is drawn again. This
    // loop only ends if ETH_AAA_PROFILE_MAX is at least three.
    std::vector<int> aaa_at;
    while (aaa_at.size() < std::size(aaa_ids)) {
        const int at = range(0, ETH_AAA_PROFILE_MAX - 1);
        if (std::find(aaa_at.begin(), aaa_at.end(), at) == aaa_at.end())
            aaa_at.push_back(at);
    }
    for (std::size_t n = 0; n < std::size(aaa_ids); ++n) {
        AaaProfile &a = c.aaa(aaa_at[n], aaa_ids[n]);
        // Address type 2 about 30 percent of the time, otherwise 0 or 1 with equal chance.
        a.addr_type = chance(0.3) ? 2 : range(0, 1);
        for (AaaServer &srv : a.servers) {
            srv.addr = text(c, {nullptr, "10.0.0.1", "10.0.0.2", "radius.local", long_texts().addr.c_str()});
            srv.addr_alt = text(c, {nullptr, "fd00::1", "fd00::2"});
            srv.has_port = chance(0.8);
            // Half the time 1812; otherwise any port from 1 to 65535, which can also be 1812.
            srv.port = chance(0.5) ? 1812 : range(1, 65535);
            srv.secret = text(c, {nullptr, "", "secret-1", long_texts().secret.c_str()});
        }
    }

    // Profiles, sometimes with an entry passed over or a duplicate id.
    const int nprofiles = range(1, 4);
    // One id per loop pass, taken from the in-use entry only. Skipped entries are not recorded, so
    // ports only pick ids of in-use entries, although a skipped entry may carry the same id.
    std::vector<int> ids;
    // This index advances by one or two per pass, so four profiles can use up to eight table
    // entries. profile() throws out_of_range if that reaches ETH_PROFILE_MAX.
    int table_index = 0;
    for (int n = 0; n < nprofiles; ++n) {
        if (chance(0.15)) {
            EthProfile &skipped = c.profile(table_index++, range(1, 6));
            // These entries always have the 4 bit set, plus 0 to 3 in the low bits, giving 4, 5, 6
            // or 7.
            skipped.entry_flags = 4 | static_cast<uint32_t>(range(0, 3));
            fill_profile(c, skipped);
        }
        // Ids are drawn from 1 to 6 independently, so two profiles can share an id.
        // profile_for_port then takes the first one in table order that is not skipped.
        const int id = range(1, 6);
        EthProfile &p = c.profile(table_index++, id);
        // Flags of 1 half the time, and 2 or 8 a quarter of the time each.
        p.entry_flags =
            static_cast<uint32_t>(std::vector<int>{1, 1, 2, 8}[static_cast<std::size_t>(range(0, 3))]);
        fill_profile(c, p);
        ids.push_back(id);
    }

    // Ports, most of them with one of the profiles.
    if (chance(0.05)) {
        c.no_port_table();
    } else {
        // 80 percent of the time there is one entry per port. Otherwise there are anywhere from
        // zero entries to all ports, so some ports can be absent from the table.
        const int entries = chance(0.8) ? opt_.ports : range(0, opt_.ports);
        for (int i = 0; i < entries; ++i) {
            // The reference is taken again on each pass because port() may grow and move the
            // vector, which would leave a reference from an earlier pass pointing at old storage.
            EthPort &port = c.port(i);
            if (chance(0.9)) {
                port.has_profile_id = 1;
                // 99 is outside the ids 1 to 6 drawn above, so such a port names no profile. The
                // index is valid because ids holds exactly nprofiles entries.
                port.profile_id = chance(0.9) ? ids[static_cast<std::size_t>(range(0, nprofiles - 1))] : 99;
            }
            port.vlan_override = chance(0.3);
            port.has_vlan_override = chance(0.5);
            port.has_untag_id = chance(0.6);
            port.untag_id = range(0, 4094);
            port.vlan_members = text(c, {nullptr, "", "7", "30-39"});
            port.has_state = chance(0.6);
            port.state = range(0, 2);
        }
    }

    if (chance(0.8)) {
        LldpSettings &l = c.lldp();
        l.has_enable = chance(0.85);
        l.enable = chance(0.6);
        l.has_interval = chance(0.6);
        l.interval = range(5, 300);
        l.has_holdtime = chance(0.6);
        l.holdtime = range(10, 600);
        l.has_mgmt = chance(0.6);
        l.mgmt = chance(0.5);
    }
    return s;
}

// Returns null when there is no port table, when port is outside it, or when its entry has no
// profile id. Otherwise it walks the profile table in order. An entry with flags 0 ends the walk,
// entries with the skip bit or without an id are passed over, and the first id match wins. For
// example, with entries (flags 1, id 3), (flags 5, id 2) and (flags 1, id 2), a port naming id 2
// gets the third entry.
const EthProfile *profile_for_port(const ConfigRoot &cfg, int port)
{
    if (!cfg.has_eth_ports || port < 0 || cfg.eth_ports_count <= static_cast<uint32_t>(port))
        return nullptr;
    const EthPort &entry = cfg.eth_ports[port];
    if (!entry.has_profile_id)
        return nullptr;
    for (const EthProfile &p : cfg.eth_profiles) {
        if (p.entry_flags == 0)
            return nullptr;
        if ((p.entry_flags & ETH_ENTRY_SKIP) != 0 || !p.has_id)
            continue;
        if (p.id == entry.profile_id)
            return &p;
    }
    return nullptr;
}

// At most ETH_TUNNEL_ID_LEN characters are compared, so a longer id matches a slot that holds its
// prefix. When several slots hold the same id, the lowest slot wins.
int tunnel_slot(const char *tunnel_id, const TunnelInfo &tunnels)
{
    if (tunnel_id == nullptr || tunnel_id[0] == '\0')
        return -1;
    for (int i = 0; i < ETH_TUNNEL_SLOTS; ++i)
        if (std::strncmp(tunnels.tunnel_ids[i], tunnel_id, ETH_TUNNEL_ID_LEN) == 0)
            return i;
    return -1;
}

// Subtracting 16 and comparing as unsigned covers 16 to 18 in one test. For example, 15 gives -1,
// which becomes the largest unsigned value, and 19 gives 3; both are above 2.
bool is_tunnel_bridge(int bridge) { return bridge == 8 || static_cast<unsigned>(bridge - 16) <= 2u; }

namespace {

// Null prints as null without quotes. A text over 24 characters prints as its first 12 characters,
// then ..." and its length in parentheses, so a 300-character credential ends in ..."(300).
std::string q(const char *s)
{
    if (s == nullptr)
        return "null";
    std::string t(s);
    if (t.size() > 24)
        return "\"" + t.substr(0, 12) + "...\"(" + std::to_string(t.size()) + ")";
    return "\"" + t + "\"";
}

// Prints name=value only when the flag is set. The unary plus turns char-sized types into int, so
// they print as numbers rather than characters.
template <class T>
void opt(std::ostream &o, const char *name, bool has, T value)
{
    if (has)
        o << " " << name << "=" << +value;
}

} // namespace

std::string describe(const Scenario &s)
{
    const ConfigRoot &r = s.cfg->root();
    std::ostringstream o;
    o << s.name << ": gateway=" << s.gateway << " slots=[";
    for (int i = 0; i < ETH_TUNNEL_SLOTS; ++i)
        o << (i ? "," : "")
          << q(std::string(s.tunnels->tunnel_ids[i], strnlen(s.tunnels->tunnel_ids[i], 37)).c_str());
    o << "]\n";
    for (int i = 0; i < ETH_AAA_PROFILE_MAX; ++i) {
        const AaaProfile &a = r.aaa_profiles[i];
        // AAA entries without an id are left out.
        if (a.profile_id == nullptr)
            continue;
        o << "  aaa[" << i << "] " << q(a.profile_id) << " addr_type=" << a.addr_type;
        for (const AaaServer &srv : a.servers) {
            o << " {" << q(srv.addr) << "," << q(srv.addr_alt);
            opt(o, "port", srv.has_port, srv.port);
            o << "," << q(srv.secret) << "}";
        }
        o << "\n";
    }
    // Printing stops at the first entry with flags 0, the same end that profile_for_port uses, so
    // entries after it are not shown.
    for (int i = 0; i < ETH_PROFILE_MAX && r.eth_profiles[i].entry_flags != 0; ++i) {
        const EthProfile &p = r.eth_profiles[i];
        o << "  profile[" << i << "] flags=" << p.entry_flags;
        opt(o, "id", p.has_id, p.id);
        opt(o, "ant", p.has_access_network_type, p.access_network_type);
        o << " tunnel=" << q(p.tunnel_id);
        opt(o, "type", p.has_type, p.type);
        opt(o, "untag", p.has_untag_id, p.untag_id);
        o << " members=" << q(p.vlan_members);
        if (p.has_role_supplicant) {
            o << " supplicant{";
            opt(o, "mode", p.role_supplicant.has_mode, p.role_supplicant.mode);
            o << " " << q(p.role_supplicant.user) << "," << q(p.role_supplicant.password) << "}";
        }
        opt(o, "nas_type", p.has_nas_id_type, p.nas_id_type);
        o << " nas=" << q(p.user_defined_nas_id);
        opt(o, "delim", p.has_nas_id_delimiter, p.nas_id_delimiter);
        opt(o, "role", p.has_auth_role, p.auth_role);
        if (p.has_authenticator) {
            const Authenticator &a = p.authenticator;
            o << " auth{";
            opt(o, "auth_proxy", a.has_auth_proxy, a.auth_proxy);
            opt(o, "acct_proxy", a.has_acct_proxy, a.acct_proxy);
            o << " " << q(a.auth_profile_id) << "," << q(a.acct_profile_id);
            opt(o, "mab", a.has_mac_bypass, a.mac_bypass);
            o << "}";
        }
        if (p.has_supplicant_acct) {
            o << " supp_acct{";
            opt(o, "proxy", p.supplicant_acct.has_acct_proxy, p.supplicant_acct.acct_proxy);
            o << " " << q(p.supplicant_acct.acct_profile_id) << "}";
        }
        opt(o, "dvlan", p.has_dvlan, p.dvlan);
        opt(o, "guest", p.has_guest_vid, p.guest_vid);
        o << "\n";
    }
    if (!r.has_eth_ports)
        o << "  no port table\n";
    for (uint32_t i = 0; r.has_eth_ports && i < r.eth_ports_count; ++i) {
        const EthPort &p = r.eth_ports[i];
        o << "  port[" << i << "]";
        opt(o, "profile", p.has_profile_id, p.profile_id);
        o << " override=" << +p.vlan_override;
        opt(o, "untag", p.has_untag_id, p.untag_id);
        o << " members=" << q(p.vlan_members);
        opt(o, "state", p.has_state, p.state);
        o << "\n";
    }
    if (r.has_lldp) {
        o << "  lldp";
        opt(o, "enable", r.lldp.has_enable, r.lldp.enable);
        opt(o, "interval", r.lldp.has_interval, r.lldp.interval);
        opt(o, "holdtime", r.lldp.has_holdtime, r.lldp.holdtime);
        opt(o, "mgmt", r.lldp.has_mgmt, r.lldp.mgmt);
        o << "\n";
    } else {
        o << "  no lldp\n";
    }
    return o.str();
}

} // namespace ethtest
