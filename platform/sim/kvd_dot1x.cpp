// Per-port 802.1X state: role and options, NAS identifier, supplicant
// credentials and the RADIUS server lists.
#include "sim_internal.h"

using namespace kvdsim;

namespace {

// On/off reads: the value itself, 0 for anything unknown.
int is_on(KvdHandle h, Fn fn, const char *ifname, int Dot1x::*field)
{
    // The port name is the recorded argument. An unknown port reads 0, the same as off, and a
    // stored value is returned as is, not folded to 0/1.
    return with_handle(
        h, fn, 0, [&] { return std::vector<Arg>{name_arg(ifname)}; },
        [&](ApState &st) {
            const Port *p = find_port(st, ifname);
            return p != nullptr ? p->dot1x.*field : 0;
        });
}

int get_int(KvdHandle h, Fn fn, const char *ifname, int *out, int Dot1x::*field)
{
    return with_handle(
        h, fn, kNoSuchThing, [&] { return std::vector<Arg>{name_arg(ifname)}; },
        [&](ApState &st) {
            // The port lookup comes before the null check, so an unknown port with a null out
            // still gives kNoSuchThing.
            const Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            if (out == nullptr)
                return kBadArgument;
            *out = p->dot1x.*field;
            return 0;
        });
}

int set_int(KvdHandle h, Fn fn, const char *ifname, int value, int Dot1x::*field)
{
    return with_handle(
        h, fn, kNoSuchThing,
        [&] {
            return std::vector<Arg>{name_arg(ifname), Arg::num(value)};
        },
        [&](ApState &st) {
            // No range check is made; any int is stored.
            Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            p->dot1x.*field = value;
            return 0;
        });
}

// The pset form: the same write with a trailing extra argument.
int pset_int(KvdHandle h, Fn fn, const char *ifname, int value, int extra, int Dot1x::*field)
{
    return with_handle(
        h, fn, kNoSuchThing,
        [&] {
            // extra is recorded with the call but not stored anywhere.
            return std::vector<Arg>{name_arg(ifname), Arg::num(value), Arg::num(extra)};
        },
        [&](ApState &st) {
            Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            p->dot1x.*field = value;
            return 0;
        });
}

int get_text(KvdHandle h, Fn fn, const char *ifname, char *buf, int size, std::string Dot1x::*field)
{
    return with_handle(
        h, fn, kNoSuchThing,
        [&] {
            return std::vector<Arg>{name_arg(ifname), Arg::num(size)};
        },
        [&](ApState &st) {
            const Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            if (buf == nullptr || size < 1)
                return kBadArgument;
            // copy_out gets the caller's size, so the text is bounded by it.
            copy_out(buf, size, p->dot1x.*field);
            return 0;
        });
}

int set_text(KvdHandle h, Fn fn, const char *ifname, const char *text, std::string Dot1x::*field)
{
    return with_handle(
        h, fn, kNoSuchThing,
        [&] {
            return std::vector<Arg>{name_arg(ifname), text_arg(text)};
        },
        [&](ApState &st) {
            // A null text is refused only after the port is found. Otherwise the characters are
            // copied into the port's std::string.
            Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            if (text == nullptr)
                return kBadArgument;
            p->dot1x.*field = text;
            return 0;
        });
}

using platform_common::aaa_field_text;
using Addrs = platform_common::AaaAddrs;
using Secrets = platform_common::AaaSecrets;

// Turns each of the KVD_AAA_SERVERS address fields into recorded text, bounded by KVD_AAA_ADDR_LEN
// through aaa_field_text.
Arg addr_list(Addrs a)
{
    std::vector<Arg> v;
    v.reserve(KVD_AAA_SERVERS);
    for (int i = 0; i < KVD_AAA_SERVERS; ++i)
        v.push_back(Arg::str(aaa_field_text(a[i], KVD_AAA_ADDR_LEN)));
    return Arg::of(std::move(v));
}

// Same as addr_list, but bounded by KVD_AAA_SECRET_LEN.
Arg secret_list(Secrets s)
{
    std::vector<Arg> v;
    v.reserve(KVD_AAA_SERVERS);
    for (int i = 0; i < KVD_AAA_SERVERS; ++i)
        v.push_back(Arg::str(aaa_field_text(s[i], KVD_AAA_SECRET_LEN)));
    return Arg::of(std::move(v));
}

// Reads exactly KVD_AAA_SERVERS ints from p.
Arg port_list(const int *p)
{
    std::vector<Arg> v;
    v.reserve(KVD_AAA_SERVERS);
    for (int i = 0; i < KVD_AAA_SERVERS; ++i)
        v.push_back(Arg::num(p[i]));
    return Arg::of(std::move(v));
}

} // namespace

