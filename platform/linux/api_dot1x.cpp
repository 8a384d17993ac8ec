// kvd.h: per-port 802.1X values, kept in the store and read back; the
// commit (dot1x_commit.cpp) makes them daemons. A value no daemon could
// take safely is refused here, before anything is stored.
#include "api_session.h"
#include "dot1x_values.h"

using namespace kvdlinux;
using namespace kvdlinux::api;

namespace {

// i must be an index from port_index that has already been checked to be non-negative; it is not
// bounds-checked here.
Dot1x &dot1x_of(Store &s, int i) { return s.ports[static_cast<std::size_t>(i)].dot1x; }
// Reads go through host.store(). Writes use the Store that host.update hands to its lambda.
const Dot1x &dot1x_of(const Host &host, int i)
{
    return host.store().ports[static_cast<std::size_t>(i)].dot1x;
}

// On/off reads: the value itself, 0 for anything unknown.
int is_on(KvdHandle h, const char *ifname, int Dot1x::*field)
{
    // An unknown port and with_host's fallback both give 0, so a caller cannot tell "off" from "no
    // such port".
    return with_host(h, 0, [&](Host &host) {
        const int i = host.port_index(ifname);
        return i < 0 ? 0 : dot1x_of(host, i).*field;
    });
}

// The port is looked up before out is checked, so an unknown port gives kNoSuchPort even when out
// is null. Reads pass no status to noted.
int get_int(KvdHandle h, const char *ifname, int *out, int Dot1x::*field)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        if (out == nullptr)
            return kBadArgument;
        *out = dot1x_of(host, i).*field;
        return kOk;
    });
}

// Nothing is range-checked here. The setters that need a check (role, NAS id type, delimiter) do
// it before calling. The update's status is passed through noted with the port index.
int set_int(KvdHandle h, const char *ifname, int value, int Dot1x::*field)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        return noted(host, i, host.update([&](Store &s) { dot1x_of(s, i).*field = value; }));
    });
}

// size must be at least 1 because copy_out always writes a terminator. A longer text is cut to
// size-1 characters.
int get_text(KvdHandle h, const char *ifname, char *buf, int size, std::string Dot1x::*field)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        if (buf == nullptr || size < 1)
            return kBadArgument;
        copy_out(buf, size, dot1x_of(host, i).*field);
        return kOk;
    });
}

// A null text is passed to noted against the port; in get_text a null buffer returns kBadArgument
// without going through noted.
int set_text(KvdHandle h, const char *ifname, const char *text, std::string Dot1x::*field)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        if (text == nullptr)
            return noted(host, i, kBadArgument);
        return noted(host, i, host.update([&](Store &s) { dot1x_of(s, i).*field = text; }));
    });
}

} // namespace

extern "C" {

KVD_EXPORT int kvd_eth1x_isMacBypassEnabled(KvdHandle h, const char *ifname)
{
    return is_on(h, ifname, &Dot1x::mac_bypass);
}

KVD_EXPORT int kvd_eth1x_isVLANAwareEnabled(KvdHandle h, const char *ifname)
{
    return is_on(h, ifname, &Dot1x::vlan_aware);
}

KVD_EXPORT int kvd_eth1x_pgetRole(KvdHandle h, const char *ifname, int *role)
{
    return get_int(h, ifname, role, &Dot1x::role);
}

KVD_EXPORT int kvd_eth1x_pgetProfileID(KvdHandle h, const char *ifname, int *id)
{
    return get_int(h, ifname, id, &Dot1x::profile_id);
}

KVD_EXPORT int kvd_eth1x_pgetGuestVID(KvdHandle h, const char *ifname, int *vid)
{
    return get_int(h, ifname, vid, &Dot1x::guest_vid);
}

KVD_EXPORT int kvd_eth1x_pgetNASIDType(KvdHandle h, const char *ifname, int *type)
{
    return get_int(h, ifname, type, &Dot1x::nas_id_type);
}

KVD_EXPORT int kvd_eth1x_pgetNASIDDelimiter(KvdHandle h, const char *ifname, int *delimiter)
{
    return get_int(h, ifname, delimiter, &Dot1x::nas_id_delimiter);
}

KVD_EXPORT int kvd_eth1x_setRole(KvdHandle h, const char *ifname, int role)
{
    // The value is checked before the port is looked up. A refused role returns what refused_on
    // gives without reaching set_int.
    if (const int st = role_status(role); st != kOk)
        return refused_on(h, ifname, st);
    return set_int(h, ifname, role, &Dot1x::role);
}

KVD_EXPORT int kvd_eth1x_setMacBypass(KvdHandle h, const char *ifname, int enable)
{
    // mac_bypass and vlan_aware take any int unchecked, and is_on returns it exactly as stored.
    return set_int(h, ifname, enable, &Dot1x::mac_bypass);
}

KVD_EXPORT int kvd_eth1x_setVLANAware(KvdHandle h, const char *ifname, int enable)
{
    return set_int(h, ifname, enable, &Dot1x::vlan_aware);
}

KVD_EXPORT int kvd_eth1x_setGuestVID(KvdHandle h, const char *ifname, int vid)
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        const PortStore &p = host.store().ports[static_cast<std::size_t>(i)];
        // The guest VID is checked against the port's stored vlan_aware and VLAN tuple as they are
        // at this call. A refusal is noted and nothing is stored.
        if (const int st = guest_vid_status(vid, p.dot1x.vlan_aware, p.vlan.type, p.vlan.untag_id,
                                            p.vlan.members.c_str());
            st != kOk)
            return noted(host, i, st);
        return noted(host, i, host.update([&](Store &s) { dot1x_of(s, i).guest_vid = vid; }));
    });
}

