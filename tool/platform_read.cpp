/*
 * Reads the platform's whole state back through the KvdApi function table into an ApState.
 * read_state asks for the port count and has Reader::port fill each port by index: name, state,
 * VLAN, attached bridge, DNS cache and the 802.1X settings from Reader::dot1x. It then reads the
 * base MAC, WAN detection, the LLDP globals and the mesh interface. Every checked read that fails
 * throws a runtime_error naming the call, its argument and the API's error text. For values that
 * may be unset, KVD_NOT_SET is accepted instead.
 */
#include "platform_read.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ethcfg {

namespace {

// Texts are read into a buffer that doubles until the text fits with room
// to spare (a backend cuts a text to the buffer), up to this size.
constexpr int kFirstBuffer = 256;
// 4 MiB; starting from 256, the buffer doubles fourteen times before it reaches this cap.
constexpr int kLargestBuffer = 1 << 22;

// The call a failure message names: kvd_eth1x_pgetRole("eth1"). Built by
// appending, only when a read fails.
std::string call_text(const char *fn, const std::string &arg, bool quote)
{
    std::string out(fn);
    out += '(';
    if (quote)
        out += '"';
    out += arg;
    if (quote)
        out += '"';
    out += ')';
    return out;
}

class Reader {
public:
    Reader(const KvdApi &api, KvdHandle h) : api_(api), h_(h) {}

    // Fails unless status is a success; with not_set_ok, KVD_NOT_SET is an
    // answer too, and true tells the value was set. The read is named by
    // its function and its port (a name, an index, or none).
    bool check(int status, const char *fn, const std::string &arg = {}, bool quote = true,
               bool not_set_ok = false) const
    {
        // A status of 0 is success; any other value fails unless it is an accepted KVD_NOT_SET.
        if (status == 0)
            return true;
        // Returning false rather than throwing lets the caller record the value as unset.
        if (not_set_ok && status == KVD_NOT_SET)
            return false;
        std::string what = "reading the platform: ";
        // Port indexes pass quote=false, so the message reads kvd_eth_pgetPortState(2); an empty
        // argument gives kvd_lldpd_pgetInterval().
        what += call_text(fn, arg, quote && !arg.empty());
        what += " failed: ";
        what += api_.error_text(status);
        throw std::runtime_error(what);
    }

    // Calls read(buf, size) with larger buffers until the text fits.
    template <class Read>
    std::string text(const char *fn, const std::string &arg, Read &&read) const
    {
        std::vector<char> buf;
        // A text is taken as whole only when at least one byte is left beyond its NUL. A text that
        // exactly fills the buffer may have been cut. For example, 255 characters in 256 bytes
        // gives len + 1 == 256, so the read is retried with 512 bytes.
        for (int size = kFirstBuffer;; size *= 2) {
            buf.assign(static_cast<std::size_t>(size), '\0');
            check(read(buf.data(), size), fn, arg);
            const std::size_t len = strnlen(buf.data(), buf.size());
            // At the cap, the text is returned even if it was cut, bounded to size - 1 characters.
            if (len + 1 < buf.size() || size >= kLargestBuffer)
                return std::string(buf.data(), std::min(len, buf.size() - 1));
        }
    }

    // An unset value becomes nullopt; any other failure throws.
    std::optional<int> optional(int (*get)(KvdHandle, int *), const char *fn) const
    {
        int v = 0;
        if (!check(get(h_, &v), fn, {}, false, true))
            return std::nullopt;
        return v;
    }

    int port_int(int (*get)(KvdHandle, const char *, int *), const std::string &name, const char *fn) const
    {
        int v = 0;
        check(get(h_, name.c_str(), &v), fn, name);
        return v;
    }

    void port(kvdsim::Port &p, int index) const;
    void dot1x(kvdsim::Dot1x &x, const std::string &name) const;

