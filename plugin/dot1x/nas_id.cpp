// The port's RADIUS NAS identifier: its type, its text (the base MAC
// address or a user-defined text) and the delimiter.
#include <cstring>

#include "eth_log.h"
#include "eth_steps.h"

namespace {

// Returned by both handlers on any failure; the delimiter step returns -1 and -2 instead.
constexpr int kHandlerFailed = 29;

// Platform NAS-ID types.
constexpr int32_t kNasIdFromMac = 2;
// Configuration type 0 maps to kNasIdFromMac (2) and type 1 to kNasIdUserDefined (0); the two
// numberings differ.
constexpr int32_t kNasIdUserDefined = 0;

constexpr int kNewNasIdLen = 80;
// The current value gets a larger buffer than the wanted one, so a longer stored identifier is
// read and compared rather than cut to 80 bytes.
constexpr int kCurNasIdLen = 256;
constexpr int kMacTextLen = 18; // six octets with colons, and the terminator

} // namespace

// Maps the type, stores the mode through c->nas_id_mode, aligns the platform's type, then runs the
// text handler with a context sharing that mode pointer, so the text follows the new type.
// Example: type 1 gives mode 0, and the profile's user_defined_nas_id is copied.
int eth_nas_id_type_hdlr(const void *value, void *ctx)
{
    const int32_t type = *static_cast<const int32_t *>(value);
    const EthHdlrCtx *c = static_cast<const EthHdlrCtx *>(ctx);
    XactInfo *xact = c->xact;
    const KvdHandle h = xact->kvd_handle;
    const char *ifname = c->ifname;

    int32_t mode;
    if (type == 0) {
        mode = kNasIdFromMac;
    } else if (type == 1) {
        mode = kNasIdUserDefined;
    } else {
        ETH_LOG(error, "eth_nas_id_type_hdlr", "%s:%d Invalid nas id type:[%d], ifname:[%s]. %s\n", type,
                ifname, ETH_ST(APCFG_ST_INPUT));
        // Returning here leaves *c->nas_id_mode unwritten and skips the text handler.
        return kHandlerFailed;
    }
    *c->nas_id_mode = mode;

    int have = -1;
    int st = kvd_eth1x_pgetNASIDType(h, ifname, &have);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, "eth_nas_id_type_hdlr",
                "%s:%d ret:[%d]/[%s] Call kvd_eth1x_pgetNASIDType. ifname:[%s]\n", st, kvd_strerror(st),
                ifname);
        return kHandlerFailed;
    }
    // The type is written, and the transaction marked changed, only when the platform's type
    // differs.
    if (have != mode) {
        st = kvd_eth1x_setNASIDType(h, ifname, mode);
        if (is_kvd_error(st, 0)) {
            ETH_LOG(error, "eth_nas_id_type_hdlr",
                    "%s:%d ret:[%d]/[%s] Call kvd_eth1x_setNASIDType error. ifname:[%s], type:[%d]\n", st,
                    kvd_strerror(st), ifname, mode);
            return kHandlerFailed;
        }
        xact->changed = 1;
    }

    // The text follows the type, so it is built for the type now in force.
    EthHdlrCtx text_ctx{};
    // The text handler reads only xact, ifname and nas_id_mode; the other fields stay
    // value-initialized.
    text_ctx.xact = xact;
    text_ctx.ifname = ifname;
    text_ctx.nas_id_mode = c->nas_id_mode;
    const char *text = c->profile->user_defined_nas_id;
    // Both positions of the descriptor carry the same text and handler, so the text handler sees
    // the profile's text whichever one apcfg_set_gpb_sub_cfg uses.
    const SubCfgDesc list[1] = {
        {SUB_CFG_KIND_STRING, text, text, "user_defined_nas_id", eth_user_defined_nas_id_hdlr,
         eth_user_defined_nas_id_hdlr, &text_ctx},
    };
    return apcfg_set_gpb_sub_cfg(list, 1);
}