KVD_EXPORT int kvd_eth1x_setNASIDType(KvdHandle h, const char *ifname, int type)
{
    if (const int st = nas_id_type_status(type); st != kOk)
        return refused_on(h, ifname, st);
    return set_int(h, ifname, type, &Dot1x::nas_id_type);
}

KVD_EXPORT int kvd_eth1x_setNASIDDelimiter(KvdHandle h, const char *ifname, int delimiter)
{
    if (const int st = nas_id_delimiter_status(delimiter); st != kOk)
        return refused_on(h, ifname, st);
    return set_int(h, ifname, delimiter, &Dot1x::nas_id_delimiter);
}

// The extra argument is ignored, and the id is stored unchecked.
KVD_EXPORT int kvd_eth1x_psetProfileID(KvdHandle h, const char *ifname, int id, int /*extra*/)
{
    return set_int(h, ifname, id, &Dot1x::profile_id);
}

// This does the same as kvd_eth1x_setVLANAware; the extra argument is ignored.
KVD_EXPORT int kvd_eth1x_psetVLANAware(KvdHandle h, const char *ifname, int enable, int /*extra*/)
{
    return set_int(h, ifname, enable, &Dot1x::vlan_aware);
}

KVD_EXPORT int kvd_eth1x_pgetNASID(KvdHandle h, const char *ifname, char *buf, int size)
{
    return get_text(h, ifname, buf, size, &Dot1x::nas_id);
}

KVD_EXPORT int kvd_eth1x_pgetEAPIdentity(KvdHandle h, const char *ifname, char *buf, int size)
{
    return get_text(h, ifname, buf, size, &Dot1x::eap_identity);
}

KVD_EXPORT int kvd_eth1x_pgetEAPPassword(KvdHandle h, const char *ifname, char *buf, int size)
{
    return get_text(h, ifname, buf, size, &Dot1x::eap_password);
}

KVD_EXPORT int kvd_eth1x_setNASID(KvdHandle h, const char *ifname, const char *text)
{
    // nas_id_status sees the text, null included, before set_text. A refused text leaves the store
    // unchanged.
    if (const int st = nas_id_status(text); st != kOk)
        return refused_on(h, ifname, st);
    return set_text(h, ifname, text, &Dot1x::nas_id);
}

KVD_EXPORT int kvd_eth1x_psetEAPIdentity(KvdHandle h, const char *ifname, const char *text)
{
    // The EAP identity and the EAP password pass the same credential_status check.
    if (const int st = credential_status(text); st != kOk)
        return refused_on(h, ifname, st);
    return set_text(h, ifname, text, &Dot1x::eap_identity);
}

KVD_EXPORT int kvd_eth1x_psetEAPPassword(KvdHandle h, const char *ifname, const char *text)
{
    if (const int st = credential_status(text); st != kOk)
        return refused_on(h, ifname, st);
    return set_text(h, ifname, text, &Dot1x::eap_password);
}

KVD_EXPORT int
kvd_eth1x_pgetAAA(KvdHandle h, const char *ifname, char auth_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                  int auth_port[KVD_AAA_SERVERS], char auth_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN],
                  char acct_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN], int acct_port[KVD_AAA_SERVERS],
                  char acct_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN])
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        // All six arrays are required, even though the reads of the auth and acct sets are
        // separate.
        if (auth_addr == nullptr || auth_port == nullptr || auth_secret == nullptr || acct_addr == nullptr ||
            acct_port == nullptr || acct_secret == nullptr)
            return kBadArgument;
        // Every byte of each field is written. Texts are cut to the field size minus one and
        // zero-padded.
        platform_common::load_aaa_servers(dot1x_of(host, i).auth_servers, auth_addr, auth_port, auth_secret);
        platform_common::load_aaa_servers(dot1x_of(host, i).acct_servers, acct_addr, acct_port, acct_secret);
        return kOk;
    });
}

KVD_EXPORT int kvd_eth1x_setAAA(KvdHandle h, const char *ifname,
                                const char auth_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                                const int auth_port[KVD_AAA_SERVERS],
                                const char auth_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN],
                                const char acct_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                                const int acct_port[KVD_AAA_SERVERS],
                                const char acct_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN])
{
    return with_host(h, kNoSuchPort, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i < 0)
            return kNoSuchPort;
        if (auth_addr == nullptr || auth_port == nullptr || auth_secret == nullptr || acct_addr == nullptr ||
            acct_port == nullptr || acct_secret == nullptr)
            return kBadArgument;
        // Both sets are validated before either is copied, so a bad acct set also leaves the
        // stored auth set unchanged.
        if (const int st = servers_status(auth_addr, auth_port, auth_secret); st != kOk)
            return noted(host, i, st);
        if (const int st = servers_status(acct_addr, acct_port, acct_secret); st != kOk)
            return noted(host, i, st);
        // The servers are copied outside the update, so the update lambda only assigns the two
        // arrays.
        std::array<Server, KVD_AAA_SERVERS> auth{};
        std::array<Server, KVD_AAA_SERVERS> acct{};
        platform_common::store_aaa_servers(auth, auth_addr, auth_port, auth_secret);
        platform_common::store_aaa_servers(acct, acct_addr, acct_port, acct_secret);
        // Replaced whole or not at all.
        return noted(host, i, host.update([&](Store &s) {
            dot1x_of(s, i).auth_servers = auth;
            dot1x_of(s, i).acct_servers = acct;
        }));
    });
}

} // extern "C"
