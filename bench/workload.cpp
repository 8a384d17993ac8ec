// The measured workload: configuration, platform states and the sink.
#include "workload.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace ethbench {

namespace {

// Profiles pick AAA profiles by k modulo this count, so every name they give matches one created
// in the loop below.
constexpr int kAaaProfiles = ETH_AAA_PROFILE_MAX;
// Profile entry k gets id 1000 + k, and ports refer to profiles by that id, so both loops must use
// the same base.
constexpr int kProfileIdBase = 1000;

std::string numbered(const char *prefix, int n) { return std::string(prefix) + std::to_string(n); }

} // namespace

Workload::Workload(int nports) : nports_(nports), root_(std::make_unique<ConfigRoot>())
{
    ConfigRoot &r = *root_;
    // Zeroes every has_ flag, count and pointer, so anything not set below reads as not
    // configured.
    std::memset(&r, 0, sizeof r);

    // These ids match the tunnel_id given to profiles whose access_network_type is 1, so those
    // profiles find their tunnel.
    for (int s = 0; s < ETH_TUNNEL_SLOTS; ++s)
        std::snprintf(tunnels_.tunnel_ids[s], ETH_TUNNEL_ID_LEN, "tunnel-%d", s);

    for (int j = 0; j < kAaaProfiles; ++j) {
        AaaProfile &a = r.aaa_profiles[j];
        a.profile_id = str(numbered("aaa-", j));
        a.addr_type = j % 2 == 0 ? 1 : 2;
        for (int k = 0; k < ETH_AAA_SERVER_MAX; ++k) {
            AaaServer &srv = a.servers[k];
            srv.addr = str("10.0." + std::to_string(j) + "." + std::to_string(k + 1));
            srv.addr_alt = str("fd00::" + std::to_string(j) + ":" + std::to_string(k + 1));
            srv.has_port = 1;
            srv.port = 1812;
            srv.secret = str("secret-" + std::to_string(j) + "-" + std::to_string(k));
        }
    }

    // All 256 entries in use; even and odd entries take the two ways of
    // deriving the supplicant credentials and the NAS identifier.
    for (int k = 0; k < ETH_PROFILE_MAX; ++k) {
        EthProfile &p = r.eth_profiles[k];
        p.entry_flags = 1;
        p.has_id = 1;
        p.id = kProfileIdBase + k;
        p.has_auth_role = 1;
        p.auth_role = k % 2 == 0 ? 2 : 3;
        p.has_type = 1;
        p.type = 1 + k % 2;
        p.has_untag_id = 1;
        p.untag_id = 10 + k;
        p.vlan_members = str("1,10-20,100-120,200,300-310," + std::to_string(1000 + k));
        p.has_dvlan = 1;
        p.dvlan = 1;
        p.has_guest_vid = 1;
        p.guest_vid = 900 + k % 100;

        p.has_role_supplicant = 1;
        p.role_supplicant.has_mode = 1;
        p.role_supplicant.mode = k % 2;
        p.role_supplicant.user = str(numbered("supplicant-", k));
        p.role_supplicant.password = str(numbered("password-", k));

        p.has_authenticator = 1;
        p.authenticator.has_auth_proxy = 1;
        p.authenticator.auth_proxy = 0;
        p.authenticator.has_acct_proxy = 1;
        p.authenticator.acct_proxy = k % 4 == 0 ? 1 : 0;
        // The accounting profile is the next AAA profile round from the authentication one,
        // wrapping back to aaa-0 after the last.
        p.authenticator.auth_profile_id = str(numbered("aaa-", k % kAaaProfiles));
        p.authenticator.acct_profile_id = str(numbered("aaa-", (k + 1) % kAaaProfiles));
        p.authenticator.has_mac_bypass = 1;
        p.authenticator.mac_bypass = 1;

        p.has_nas_id_type = 1;
        p.nas_id_type = k % 2;
        p.user_defined_nas_id = str(numbered("nas-", k));
        p.has_nas_id_delimiter = 1;
        p.nas_id_delimiter = 1;

        p.has_access_network_type = 1;
        // Types cycle 0, 1, 2, and only type 1 is given a tunnel id; for example k = 4 gives type
        // 1 and tunnel-(4 mod ETH_TUNNEL_SLOTS).
        p.access_network_type = k % 3;
        if (p.access_network_type == 1)
            p.tunnel_id = str(numbered("tunnel-", k % ETH_TUNNEL_SLOTS));
    }

    ports_.resize(static_cast<std::size_t>(nports));
    for (int i = 0; i < nports; ++i) {
        EthPort &port = ports_[static_cast<std::size_t>(i)];
        port.has_profile_id = 1;
        // Port 0 uses id 1255 (entry 255), port 1 uses 1254, and port 256 wraps back to 1255.
        port.profile_id = kProfileIdBase + (ETH_PROFILE_MAX - 1 - i % ETH_PROFILE_MAX);
        port.has_state = 1;
        port.state = 1;
        // Ports 1, 5, 9 and so on override the profile's VLANs; port 1, for example, gets untag
        // 501 and members "500-510,601".
        if (i % 4 == 1) {
            port.has_vlan_override = 1;
            port.vlan_override = 1;
            port.has_untag_id = 1;
            port.untag_id = 500 + i;
            port.vlan_members = str("500-510," + std::to_string(600 + i));
        }
    }
    r.has_eth_ports = 1;
    r.eth_ports_count = static_cast<uint32_t>(nports);
    // The root points into ports_, so ports_ must not be resized while the root is in use.
    r.eth_ports = ports_.data();

    r.has_lldp = 1;
    r.lldp.has_enable = 1;
    r.lldp.enable = 1;
    r.lldp.has_interval = 1;
    r.lldp.interval = 45;
    r.lldp.has_holdtime = 1;
    r.lldp.holdtime = 150;
    r.lldp.has_mgmt = 1;
    r.lldp.mgmt = 1;
}

