// What a failing platform call does to an apply, per function and place.
#include "fault_expectations.h"

#include <algorithm>

namespace ethtest {

namespace {

using S = Subject;

// Builds a rule that matches wherever the call is made. rule_for tests any_place before place, so
// the Place::Port stored here is never compared.
constexpr FaultRule ends(std::string_view fn, int status, Subject subject, std::string_view text = {},
                         std::string_view followup = {})
{
    return FaultRule{fn, Place::Port, true, true, status, subject, text, followup, false};
}

// Builds a rule that matches only at the given place. This lets one function carry several rules,
// as kvd_eth_getPort2Eth does, with a different status and follow-up line for each place.
constexpr FaultRule ends_at(std::string_view fn, Place place, int status, Subject subject,
                            std::string_view text = {}, std::string_view followup = {})
{
    return FaultRule{fn, place, false, true, status, subject, text, followup, false};
}

// A call of the global LLDP step: with an LLDP section it runs inside
// apcfg_set_lldp, whose -2 the driver logs once more and passes on.
constexpr FaultRule ends_lldp(std::string_view fn, Subject subject)
{
    // The text and follow-up stay empty, so only the subject names the failure's line.
    return FaultRule{fn, Place::Port, true, true, -2, subject, {}, {}, true};
}

// A tolerated failure at any place; the status 0 is never read because ends is false. The default
// S::None means no line naming the failure is expected.
constexpr FaultRule goes_on(std::string_view fn, Subject subject = S::None)
{
    return FaultRule{fn, Place::Port, true, false, 0, subject, {}, {}, false};
}

// A tolerated failure at one place only, such as the port-index read inside the DNS-cache step.
constexpr FaultRule goes_on_at(std::string_view fn, Place place, Subject subject)
{
    return FaultRule{fn, place, false, false, 0, subject, {}, {}, false};
}

// Follow-up lines the driver prints after the failure's own line, compared with their trailing
// space. The Failed1 form goes with the rules of status -1 and the Failed2 form with those of
// status -2.
constexpr std::string_view kSnapshotFailed1 = "Call apcfg_eth_get_eth_cfg error. [-1]. ";
constexpr std::string_view kSnapshotFailed2 = "Call apcfg_eth_get_eth_cfg error. [-2]. ";
constexpr std::string_view kVlanApplyFailed = "Error: [-2]. ";
constexpr std::string_view kRadiusFailed = "Failed to call apcfg_eth_setup_eth_radius.[-2]. ";

// Statuses: -2 for a failed call of the driver's own steps (interface name,
// snapshot reads, 802.1X options and role, port state, per-port LLDP,
// NAS-ID delimiter, global LLDP); -1 for a failed VLAN read or VLAN apply
// and a failed read or write of the RADIUS server list; 29 for a failed
// field handler (supplicant credentials, access network type, NAS-ID type
// and text) and a failed DWPD read. Values read by is* calls, the port
// count, and the untested profile-id and guest-VLAN reads are used as they
// come; the DNS-cache step logs its failures and never ends the run.
constexpr std::array kRules = {
    goes_on("kvd_eth_pgetNumPorts"),
    ends_at("kvd_eth_getPort2Eth", Place::Port, -2, S::PortArg, "i:["),
    ends_at("kvd_eth_getPort2Eth", Place::Snapshot, -2, S::PortArg, "port:[", kSnapshotFailed2),
    goes_on_at("kvd_eth_getPort2Eth", Place::DnsCache, S::FnName),
    ends_at("kvd_eth_getPort2Eth", Place::VlanApply, -1, S::PortArg, "port:[", kVlanApplyFailed),

    ends("kvd_eth_pgetPortState", -2, S::PortArg, "port:[", kSnapshotFailed2),
    ends("kvd_if_pgetVlanConfig", -1, S::IfnameArg, {}, kSnapshotFailed1),
    ends("kvd_if_pgetVirtualAttachedBridge", -1, S::IfnameArg, {}, kSnapshotFailed1),
    goes_on("kvd_eth1x_isMacBypassEnabled"),
    ends("kvd_eth1x_pgetRole", -2, S::IfnameArg, {}, kSnapshotFailed2),
    goes_on("kvd_eth1x_isVLANAwareEnabled"),
    goes_on("kvd_eth1x_pgetProfileID"),
    goes_on("kvd_eth1x_pgetGuestVID"),

    goes_on("kvd_dnscache_isEnabled"),
    goes_on("kvd_dnscache_psetEnable", S::IfnameArg),
    goes_on("kvd_meshd_isEnabled"),
    goes_on("kvd_wlan_real_iface"),

    ends("kvd_bsp_getMACBase", 29, S::PortIfname),
    ends("kvd_eth1x_pgetEAPIdentity", 29, S::IfnameArg),
    ends("kvd_eth1x_psetEAPIdentity", 29, S::IfnameArg),
    ends("kvd_eth1x_pgetEAPPassword", 29, S::IfnameArg),
    ends("kvd_eth1x_psetEAPPassword", 29, S::IfnameArg),
    ends("kvd_if_pgetAttachedBridge", 29, S::IfnameArg),
    ends("kvd_if_setAttachedBridge", 29, S::IfnameArg),
    ends("kvd_eth1x_pgetNASIDType", 29, S::IfnameArg),
    ends("kvd_eth1x_setNASIDType", 29, S::IfnameArg),
    ends("kvd_eth1x_pgetNASID", 29, S::IfnameArg),
    ends("kvd_eth1x_setNASID", 29, S::IfnameArg),

    ends("kvd_lan_getWanDetectMode", 29, S::Text, "Get dwpd mode error."),
    goes_on("kvd_if_isNameEth"),
    ends("kvd_if_setVlanConfig", -1, S::IfnameArg, {}, kVlanApplyFailed),

    ends("kvd_eth1x_psetVLANAware", -2, S::IfnameArg),
    ends("kvd_eth1x_setRole", -2, S::IfnameArg),
    ends("kvd_eth1x_setMacBypass", -2, S::IfnameArg),
    ends("kvd_eth1x_psetProfileID", -2, S::IfnameArg),
    ends("kvd_eth1x_setVLANAware", -2, S::IfnameArg),
    ends("kvd_eth1x_setGuestVID", -2, S::IfnameArg),
    ends("kvd_eth1x_pgetAAA", -1, S::IfnameArg, {}, kRadiusFailed),
    ends("kvd_eth1x_setAAA", -1, S::IfnameArg, {}, kRadiusFailed),

    ends("kvd_eth_setPortState", -2, S::PortArg, "eth index:["),
    goes_on("kvd_lldpd_isEnabled"),
    ends("kvd_lldpd_psetIfname", -2, S::IfnameArg),
    ends("kvd_eth1x_pgetNASIDDelimiter", -2, S::IfnameArg),
    ends("kvd_eth1x_setNASIDDelimiter", -2, S::IfnameArg),

    ends_lldp("kvd_lldpd_setEnable", S::LldpValue),
    ends_lldp("kvd_lldpd_pgetInterval", S::FnName),
    ends_lldp("kvd_lldpd_setInterval", S::LldpValue),
    ends_lldp("kvd_lldpd_pgetHoldtime", S::FnName),
    ends_lldp("kvd_lldpd_setHoldtime", S::LldpValue),
    ends_lldp("kvd_lldpd_pgetMgmt", S::FnName),
    ends_lldp("kvd_lldpd_setMgmt", S::LldpValue),
};

bool one_of(std::string_view fn, std::initializer_list<std::string_view> names)
{
    return std::find(names.begin(), names.end(), fn) != names.end();
}

// The i-th argument as an integer, or -999 when it is missing or not an Int. For example,
// kvd_eth_setPortState called with 2 gives 2, and a call with no arguments gives -999.
long long int_arg(const kvdsim::Call &call, std::size_t i)
{
    return i < call.args.size() && call.args[i].kind == kvdsim::Arg::Kind::Int ? call.args[i].i : -999;
}

// True only when the configuration has an LLDP section that also carries the enable flag; a
// section without the flag counts as having no switch.
bool lldp_switch(const ConfigRoot &cfg) { return cfg.has_lldp && cfg.lldp.has_enable; }

} // namespace

bool tests_not_set(std::string_view fn)
{
    return std::find(kNotSetReads.begin(), kNotSetReads.end(), fn) != kNotSetReads.end();
}

// Scans the table in order and returns the first match. Results point into the static table, so
// they stay valid for the whole program. The result is null for an unknown function and also for a
// known one at a place none of its rules names, such as kvd_eth_getPort2Eth at Place::Start.
const FaultRule *rule_for(std::string_view fn, Place place)
{
    for (const FaultRule &r : kRules)
        if (r.fn == fn && (r.any_place || r.place == place))
            return &r;
    return nullptr;
}

std::vector<CallPlace> places_of(const std::vector<kvdsim::Call> &trace)
{
    // Ports runs from the DNS step's port-count read until kvd_meshd_isEnabled. Mesh holds while
    // only the three mesh DNS-cache calls follow, and Off holds otherwise.
    enum class Dns { Off, Ports, Mesh } dns = Dns::Off;
    // Set by kvd_eth_pgetPortState and cleared only by a later port-count read, so every call in
    // between counts as Snapshot.
    bool snapshot = false;
    // The port index from the last port-starting kvd_eth_getPort2Eth, or -1 before the first one.
    // It is copied into every later CallPlace, including DnsCache and Snapshot ones.
    int port = -1;
    std::vector<CallPlace> out;
    out.reserve(trace.size());
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const std::string_view fn = trace[i].fn;
        // prev and next are empty at the ends of the trace, so the VLAN-apply pattern cannot match
        // the first or last call.
        const std::string_view prev = i > 0 ? std::string_view(trace[i - 1].fn) : std::string_view();
        const std::string_view next =
            i + 1 < trace.size() ? std::string_view(trace[i + 1].fn) : std::string_view();
        // Leaving Mesh before the call is classified lets the call that ends the mesh part fall
        // through to the later branches. For example, a kvd_eth_getPort2Eth right after
        // kvd_wlan_real_iface starts a port again.
        if (dns == Dns::Mesh &&
            !one_of(fn, {"kvd_wlan_real_iface", "kvd_dnscache_isEnabled", "kvd_dnscache_psetEnable"}))
            dns = Dns::Off;
        CallPlace at{Place::Port, port};
        if (fn == "kvd_eth_pgetNumPorts") {
            at.place = i == 0 ? Place::Start : Place::DnsCache;
            if (i != 0)
                dns = Dns::Ports;
            snapshot = false;
        } else if (dns != Dns::Off) {
            at.place = Place::DnsCache;
            if (fn == "kvd_meshd_isEnabled")
                dns = Dns::Mesh;
        } else if (fn == "kvd_eth_pgetPortState") {
            at.place = Place::Snapshot;
            snapshot = true;
        } else if (snapshot) {
            at.place = Place::Snapshot;
        } else if (fn == "kvd_eth_getPort2Eth" && prev == "kvd_lan_getWanDetectMode" &&
                   next == "kvd_if_isNameEth") {
            at.place = Place::VlanApply;
        } else if (one_of(fn, {"kvd_if_isNameEth", "kvd_if_setVlanConfig"})) {
            at.place = Place::VlanApply;
        } else if (fn == "kvd_eth_getPort2Eth") {
            // Any other kvd_eth_getPort2Eth starts a port. Its first argument becomes the current
            // port, so an argument of 2 gives port 2 to this call and to the calls after it.
            port = static_cast<int>(int_arg(trace[i], 0));
            at.port = port;
        }
        out.push_back(at);
    }
    return out;
}

