/*
 * Checks a store read from its file against the rules the set operations apply, and reports the
 * first value that fails as a key and a status. check_store_values walks the lldp fields and then
 * each port in order through Checker, which keeps only the first problem while later checks still
 * run. Text fields are screened for embedded NULs before they reach the shared rules as C strings.
 * Server lists are copied into the fixed char arrays that servers_status takes.
 */
#include "store_check.h"

#include <string_view>

#include "dot1x_values.h"
#include "status_codes.h"
#include "vlan_members.h"

namespace kvdlinux {

namespace {

// A switch is exactly 0 or 1, so 2 or -1 fails.
bool is_switch(int v) { return v == 0 || v == 1; }

// Text that passed through JSON may hold a NUL, which no C string set can:
// it counts as a control character before the set's own rule is asked.
int text_status(const std::string &text, int (*rule)(const char *))
{
    // c_str would end at the NUL, so without this test the rule would judge only the prefix.
    if (text.find('\0') != std::string::npos)
        return kControlCharacter;
    return rule(text.c_str());
}

// Each string must leave room for a terminator. For example, an addr of KVD_AAA_ADDR_LEN - 1
// characters fits, while one of KVD_AAA_ADDR_LEN gives kTextTooLong.
int servers_text_status(const std::array<Server, KVD_AAA_SERVERS> &servers)
{
    // The arrays are zeroed because std::string::copy adds no NUL; the zeros left after the copied
    // text terminate it.
    char addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN] = {};
    int port[KVD_AAA_SERVERS] = {};
    char secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN] = {};
    for (std::size_t i = 0; i < KVD_AAA_SERVERS; ++i) {
        const Server &s = servers[i];
        if (s.addr.find('\0') != std::string::npos || s.secret.find('\0') != std::string::npos)
            return kControlCharacter;
        if (s.addr.size() >= KVD_AAA_ADDR_LEN || s.secret.size() >= KVD_AAA_SECRET_LEN)
            return kTextTooLong;
        s.addr.copy(addr[i], s.addr.size());
        s.secret.copy(secret[i], s.secret.size());
        port[i] = s.port;
    }
    return servers_status(addr, port, secret);
}

class Checker {
public:
    // Records the first problem only.
    void check(bool ok, int status, const std::string &key)
    {
        // Only the first failing check is recorded; later failures are ignored, so the report
        // follows check order.
        if (!problem_ && !ok)
            problem_ = StoreProblem{key, status};
    }
    // Any code other than kOk is recorded with that code as the problem's status.
    void status(int st, const std::string &key) { check(st == kOk, st, key); }
    std::optional<StoreProblem> result() const { return problem_; }

private:
    std::optional<StoreProblem> problem_;
};

} // namespace

std::optional<StoreProblem> check_store_values(const Store &store)
{
    Checker c;
    const Lldp &l = store.lldp;
    c.check(is_switch(l.enabled), kBadSwitch, "lldp.enabled");
    // An unset optional passes. For example, an interval of 0 or 3601 gives kBadInterval, while 1
    // and 3600 pass.
    c.check(!l.interval || (*l.interval >= 1 && *l.interval <= 3600), kBadInterval, "lldp.interval");
    c.check(!l.holdtime || (*l.holdtime >= 1 && *l.holdtime <= 65535), kBadHoldtime, "lldp.holdtime");
    c.check(!l.mgmt || is_switch(*l.mgmt), kBadSwitch, "lldp.mgmt");

    for (const PortStore &p : store.ports) {
        const std::string at = "port \"" + p.name + "\" ";
        // Bridge numbers are checked against HOST.json when the port is
        // placed: HOST.json may have changed since they were stored.
        c.check(p.vlan.bridge >= 0, kNoBridgeName, at + "vlan.bridge");
        c.check(p.vlan.type == 0 || p.vlan.type == 1, kBadVlanType, at + "vlan.type");
        // untag_id runs from 0 to kVlanMax inclusive, so 0 passes and a negative value fails.
        c.check(p.vlan.untag_id >= 0 && p.vlan.untag_id <= kVlanMax, kBadVlanId, at + "vlan.untag_id");
        c.status(text_status(p.vlan.members, members_status), at + "vlan.members");
        c.check(p.attached_bridge >= 0, kNoBridgeName, at + "attached_bridge");
        c.check(is_switch(p.dnscache), kBadSwitch, at + "dnscache");
        c.check(is_switch(p.lldp), kBadSwitch, at + "lldp");

        const Dot1x &x = p.dot1x;
        c.status(role_status(x.role), at + "dot1x.role");
        c.status(nas_id_type_status(x.nas_id_type), at + "dot1x.nas_id_type");
        c.status(nas_id_delimiter_status(x.nas_id_delimiter), at + "dot1x.nas_id_delimiter");
        c.status(text_status(x.nas_id, nas_id_status), at + "dot1x.nas_id");
        c.status(text_status(x.eap_identity, credential_status), at + "dot1x.eap_identity");
        c.status(text_status(x.eap_password, credential_status), at + "dot1x.eap_password");
        // The server lists go through the same screening as the single text fields, slot by slot.
        c.status(servers_text_status(x.auth_servers), at + "dot1x.auth_servers");
        c.status(servers_text_status(x.acct_servers), at + "dot1x.acct_servers");
    }
    return c.result();
}

} // namespace kvdlinux
