// RADIUS servers of a port: collected per role from the AAA profiles or the
// local proxy through the exported filler tables, then merged into the
// platform's list, which is written back whole and only when it differs.
#include <cstring>

#include "eth_log.h"
#include "eth_steps.h"

#ifndef ETH_PROXY_SECRET
#error "ETH_PROXY_SECRET must name the local RADIUS proxy's shared secret"
#endif

namespace {

// A profile with this auth_role only accounts: it selects the supplicant getter in role_getters
// and limits eth_collect_servers to accounting slots.
constexpr int kRoleAcctOnly = 4;

// The role selects how servers are found; roles 0 and 1 have none.
constexpr int kRoleGetters = 5;
using ServerGetter = int (*)(const ConfigRoot *, const EthProfile *, ServerInfo *, int, int);
// Indexed by profile->auth_role: roles 2 and 3 read the authenticator, role 4 the supplicant's
// accounting settings; a null entry leaves the slots as they were and reports success.
const ServerGetter role_getters[kRoleGetters] = {
    nullptr, nullptr, eth_get_auth_acct_svr, eth_get_auth_acct_svr, eth_get_auth_acct_svr_role4,
};

// The local proxy answers on the loopback address; the secondary slot is
// cleared, and the third only gets port 0.
struct ProxyRow {
    // A null addr or secret leaves the slot's text unchanged; an empty one clears it.
    const char *addr;
    int auth_port;
    int acct_port;
    const char *secret;
};
// One row per server slot, matched by index; the proxy's ports are the standard RADIUS
// authentication and accounting ports, and its secret is fixed at build time.
const ProxyRow proxy_rows[ETH_SERVER_SLOTS] = {
    {"127.0.0.1", 1812, 1813, ETH_PROXY_SECRET},
    {"", 0, 0, ""},
    {nullptr, 0, 0, nullptr},
};

bool has_text(const char *s) { return s != nullptr && s[0] != '\0'; }

// Writes one proxy row into slots[slot_index]; the port is always written, the texts only where
// the row has them. An index outside the slot table returns -1.
int fill_proxy(ServerInfo *slots, int slot_index, bool auth)
{
    if (slot_index < 0 || slot_index >= ETH_SERVER_SLOTS)
        return -1;
    const ProxyRow &row = proxy_rows[slot_index];
    ServerInfo &slot = slots[slot_index];
    if (row.addr)
        eth_copy_text(slot.addr, sizeof slot.addr, row.addr);
    slot.port = auth ? row.auth_port : row.acct_port;
    if (row.secret)
        eth_copy_text(slot.secret, sizeof slot.secret, row.secret);
    return 0;
}

// Copies want over have when they differ; true when it did.
template <std::size_t N>
bool merge_text(char (&have)[N], const char (&want)[N])
{
    if (strncmp(have, want, N) == 0)
        return false;
    // The precision keeps the copy inside want even if a filler left it
    // unterminated.
    eth_copy_text(have, N, want);
    return true;
}

bool merge_port(int &have, int want)
{
    if (have == want)
        return false;
    have = want;
    return true;
}

// Copies a desired server into one platform slot and reports whether any of address, port or
// secret changed. Each merge call is written before || diff so it runs even once diff is true;
// with the operands swapped, later fields would not be copied.
bool merge_slot(char (&addr)[KVD_AAA_ADDR_LEN], int &port, char (&secret)[KVD_AAA_SECRET_LEN],
                const ServerInfo &want)
{
    bool diff = merge_text(addr, want.addr);
    diff = merge_port(port, want.port) || diff;
    diff = merge_text(secret, want.secret) || diff;
    return diff;
}

} // namespace

// merge_text needs both arrays of the same length, and the apply loop indexes desired servers by
// the platform's count, so these sizes must match.
static_assert(ETH_SERVER_SLOTS == KVD_AAA_SERVERS && ETH_SERVER_ADDR_LEN == KVD_AAA_ADDR_LEN &&
                  ETH_SERVER_SECRET_LEN == KVD_AAA_SECRET_LEN,
              "server slots and the platform's lists must agree");