    const KvdApi &api_;
    KvdHandle h_;
};

void Reader::port(kvdsim::Port &p, int index) const
{
    const std::string at = std::to_string(index);
    // The buffer has one byte beyond the name length and starts zeroed. strnlen stops at
    // KVD_IFNAME_LEN, so a name without a terminator stays bounded.
    char name[KVD_IFNAME_LEN + 1] = {};
    check(api_.eth_getPort2Eth(index, name), "kvd_eth_getPort2Eth", at, false);
    p.name = std::string(name, strnlen(name, KVD_IFNAME_LEN));
    // ifname points into p.name, which the lambdas below capture; p.name must not change while
    // they run.
    const char *ifname = p.name.c_str();

    check(api_.eth_pgetPortState(h_, index, &p.state), "kvd_eth_pgetPortState", at, false);

    int bridge = 0;
    int type = 0;
    int untag = 0;
    // Each retry of the text read also overwrites bridge, type and untag, so the values from the
    // last call are the ones kept.
    p.vlan.members = text("kvd_if_pgetVlanConfig", p.name, [&](char *buf, int size) {
        return api_.if_pgetVlanConfig(h_, ifname, &bridge, &type, &untag, buf, size);
    });
    p.vlan.bridge = bridge;
    p.vlan.type = type;
    p.vlan.untag_id = untag;

    int attached = 0;
    if (check(api_.if_pgetAttachedBridge(h_, ifname, &attached), "kvd_if_pgetAttachedBridge", p.name, true,
              true))
        p.attached_bridge = attached;
    else
        p.attached_bridge.reset();

    // This answer is taken as it comes, with no status check.
    p.dnscache = api_.dnscache_isEnabled(h_, ifname);
    // read_state leaves this at 0 for every port.
    p.lldp = 0; // no read in the interface
    dot1x(p.dot1x, p.name);
}

void Reader::dot1x(kvdsim::Dot1x &x, const std::string &name) const
{
    const char *ifname = name.c_str();
    x.role = port_int(api_.eth1x_pgetRole, name, "kvd_eth1x_pgetRole");
    x.mac_bypass = api_.eth1x_isMacBypassEnabled(h_, ifname);
    x.vlan_aware = api_.eth1x_isVLANAwareEnabled(h_, ifname);
    x.profile_id = port_int(api_.eth1x_pgetProfileID, name, "kvd_eth1x_pgetProfileID");
    x.guest_vid = port_int(api_.eth1x_pgetGuestVID, name, "kvd_eth1x_pgetGuestVID");
    x.nas_id_type = port_int(api_.eth1x_pgetNASIDType, name, "kvd_eth1x_pgetNASIDType");
    x.nas_id = text("kvd_eth1x_pgetNASID", name,
                    [&](char *buf, int size) { return api_.eth1x_pgetNASID(h_, ifname, buf, size); });
    x.nas_id_delimiter = port_int(api_.eth1x_pgetNASIDDelimiter, name, "kvd_eth1x_pgetNASIDDelimiter");
    x.eap_identity = text("kvd_eth1x_pgetEAPIdentity", name, [&](char *buf, int size) {
        return api_.eth1x_pgetEAPIdentity(h_, ifname, buf, size);
    });
    x.eap_password = text("kvd_eth1x_pgetEAPPassword", name, [&](char *buf, int size) {
        return api_.eth1x_pgetEAPPassword(h_, ifname, buf, size);
    });

    // The tables are zeroed first, so any entry the call leaves alone reads as an empty string and
    // port 0.
    AaaServerTables t;
    std::memset(&t, 0, sizeof t);
    check(api_.eth1x_pgetAAA(h_, ifname, t.auth_addr, t.auth_port, t.auth_secret, t.acct_addr, t.acct_port,
                             t.acct_secret),
          "kvd_eth1x_pgetAAA", name);
    for (std::size_t i = 0; i < KVD_AAA_SERVERS; ++i) {
        // The length is capped at len - 1, so a field with no terminator is cut at len - 1
        // characters.
        const auto field = [](const char *f, std::size_t len) { return std::string(f, strnlen(f, len - 1)); };
        x.auth_servers[i] = {field(t.auth_addr[i], KVD_AAA_ADDR_LEN), t.auth_port[i],
                             field(t.auth_secret[i], KVD_AAA_SECRET_LEN)};
        x.acct_servers[i] = {field(t.acct_addr[i], KVD_AAA_ADDR_LEN), t.acct_port[i],
                             field(t.acct_secret[i], KVD_AAA_SECRET_LEN)};
    }
}

} // namespace

kvdsim::ApState read_state(const KvdApi &api, KvdHandle h)
{
    const Reader r(api, h);
    kvdsim::ApState st;

    // A negative count is a failure status; check throws for it, so resize never sees a negative
    // size.
    const int nports = api.eth_pgetNumPorts(h);
    if (nports < 0)
        r.check(nports, "kvd_eth_pgetNumPorts");
    st.ports.resize(static_cast<std::size_t>(nports));
    for (int i = 0; i < nports; ++i)
        r.port(st.ports[static_cast<std::size_t>(i)], i);

    // This call takes no handle and no port, so a failure names kvd_bsp_getMACBase() with no
    // argument.
    st.base_mac =
        r.text("kvd_bsp_getMACBase", {}, [&](char *buf, int size) { return api.bsp_getMACBase(buf, size); });
    st.wan_detect_mode = r.optional(api.lan_getWanDetectMode, "kvd_lan_getWanDetectMode");

    // The enabled flags are taken without a status check; only interval, holdtime and mgmt may be
    // unset.
    st.lldp.enabled = api.lldpd_isEnabled(h);
    st.lldp.interval = r.optional(api.lldpd_pgetInterval, "kvd_lldpd_pgetInterval");
    st.lldp.holdtime = r.optional(api.lldpd_pgetHoldtime, "kvd_lldpd_pgetHoldtime");
    st.lldp.mgmt = r.optional(api.lldpd_pgetMgmt, "kvd_lldpd_pgetMgmt");

    st.mesh.enabled = api.meshd_isEnabled(h);
    // The mesh interface is known by its real name behind "meshu"; a
    // lookup that names nothing means there is none.
    std::vector<char> iface(static_cast<std::size_t>(kFirstBuffer), '\0');
    // Any nonzero return counts as a name found. This lookup uses one fixed 256-byte buffer, so
    // the name is capped at 255 characters.
    if (api.wlan_real_iface(h, "meshu", iface.data(), kFirstBuffer) != 0)
        st.mesh.iface = std::string(iface.data(), strnlen(iface.data(), iface.size() - 1));
    else
        st.mesh.iface.clear();
    // The DNS cache is asked about only when a mesh interface was found; with none it is 0.
    st.mesh.dnscache = st.mesh.iface.empty() ? 0 : api.dnscache_isEnabled(h, st.mesh.iface.c_str());
    return st;
}

} // namespace ethcfg
