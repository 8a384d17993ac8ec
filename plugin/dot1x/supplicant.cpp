// The port's 802.1X supplicant credentials: the EAP identity and password,
// either both the base MAC address or the configured user and password.
// One string handler serves both through the getter/setter pair in its
// context.
#include <cstdio>
#include <cstring>

#include "eth_log.h"
#include "eth_steps.h"

namespace {

constexpr int kHandlerFailed = 29;
constexpr int kCredLen = 256;

constexpr int32_t kModeBaseMac = 0;
constexpr int32_t kModeStrings = 1;

using EthStrGetter = int (*)(KvdHandle h, const char *ifname, char *buf, int size);
using EthStrSetter = int (*)(KvdHandle h, const char *ifname, const char *text);

struct EthStrCtx {
    XactInfo *xact;
    const RoleSupplicant *supplicant;
    EthStrGetter get;
    EthStrSetter set;
    const char *ifname;
    uint32_t restart_flag_bits; // OR-ed into restart_flags after a write
    bool secret;                // the value never appears in a log line
};

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The platform's own form, "00:11:22:AA:BB:CC" at the start of the text,
// needs no scanning: its digits are the credential's, lowered.
bool lower_plain_mac(char (&buf)[kCredLen])
{
    constexpr int kPlainLen = 17;
    for (int i = 0; i < kPlainLen; ++i)
        if (i % 3 == 2 ? buf[i] != ':' : !is_hex_digit(buf[i]))
            return false;
    for (std::size_t k = 0; k < 6; ++k) {
        const char hi = buf[3 * k];
        const char lo = buf[3 * k + 1];
        buf[2 * k] = hi >= 'A' && hi <= 'F' ? static_cast<char>(hi - 'A' + 'a') : hi;
        buf[2 * k + 1] = lo >= 'A' && lo <= 'F' ? static_cast<char>(lo - 'A' + 'a') : lo;
    }
    buf[12] = '\0';
    return true;
}

// Rewrites "00:11:22:AA:BB:CC" in place as "001122aabbcc"; false when the
// text is not six hexadecimal octets.
bool mac_to_credential(char (&buf)[kCredLen])
{
    if (lower_plain_mac(buf))
        return true;
    unsigned o[6] = {};
    // Two-digit fields cannot overflow; the forms accepted are sscanf's.
    // NOLINTNEXTLINE(cert-err34-c)
    const int n = sscanf(buf, "%02X:%02X:%02X:%02X:%02X:%02X", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]);
    if (n != 6)
        return false;
    for (unsigned v : o)
        if (v > 0xFFu)
            return false;
    (void)snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x", o[0], o[1], o[2], o[3], o[4], o[5]);
    return true;
}

} // namespace

int eth_role_supplicant_hdlr(const void *value, void *ctx)
{
    const RoleSupplicant *rs = static_cast<const RoleSupplicant *>(value);
    const EthHdlrCtx *c = static_cast<const EthHdlrCtx *>(ctx);

    EthStrCtx identity{};
    identity.xact = c->xact;
    identity.supplicant = rs;
    identity.get = kvd_eth1x_pgetEAPIdentity;
    identity.set = kvd_eth1x_psetEAPIdentity;
    identity.ifname = c->ifname;

    EthStrCtx password{};
    password.xact = c->xact;
    password.supplicant = rs;
    password.get = kvd_eth1x_pgetEAPPassword;
    password.set = kvd_eth1x_psetEAPPassword;
    password.ifname = c->ifname;
    password.secret = true;

    const SubCfgDesc list[2] = {
        {SUB_CFG_KIND_STRING, rs->user, rs->user, "user", eth_role_supplicant_str_hdlr,
         eth_role_supplicant_str_hdlr, &identity},
        {SUB_CFG_KIND_STRING, rs->password, rs->password, "password", eth_role_supplicant_str_hdlr,
         eth_role_supplicant_str_hdlr, &password},
    };
    return apcfg_set_gpb_sub_cfg(list, 2);
}

int eth_role_supplicant_str_hdlr(const void *value, void *ctx)
{
    const char *text = static_cast<const char *>(value);
    const EthStrCtx *c = static_cast<const EthStrCtx *>(ctx);
    const RoleSupplicant *s = c->supplicant;
    XactInfo *xact = c->xact;
    const KvdHandle h = xact->kvd_handle;
    const char *ifname = c->ifname;

    char want[kCredLen] = {};
    char have[kCredLen] = {};
    int st;

    if (s->has_mode && s->mode == kModeBaseMac) {
        st = kvd_bsp_getMACBase(want, kCredLen);
        if (is_kvd_error(st, 0)) {
            ETH_LOG(error, "eth_role_supplicant_str_hdlr", "%s:%d ret:[%d]/[%s] ifname:[%s]\n", st,
                    kvd_strerror(st), ifname);
            return kHandlerFailed;
        }
        want[kCredLen - 1] = '\0';
        if (!mac_to_credential(want)) {
            ETH_LOG(error, "eth_role_supplicant_str_hdlr",
                    "%s:%d Invalid base MAC address:[%s], ifname:[%s]. %s\n", want, ifname,
                    ETH_ST(APCFG_ST_INPUT));
            return kHandlerFailed;
        }
    } else if (text && s->has_mode && s->mode == kModeStrings) {
        eth_copy_text(want, sizeof want, text);
    }

    st = c->get(h, ifname, have, kCredLen);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, "eth_role_supplicant_str_hdlr", "%s:%d ret:[%d]/[%s] ifname:[%s]\n", st,
                kvd_strerror(st), ifname);
        return kHandlerFailed;
    }
    have[kCredLen - 1] = '\0';
    if (strcmp(have, want) == 0)
        return 0;

    st = c->set(h, ifname, want);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, "eth_role_supplicant_str_hdlr", "%s:%d ret:[%d]/[%s] ifname:[%s], string: [%s]\n", st,
                kvd_strerror(st), ifname, c->secret ? "******" : want);
        return kHandlerFailed;
    }
    xact->changed = 1;
    xact->restart_flags |= c->restart_flag_bits;
    return 0;
}