// A deque keeps its existing elements in place on emplace_back, so the char pointers stored in the
// C structs stay valid for the Workload's lifetime.
char *Workload::str(std::string_view text) { return strings_.emplace_back(text).data(); }

kvdsim::ApState Workload::factory() const
{
    kvdsim::ApState st = kvdsim::ApState::factory(nports_);
    st.mesh.enabled = 1;
    return st;
}

EthCmd Workload::command(kvdsim::Simulator &sim, XactInfo &xact)
{
    // Clears any output, such as changed, left from an earlier apply. The pointers set here refer
    // to this Workload, so it must outlive the apply.
    xact = XactInfo{};
    xact.kvd_handle = sim.handle();
    xact.cfg_root = root_.get();
    xact.tunnel_info = &tunnels_;
    xact.is_gateway_ap = 0;
    return EthCmd{ETH_DATA_TYPE_ETH_CFG, &xact};
}

namespace {

bool is_tunnel_bridge(int bridge) { return bridge == 8 || (bridge >= 16 && bridge <= 18); }

// Maps 0 to 1 and any other value to 0; other(2), for example, is 0.
int other(int v) { return v == 0 ? 1 : 0; }

// Always returns text unlike s: "nas-3" becomes "nas-3-old" and "" becomes "old".
std::string changed_text(const std::string &s)
{
    std::string out = s;
    out.append(s.empty() ? "old" : "-old");
    return out;
}

kvdsim::Server changed_server(const kvdsim::Server &s)
{
    // Each field differs from s: the address swaps between the two literals, the port goes up by
    // one and the secret gets the old suffix.
    return kvdsim::Server{s.addr == "192.0.2.9" ? "192.0.2.10" : "192.0.2.9", s.port + 1,
                          changed_text(s.secret)};
}

} // namespace

kvdsim::ApState differing(const kvdsim::ApState &steady)
{
    kvdsim::ApState st = steady;
    for (kvdsim::Port &p : st.ports) {
        p.state = other(p.state);
        p.vlan.type += 1;
        // Untag 1 becomes 2, and any other value becomes 1.
        p.vlan.untag_id = p.vlan.untag_id == 1 ? 2 : 1;
        p.vlan.members.assign(1, '1'); // one member, VLAN 1
        // Off the tunnel onto the local bridge, or the other way round.
        if (p.attached_bridge && is_tunnel_bridge(*p.attached_bridge)) {
            // This branch has three cases: a port on a tunnel bridge moves to bridge 0; a port
            // whose VLAN bridge is 0 moves to bridge 8; any other port only gets VLAN bridge 0.
            p.attached_bridge = 0;
            p.vlan.bridge = 0;
        } else if (p.vlan.bridge == 0) {
            p.attached_bridge = 8;
            p.vlan.bridge = 8;
        } else {
            p.vlan.bridge = 0;
        }
        p.dnscache = other(p.dnscache);
        p.lldp = other(p.lldp);

        kvdsim::Dot1x &d = p.dot1x;
        d.role = d.role == 2 ? 3 : 2;
        d.mac_bypass = other(d.mac_bypass);
        d.vlan_aware = other(d.vlan_aware);
        d.profile_id += 1;
        d.guest_vid += 1;
        // nas_id_type 0 becomes 2, and any other value becomes 0.
        d.nas_id_type = d.nas_id_type == 0 ? 2 : 0;
        d.nas_id = changed_text(d.nas_id);
        d.nas_id_delimiter = other(d.nas_id_delimiter);
        d.eap_identity = changed_text(d.eap_identity);
        d.eap_password = changed_text(d.eap_password);
        for (kvdsim::Server &s : d.auth_servers)
            s = changed_server(s);
        for (kvdsim::Server &s : d.acct_servers)
            s = changed_server(s);
    }
    st.lldp.enabled = other(st.lldp.enabled);
    // An unset interval or holdtime becomes 1, so it still differs from the steady value when that
    // is unset.
    st.lldp.interval = st.lldp.interval.value_or(0) + 1;
    st.lldp.holdtime = st.lldp.holdtime.value_or(0) + 1;
    st.lldp.mgmt = other(st.lldp.mgmt.value_or(0));
    st.mesh.dnscache = other(st.mesh.dnscache);
    return st;
}