// Indexed by the proxy flag: 0 looks the servers up in the named AAA profile, 1 fills the local
// proxy.
EthServerFiller eth_auth_server_table[ETH_SERVER_FILLERS] = {
    handle_nonproxy_server_info,
    fill_proxy_auth_server_info,
};
EthServerFiller eth_acct_server_table[ETH_SERVER_FILLERS] = {
    handle_nonproxy_server_info,
    fill_proxy_acct_server_info,
};

// A role outside the table or without a getter is not an error: it returns 0 and fills nothing.
int apcfg_eth_get_auth_acct_svr(const ConfigRoot *cfg_root, const EthProfile *profile, ServerInfo *slots,
                                int slot_index, int is_auth)
{
    const int role = profile->auth_role;
    if (role < 0 || role >= kRoleGetters || !role_getters[role])
        return 0;
    return role_getters[role](cfg_root, profile, slots, slot_index, is_auth);
}

int eth_get_auth_acct_svr(const ConfigRoot *cfg_root, const EthProfile *profile, ServerInfo *slots,
                          int slot_index, int is_auth)
{
    if (!profile->has_authenticator)
        return 0;
    const Authenticator &a = profile->authenticator;
    int proxy;
    const char *aaa_id;
    const EthServerFiller *table;
    if (is_auth) {
        // The proxy is used only when the flag is present and set; a present but zero flag selects
        // the AAA profile.
        proxy = a.has_auth_proxy && a.auth_proxy ? 1 : 0;
        aaa_id = a.auth_profile_id;
        table = eth_auth_server_table;
    } else {
        proxy = a.has_acct_proxy && a.acct_proxy ? 1 : 0;
        aaa_id = a.acct_profile_id;
        table = eth_acct_server_table;
    }
    // No AAA profile named: no server of this kind, proxy or not.
    if (!has_text(aaa_id))
        return 0;
    return table[proxy](cfg_root, slots, slot_index, aaa_id);
}

// Ignores is_auth and always fills through the accounting table, into whichever slot array the
// caller passes.
int eth_get_auth_acct_svr_role4(const ConfigRoot *cfg_root, const EthProfile *profile, ServerInfo *slots,
                                int slot_index, int /*is_auth*/)
{
    if (!profile->has_supplicant_acct)
        return 0;
    const SupplicantAcct &s = profile->supplicant_acct;
    const int proxy = s.has_acct_proxy && s.acct_proxy ? 1 : 0;
    if (!has_text(s.acct_profile_id))
        return 0;
    return eth_acct_server_table[proxy](cfg_root, slots, slot_index, s.acct_profile_id);
}

// Takes the first AAA profile whose id equals aaa_profile_id, skipping those without an id; no
// match returns -1, which stops eth_collect_servers.
int handle_nonproxy_server_info(const ConfigRoot *cfg_root, ServerInfo *slots, int slot_index,
                                const char *aaa_profile_id)
{
    const AaaProfile *found = nullptr;
    for (int i = 0; i < ETH_AAA_PROFILE_MAX; ++i) {
        const AaaProfile &p = cfg_root->aaa_profiles[i];
        if (p.profile_id && strcmp(p.profile_id, aaa_profile_id) == 0) {
            found = &p;
            break;
        }
    }
    if (!found) {
        ETH_LOG(error, "handle_nonproxy_server_info",
                "%s:%d Can't find aaa gpb index by profile id: [%s]. %s\n", aaa_profile_id,
                ETH_ST(APCFG_ST_ETH));
        return -1;
    }
    // An AAA profile carries two servers: the primary and the secondary.
    if (slot_index < 0 || slot_index >= ETH_AAA_SERVER_MAX)
        return -1;

    const AaaServer &srv = found->servers[slot_index];
    ServerInfo &slot = slots[slot_index];
    // addr_type 2 selects addr_alt; any other value selects addr.
    const char *addr = found->addr_type == 2 ? srv.addr_alt : srv.addr;
    if (addr)
        eth_copy_text(slot.addr, sizeof slot.addr, addr);
    // Without a port in the profile the slot keeps its previous port.
    if (srv.has_port)
        slot.port = srv.port;
    if (srv.secret)
        eth_copy_text(slot.secret, sizeof slot.secret, srv.secret);
    return 0;
}