extern "C" {

int kvd_eth1x_isMacBypassEnabled(KvdHandle h, const char *ifname)
{
    // Each public call binds its function id and one Dot1x field to a shared helper, so reads and
    // writes of one setting meet on the same field.
    return is_on(h, Fn::eth1x_isMacBypassEnabled, ifname, &Dot1x::mac_bypass);
}

int kvd_eth1x_isVLANAwareEnabled(KvdHandle h, const char *ifname)
{
    return is_on(h, Fn::eth1x_isVLANAwareEnabled, ifname, &Dot1x::vlan_aware);
}

int kvd_eth1x_pgetRole(KvdHandle h, const char *ifname, int *role)
{
    return get_int(h, Fn::eth1x_pgetRole, ifname, role, &Dot1x::role);
}

int kvd_eth1x_pgetProfileID(KvdHandle h, const char *ifname, int *id)
{
    return get_int(h, Fn::eth1x_pgetProfileID, ifname, id, &Dot1x::profile_id);
}

int kvd_eth1x_pgetGuestVID(KvdHandle h, const char *ifname, int *vid)
{
    return get_int(h, Fn::eth1x_pgetGuestVID, ifname, vid, &Dot1x::guest_vid);
}

int kvd_eth1x_pgetNASIDType(KvdHandle h, const char *ifname, int *type)
{
    return get_int(h, Fn::eth1x_pgetNASIDType, ifname, type, &Dot1x::nas_id_type);
}

int kvd_eth1x_pgetNASIDDelimiter(KvdHandle h, const char *ifname, int *delimiter)
{
    return get_int(h, Fn::eth1x_pgetNASIDDelimiter, ifname, delimiter, &Dot1x::nas_id_delimiter);
}

int kvd_eth1x_setRole(KvdHandle h, const char *ifname, int role)
{
    return set_int(h, Fn::eth1x_setRole, ifname, role, &Dot1x::role);
}

int kvd_eth1x_setMacBypass(KvdHandle h, const char *ifname, int enable)
{
    return set_int(h, Fn::eth1x_setMacBypass, ifname, enable, &Dot1x::mac_bypass);
}

int kvd_eth1x_setVLANAware(KvdHandle h, const char *ifname, int enable)
{
    return set_int(h, Fn::eth1x_setVLANAware, ifname, enable, &Dot1x::vlan_aware);
}

int kvd_eth1x_setGuestVID(KvdHandle h, const char *ifname, int vid)
{
    return set_int(h, Fn::eth1x_setGuestVID, ifname, vid, &Dot1x::guest_vid);
}

int kvd_eth1x_setNASIDType(KvdHandle h, const char *ifname, int type)
{
    return set_int(h, Fn::eth1x_setNASIDType, ifname, type, &Dot1x::nas_id_type);
}

int kvd_eth1x_setNASIDDelimiter(KvdHandle h, const char *ifname, int delimiter)
{
    return set_int(h, Fn::eth1x_setNASIDDelimiter, ifname, delimiter, &Dot1x::nas_id_delimiter);
}

int kvd_eth1x_psetProfileID(KvdHandle h, const char *ifname, int id, int extra)
{
    // The pset forms write the same field as their set forms. The extra argument is only recorded.
    return pset_int(h, Fn::eth1x_psetProfileID, ifname, id, extra, &Dot1x::profile_id);
}

int kvd_eth1x_psetVLANAware(KvdHandle h, const char *ifname, int enable, int extra)
{
    return pset_int(h, Fn::eth1x_psetVLANAware, ifname, enable, extra, &Dot1x::vlan_aware);
}

int kvd_eth1x_pgetNASID(KvdHandle h, const char *ifname, char *buf, int size)
{
    return get_text(h, Fn::eth1x_pgetNASID, ifname, buf, size, &Dot1x::nas_id);
}

int kvd_eth1x_pgetEAPIdentity(KvdHandle h, const char *ifname, char *buf, int size)
{
    return get_text(h, Fn::eth1x_pgetEAPIdentity, ifname, buf, size, &Dot1x::eap_identity);
}

int kvd_eth1x_pgetEAPPassword(KvdHandle h, const char *ifname, char *buf, int size)
{
    return get_text(h, Fn::eth1x_pgetEAPPassword, ifname, buf, size, &Dot1x::eap_password);
}

int kvd_eth1x_setNASID(KvdHandle h, const char *ifname, const char *text)
{
    return set_text(h, Fn::eth1x_setNASID, ifname, text, &Dot1x::nas_id);
}

int kvd_eth1x_psetEAPIdentity(KvdHandle h, const char *ifname, const char *text)
{
    // This pset form takes no extra argument and goes through set_text, just like setNASID.
    return set_text(h, Fn::eth1x_psetEAPIdentity, ifname, text, &Dot1x::eap_identity);
}

int kvd_eth1x_psetEAPPassword(KvdHandle h, const char *ifname, const char *text)
{
    return set_text(h, Fn::eth1x_psetEAPPassword, ifname, text, &Dot1x::eap_password);
}

int kvd_eth1x_pgetAAA(KvdHandle h, const char *ifname, char auth_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                      int auth_port[KVD_AAA_SERVERS], char auth_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN],
                      char acct_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN], int acct_port[KVD_AAA_SERVERS],
                      char acct_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN])
{
    return with_handle(
        h, Fn::eth1x_pgetAAA, kNoSuchThing, [&] { return std::vector<Arg>{name_arg(ifname)}; },
        [&](ApState &st) {
            const Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            // All six arrays must be present; any null gives kBadArgument after the port check.
            // Authentication and accounting lists are then loaded separately.
            if (auth_addr == nullptr || auth_port == nullptr || auth_secret == nullptr ||
                acct_addr == nullptr || acct_port == nullptr || acct_secret == nullptr)
                return kBadArgument;
            platform_common::load_aaa_servers(p->dot1x.auth_servers, auth_addr, auth_port, auth_secret);
            platform_common::load_aaa_servers(p->dot1x.acct_servers, acct_addr, acct_port, acct_secret);
            return 0;
        });
}