// Skips calls that do not write. For each write function it records the first string argument of
// every call, which is its subject. It then checks the per-port writes for each of eth0 to
// eth(nports-1), then the global writes, then the DNS-cache count. It reports only the first gap
// it finds.
std::string missing_writes(const std::vector<kvdsim::Call> &trace, int nports)
{
    // Writes that name a port's interface, by interface; the others by name.
    static const char *const per_port[] = {
        "kvd_if_setVlanConfig",      "kvd_eth1x_setRole",         "kvd_eth1x_setMacBypass",
        "kvd_eth1x_setVLANAware",    "kvd_eth1x_psetProfileID",   "kvd_eth1x_setGuestVID",
        "kvd_eth1x_setNASIDType",    "kvd_eth1x_setNASID",        "kvd_eth1x_setNASIDDelimiter",
        "kvd_eth1x_psetEAPIdentity", "kvd_eth1x_psetEAPPassword", "kvd_eth1x_setAAA",
        "kvd_lldpd_psetIfname",      "kvd_dnscache_psetEnable",
    };
    static const char *const global[] = {
        "kvd_lldpd_setEnable",
        "kvd_lldpd_setInterval",
        "kvd_lldpd_setHoldtime",
        "kvd_lldpd_setMgmt",
    };

    std::map<std::string, std::set<std::string>> by_fn; // fn -> interfaces written
    std::set<long long> state_ports;
    for (const kvdsim::Call &c : trace) {
        if (!kvdsim::is_write(c.fn))
            continue;
        // Port state is matched by its integer first argument, not by an interface name.
        if (c.fn == "kvd_eth_setPortState" && !c.args.empty())
            state_ports.insert(c.args[0].i);
        std::string subject;
        for (const kvdsim::Arg &a : c.args)
            if (a.kind == kvdsim::Arg::Kind::Str) {
                subject = a.s;
                break;
            }
        // A write with no string argument is recorded under the empty subject, so a global write
        // still makes its set non-empty.
        by_fn[c.fn].insert(subject);
    }

    for (int i = 0; i < nports; ++i) {
        const std::string name = "eth" + std::to_string(i);
        for (const char *fn : per_port)
            if (!by_fn[fn].count(name))
                return std::string(fn) + " not called for " + name;
        if (!state_ports.count(i))
            return "kvd_eth_setPortState not called for port " + std::to_string(i);
    }
    for (const char *fn : global)
        if (by_fn[fn].empty())
            return std::string(fn) + " not called";
    // One subject per ethN plus one more for the mesh interface: 4 ports need 5 distinct subjects.
    if (by_fn["kvd_dnscache_psetEnable"].size() != static_cast<std::size_t>(nports) + 1)
        return "the mesh interface's DNS cache was not switched on";
    return {};
}

bool DefaultLevelSink::wants(agent::Level level) const
{
    // Counts before filtering, so offered() includes the lines that are dropped. offered_ is
    // mutable because wants is const, and the index assumes level values 0 to 3.
    ++offered_[static_cast<int>(level)];
    return level >= agent::Level::Warn;
}

void DefaultLevelSink::write(agent::Level, std::string_view text) { kept_.emplace_back(text); }

unsigned long long DefaultLevelSink::offered() const
{
    return offered_[0] + offered_[1] + offered_[2] + offered_[3];
}

void DefaultLevelSink::reset()
{
    for (unsigned long long &n : offered_)
        n = 0;
    kept_.clear();
}

int apply_once(EthCmdProcFn entry, Workload &w, kvdsim::Simulator &sim, agent::LogSink &sink,
               uint32_t *changed)
{
    XactInfo xact;
    EthCmd cmd = w.command(sim, xact);
    // The simulator binding and the sink stay in place for exactly the entry call and end when
    // this function returns.
    kvdsim::ThreadBinding bind(sim);
    agent::ScopedSink scoped(sink);
    const int rc = entry(&cmd);
    if (changed)
        *changed = xact.changed;
    return rc;
}

} // namespace ethbench