bool marks_changed(const kvdsim::Call &call, const ConfigRoot &cfg)
{
    if (!kvdsim::is_write(call.fn) || call.ret != 0)
        return false;
    if (call.fn == "kvd_dnscache_psetEnable")
        return false;
    // For example, a configuration that switches LLDP on but has no management flag, followed by a
    // successful kvd_lldpd_setMgmt(0), returns false here. The same call with has_mgmt set returns
    // true.
    if (call.fn == "kvd_lldpd_setEnable" && int_arg(call, 0) == 0 && !lldp_switch(cfg))
        return false;
    if (call.fn == "kvd_lldpd_setMgmt" && int_arg(call, 0) == 0 && lldp_switch(cfg) && cfg.lldp.enable &&
        !cfg.lldp.has_mgmt)
        return false;
    return true;
}

bool any_marks_changed(const std::vector<kvdsim::Call> &calls, std::size_t count, const ConfigRoot &cfg)
{
    // A count past the end is cut to the trace length, so asking for 10 calls of a 4-call trace
    // checks those 4.
    count = std::min(count, calls.size());
    return std::any_of(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(count),
                       [&](const kvdsim::Call &c) { return marks_changed(c, cfg); });
}

std::string subject_text(const FaultRule &rule, const kvdsim::Call &call, const CallPlace &where,
                         const kvdsim::ApState &start, const ConfigRoot &cfg)
{
    switch (rule.subject) {
    case S::None: return {};
    case S::IfnameArg:
        // Takes the first string argument. If there is none, it returns a placeholder that names
        // the function instead.
        for (const kvdsim::Arg &a : call.args)
            if (a.kind == kvdsim::Arg::Kind::Str)
                return a.s;
        return "<no interface name in " + call.fn + ">";
    // For example, text "port:[" with a first argument of 3 gives "port:[3]". A call without an
    // integer first argument shows -999.
    case S::PortArg: return std::string(rule.text) + std::to_string(int_arg(call, 0)) + "]";
    case S::PortIfname:
        // Uses the port from places_of, not the call's own arguments, looked up in the starting AP
        // state. This names calls such as kvd_bsp_getMACBase, which take no port; a port of -1 or
        // one out of range gives "<no port>".
        if (where.port >= 0 && static_cast<std::size_t>(where.port) < start.ports.size())
            return start.ports[static_cast<std::size_t>(where.port)].name;
        return "<no port>";
    case S::FnName: return call.fn;
    case S::Text: return std::string(rule.text);
    case S::LldpValue: {
        const std::string v = std::to_string(int_arg(call, 0));
        if (call.fn == "kvd_lldpd_setInterval")
            return "lldp ad interval:[" + v + "]";
        if (call.fn == "kvd_lldpd_setHoldtime")
            return "lldp hold time:[" + v + "]";
        // setEnable and setMgmt: the unconditional turning off says
        // "disable", a configured value is named with it.
        const bool configured = call.fn == "kvd_lldpd_setEnable" ? lldp_switch(cfg) : cfg.lldp.has_mgmt;
        // kvd_lldpd_setEnable(1) with a switch configured gives "enable:[1]".
        // kvd_lldpd_setEnable(0) without a switch gives "disable".
        return configured ? "enable:[" + v + "]" : "disable";
    }
    }
    // Reached only for a Subject value outside the listed enumerators, which yields an empty text.
    return {};
}

} // namespace ethtest