int kvd_eth1x_setAAA(KvdHandle h, const char *ifname, const char auth_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                     const int auth_port[KVD_AAA_SERVERS],
                     const char auth_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN],
                     const char acct_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                     const int acct_port[KVD_AAA_SERVERS],
                     const char acct_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN])
{
    // complete is worked out once, before with_handle, so the recorded arguments and the body
    // agree. An incomplete call records only the port name.
    const bool complete = auth_addr != nullptr && auth_port != nullptr && auth_secret != nullptr &&
                          acct_addr != nullptr && acct_port != nullptr && acct_secret != nullptr;
    return with_handle(
        h, Fn::eth1x_setAAA, kNoSuchThing,
        [&] {
            if (!complete)
                return std::vector<Arg>{name_arg(ifname)};
            return std::vector<Arg>{name_arg(ifname),         addr_list(auth_addr), port_list(auth_port),
                                    secret_list(auth_secret), addr_list(acct_addr), port_list(acct_port),
                                    secret_list(acct_secret)};
        },
        [&](ApState &st) {
            Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            if (!complete)
                return kBadArgument;
            // Both lists start zero-initialised and are filled by store_aaa_servers before
            // anything on the port changes.
            std::array<Server, KVD_AAA_SERVERS> auth{};
            std::array<Server, KVD_AAA_SERVERS> acct{};
            platform_common::store_aaa_servers(auth, auth_addr, auth_port, auth_secret);
            platform_common::store_aaa_servers(acct, acct_addr, acct_port, acct_secret);
            // Replaced whole or not at all.
            p->dot1x.auth_servers = std::move(auth);
            p->dot1x.acct_servers = std::move(acct);
            return 0;
        });
}

} // extern "C"