// Both proxy fillers ignore the configuration and profile id: the proxy rows alone decide the
// slot.
int fill_proxy_auth_server_info(const ConfigRoot * /*cfg_root*/, ServerInfo *slots, int slot_index,
                                const char * /*aaa_profile_id*/)
{
    return fill_proxy(slots, slot_index, true);
}

int fill_proxy_acct_server_info(const ConfigRoot * /*cfg_root*/, ServerInfo *slots, int slot_index,
                                const char * /*aaa_profile_id*/)
{
    return fill_proxy(slots, slot_index, false);
}

// Fills the desired lists slot by slot, accounting before authentication within each; the first
// nonzero status is returned and leaves earlier slots filled. Example: role 4 gives last_kind 0,
// so every slot gets accounting only.
int eth_collect_servers(EthPortRun *run)
{
    const EthProfile *profile = run->profile;
    // Supplicant ports account only; their authentication slots stay empty.
    const int last_kind = profile->auth_role == kRoleAcctOnly ? 0 : 1;
    for (int slot = 0; slot < ETH_AAA_SERVER_MAX; ++slot) {
        for (int is_auth = 0; is_auth <= last_kind; ++is_auth) {
            ServerInfo *slots = is_auth ? run->desired->auth_servers : run->desired->acct_servers;
            const int rc = apcfg_eth_get_auth_acct_svr(run->cfg_root, profile, slots, slot, is_auth);
            if (rc != 0) {
                ETH_LOG(error, OP_DRIVER, "%s:%d Call apcfg_eth_get_auth_acct_svr error. [%d][%s]. %s\n", rc,
                        run->ifname, ETH_ST(APCFG_ST_ETH));
                return rc;
            }
        }
    }
    return 0;
}

// Reads the platform's current lists, merges each desired slot into them, and writes them back
// only if some field changed; since merging copies every differing field, the written lists equal
// the desired ones.
int apcfg_eth_setup_eth_radius(XactInfo *xact, const char *ifname, const EthPortCfg *desired)
{
    const KvdHandle h = xact->kvd_handle;
    AaaServerTables have{};
    int st = kvd_eth1x_pgetAAA(h, ifname, have.auth_addr, have.auth_port, have.auth_secret, have.acct_addr,
                               have.acct_port, have.acct_secret);
    if (is_kvd_error(st, 1)) {
        ETH_LOG(error, "apcfg_eth_setup_eth_radius", "%s:%d ret:[%d]/[%s] ifname:[%s]\n", st,
                kvd_strerror(st), ifname);
        return -2;
    }
    // Terminating each text bounds the strncmp in merge_text.
    for (int k = 0; k < KVD_AAA_SERVERS; ++k) {
        have.auth_addr[k][KVD_AAA_ADDR_LEN - 1] = '\0';
        have.auth_secret[k][KVD_AAA_SECRET_LEN - 1] = '\0';
        have.acct_addr[k][KVD_AAA_ADDR_LEN - 1] = '\0';
        have.acct_secret[k][KVD_AAA_SECRET_LEN - 1] = '\0';
    }

    bool diff = false;
    for (int k = 0; k < KVD_AAA_SERVERS; ++k) {
        diff =
            merge_slot(have.auth_addr[k], have.auth_port[k], have.auth_secret[k], desired->auth_servers[k]) ||
            diff;
        diff =
            merge_slot(have.acct_addr[k], have.acct_port[k], have.acct_secret[k], desired->acct_servers[k]) ||
            diff;
    }
    if (!diff)
        return 0;

    // The platform takes the list only as a whole.
    st = kvd_eth1x_setAAA(h, ifname, have.auth_addr, have.auth_port, have.auth_secret, have.acct_addr,
                          have.acct_port, have.acct_secret);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, "apcfg_eth_setup_eth_radius", "%s:%d ret:[%d]/[%s] ifname:[%s]\n", st,
                kvd_strerror(st), ifname);
        return -2;
    }
    // Marked changed only after a successful write; a failed read or write returns -2.
    xact->changed = 1;
    return 0;
}