int eth_user_defined_nas_id_hdlr(const void *value, void *ctx)
{
    const char *text = static_cast<const char *>(value);
    const EthHdlrCtx *c = static_cast<const EthHdlrCtx *>(ctx);
    XactInfo *xact = c->xact;
    const KvdHandle h = xact->kvd_handle;
    const char *ifname = c->ifname;
    // Read through the pointer shared with eth_nas_id_type_hdlr, which sets it before running this
    // handler.
    const int32_t mode = *c->nas_id_mode;

    char want[kNewNasIdLen] = {};
    char have[kCurNasIdLen] = {};

    int st = kvd_eth1x_pgetNASID(h, ifname, have, kCurNasIdLen);
    if (is_kvd_error(st, 1)) {
        ETH_LOG(error, "eth_user_defined_nas_id_hdlr", "%s:%d ret:[%d]/[%s] ifname:[%s]\n", st,
                kvd_strerror(st), ifname);
        return kHandlerFailed;
    }
    // Terminating the last byte keeps strncmp and the debug line inside have even when the read
    // filled it.
    have[kCurNasIdLen - 1] = '\0';

    if (mode == kNasIdFromMac) {
        // Fetches at most 18 bytes, the colon-separated address and its terminator; the forced
        // terminator cuts anything longer.
        st = kvd_bsp_getMACBase(want, kMacTextLen);
        if (is_kvd_error(st, 0)) {
            ETH_LOG(error, "eth_user_defined_nas_id_hdlr", "%s:%d ret:[%d]/[%s] ifname:[%s]\n", st,
                    kvd_strerror(st), ifname);
            return kHandlerFailed;
        }
        want[kMacTextLen - 1] = '\0';
    } else if (mode == kNasIdUserDefined && text && text[0] != '\0') {
        eth_copy_text(want, sizeof want, text);
    } else {
        // An empty NAS-ID is still applied: it clears what the port had.
        ETH_LOG(warn, "eth_user_defined_nas_id_hdlr", "%s:%d User define nas id is empty. type:[%d]. %s\n",
                mode, ETH_ST(APCFG_ST_ETH));
    }

    ETH_LOG(debug, "eth_user_defined_nas_id_hdlr",
            "%s:%d Nas id type:[%d], nas id:[%s], old nas id:[%s]. %s\n", mode, want, have,
            ETH_ST(APCFG_ST_ETH));
    // want ends within the 80 compared bytes, so equal means have matches exactly; two empty texts
    // return 0 with no write.
    if (strncmp(want, have, sizeof want) == 0)
        return 0;

    st = kvd_eth1x_setNASID(h, ifname, want);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, "eth_user_defined_nas_id_hdlr",
                "%s:%d ret:[%d]/[%s] Call kvd_eth1x_setNASID. ifname:[%s], nasId:[%s]\n", st,
                kvd_strerror(st), ifname, want);
        return kHandlerFailed;
    }
    xact->changed = 1;
    return 0;
}

// Skips when the profile has no delimiter; accepts only 0 or 1 (else -1), publishes it through
// run->nas_id_delimiter, and writes it only when the platform's value differs (-2 on a failed read
// or write).
int eth_nas_id_delimiter_step(EthPortRun *run)
{
    const EthProfile *p = run->profile;
    if (!p->has_nas_id_delimiter)
        return 0;
    XactInfo *xact = run->xact;
    const KvdHandle h = xact->kvd_handle;
    const char *ifname = run->ifname;

    const int32_t delimiter = p->nas_id_delimiter;
    if (delimiter != 0 && delimiter != 1) {
        ETH_LOG(error, OP_DRIVER, "%s:%d Invalid nas id delimiter:[%d], ifname:[%s]. %s\n", delimiter, ifname,
                ETH_ST(APCFG_ST_INPUT));
        return -1;
    }
    *run->nas_id_delimiter = delimiter;

    int have = -1;
    int st = kvd_eth1x_pgetNASIDDelimiter(h, ifname, &have);
    if (is_kvd_error(st, 0)) {
        ETH_LOG(error, OP_DRIVER,
                "%s:%d ret:[%d]/[%s] Call kvd_eth1x_pgetNASIDDelimiter error. ifname:[%s]\n", st,
                kvd_strerror(st), ifname);
        return -2;
    }
    if (have != *run->nas_id_delimiter) {
        st = kvd_eth1x_setNASIDDelimiter(h, ifname, *run->nas_id_delimiter);
        if (is_kvd_error(st, 0)) {
            ETH_LOG(error, OP_DRIVER,
                    "%s:%d ret:[%d]/[%s] Call kvd_eth1x_setNASIDDelimiter error. ifname:[%s]\n", st,
                    kvd_strerror(st), ifname);
            return -2;
        }
        xact->changed = 1;
    }
    return 0;
}
