// One apply of a fuzz case, and the rules every apply keeps.
#include "fuzz_apply.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string_view>

namespace ethfuzz {

namespace {

// ---- what a failing platform call does to a run ------------------------------
//
// For every platform function: the flag its status is tested with, and the
// run's status when it fails. kValue marks the calls whose result is the
// answer itself (never a failure), kTolerated those whose failure the run
// lives with (the DNS-cache step, the untested 802.1X reads).

constexpr int kValue = 1000;
constexpr int kTolerated = 1001;
constexpr int kByPlace = 1002; // kvd_eth_getPort2Eth: depends on the step

struct FailRule {
    std::string_view fn;
    int flag;
    int status;
};

constexpr std::array<FailRule, 48> kFailRules = {{
    {"kvd_eth_pgetNumPorts", 0, kValue},
    {"kvd_eth_getPort2Eth", 0, kByPlace},
    {"kvd_if_isNameEth", 0, kValue},
    {"kvd_eth_pgetPortState", 0, -2},
    {"kvd_eth_setPortState", 0, -2},
    {"kvd_if_pgetVlanConfig", 0, -1},
    {"kvd_if_setVlanConfig", 0, -1},
    {"kvd_if_pgetAttachedBridge", 1, 29},
    {"kvd_if_pgetVirtualAttachedBridge", 0, -1},
    {"kvd_if_setAttachedBridge", 0, 29},
    {"kvd_eth1x_isMacBypassEnabled", 0, kValue},
    {"kvd_eth1x_isVLANAwareEnabled", 0, kValue},
    {"kvd_eth1x_pgetRole", 0, -2},
    {"kvd_eth1x_pgetProfileID", 0, kTolerated},
    {"kvd_eth1x_pgetGuestVID", 0, kTolerated},
    {"kvd_eth1x_pgetNASIDType", 0, 29},
    {"kvd_eth1x_pgetNASIDDelimiter", 0, -2},
    {"kvd_eth1x_setRole", 0, -2},
    {"kvd_eth1x_setMacBypass", 0, -2},
    {"kvd_eth1x_setVLANAware", 0, -2},
    {"kvd_eth1x_setGuestVID", 0, -2},
    {"kvd_eth1x_setNASIDType", 0, 29},
    {"kvd_eth1x_setNASIDDelimiter", 0, -2},
    {"kvd_eth1x_psetProfileID", 0, -2},
    {"kvd_eth1x_psetVLANAware", 0, -2},
    {"kvd_eth1x_pgetNASID", 1, 29},
    {"kvd_eth1x_pgetEAPIdentity", 0, 29},
    {"kvd_eth1x_pgetEAPPassword", 0, 29},
    {"kvd_eth1x_setNASID", 0, 29},
    {"kvd_eth1x_psetEAPIdentity", 0, 29},
    {"kvd_eth1x_psetEAPPassword", 0, 29},
    {"kvd_eth1x_pgetAAA", 1, -1},
    {"kvd_eth1x_setAAA", 0, -1},
    {"kvd_bsp_getMACBase", 0, 29},
    {"kvd_lldpd_isEnabled", 0, kValue},
    {"kvd_lldpd_setEnable", 0, -2},
    {"kvd_lldpd_pgetInterval", 1, -2},
    {"kvd_lldpd_setInterval", 0, -2},
    {"kvd_lldpd_pgetHoldtime", 1, -2},
    {"kvd_lldpd_setHoldtime", 0, -2},
    {"kvd_lldpd_pgetMgmt", 1, -2},
    {"kvd_lldpd_setMgmt", 0, -2},
    {"kvd_lldpd_psetIfname", 0, -2},
    {"kvd_lan_getWanDetectMode", 1, 29},
    {"kvd_dnscache_isEnabled", 0, kValue},
    {"kvd_dnscache_psetEnable", 0, kTolerated},
    {"kvd_meshd_isEnabled", 0, kValue},
    {"kvd_wlan_real_iface", 0, kValue},
}};

const FailRule *rule_of(std::string_view fn)
{
    for (const FailRule &r : kFailRules)
        if (r.fn == fn)
            return &r;
    return nullptr;
}

// The run's status when call k of the trace failed, or 0 when that call did
// not fail (or failed where the run goes on).
struct Verdict {
    bool ends = false;
    int status = 0;
};

class TraceWalk {
public:
    explicit TraceWalk(const std::vector<kvdsim::Call> &calls) : calls_(calls) {}

    // Call by call, in order.
    Verdict next(std::string *unknown)
    {
        const std::size_t k = pos_++;
        const kvdsim::Call &c = calls_[k];
        // The DNS-cache step starts with its own port count (the driver's
        // is the run's first call) and ends its Ethernet part at the mesh
        // check.
        if (c.fn == "kvd_eth_pgetNumPorts" && k != 0)
            in_dns_ = true;
        else if (c.fn == "kvd_meshd_isEnabled")
            in_dns_ = false;

        const bool in_vlan_apply = c.fn == "kvd_eth_getPort2Eth" && !in_dns_ && vlan_apply(k);
        if (c.fn == "kvd_eth_getPort2Eth" && !in_dns_ && !in_vlan_apply && !c.args.empty())
            port_ = c.args[0].i;

        const FailRule *r = rule_of(c.fn);
        if (r == nullptr) {
            *unknown = c.fn;
            return {};
        }
        if (r->status == kValue || r->status == kTolerated)
            return {};
        if (!is_kvd_error(c.ret, r->flag))
            return {};
        if (r->status != kByPlace)
            return {true, r->status};
        // kvd_eth_getPort2Eth: tolerated in the DNS-cache step; in the VLAN
        // apply (right after the DWPD read, for the same port) the apply's
        // -2 becomes the driver's -1; the driver's own read at the start of
        // a port (also right after the DWPD read when the gateway rule
        // passed over the port before) and the snapshot's end with -2.
        if (in_dns_)
            return {};
        if (in_vlan_apply)
            return {true, -1};
        return {true, -2};
    }

private:
    bool vlan_apply(std::size_t k) const
    {
        return k > 0 && calls_[k - 1].fn == "kvd_lan_getWanDetectMode" && !calls_[k].args.empty() &&
               calls_[k].args[0].i == port_;
    }

    const std::vector<kvdsim::Call> &calls_;
    std::size_t pos_ = 0;
    bool in_dns_ = false;
    long long port_ = -1; // the port being applied
};

// ---- helpers --------------------------------------------------------------------

long long num_arg(const kvdsim::Call &c, std::size_t i)
{
    return i < c.args.size() && c.args[i].kind == kvdsim::Arg::Kind::Int ? c.args[i].i : -999999;
}

// The length of a text argument; a null text (recorded as 0) counts as 0.
std::size_t text_len(const kvdsim::Call &c, std::size_t i)
{
    return i < c.args.size() && c.args[i].kind == kvdsim::Arg::Kind::Str ? c.args[i].s.size() : 0;
}

bool is_tunnel_bridge(long long b) { return b == 8 || (b >= 16 && b <= 18); }

// The message of a line: what follows "name:line ".
std::string_view message(const std::string &text)
{
    const std::size_t sp = text.find(' ');
    return sp == std::string::npos ? std::string_view() : std::string_view(text).substr(sp + 1);
}

// A line at or above a level whose message starts with text (configured
// strings inside a line cannot pass for its format).
bool has_line(const Outcome &o, agent::Level min, std::string_view text)
{
    for (const agent::LogLine &l : o.log)
        if (l.level >= min && message(l.text).substr(0, text.size()) == text)
            return true;
    return false;
}

// "name:123 " at the start of a line.
bool well_formed(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
        ++i;
    if (i == 0 || i >= text.size() || text[i] != ':')
        return false;
    const std::size_t digits = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    return i > digits && i < text.size() && text[i] == ' ' && text.back() == '\n';
}

std::string show_call(const std::vector<kvdsim::Call> &calls, std::size_t k)
{
    return "call " + std::to_string(k + 1) + " " + kvdsim::format_call(calls[k]);
}

bool fault_aims_at(const FuzzCase &c, std::string_view fn)
{
    return c.fault && (c.fault->fn == "*" || c.fault->fn == fn);
}

// ---- the rules --------------------------------------------------------------------

class Checker {
public:
    Checker(const FuzzCase &c, const Outcome &o) : c_(c), o_(o), cfg_(c.cfg.root()) {}

    std::vector<std::string> run()
    {
        log_shape();
        transaction_words();
        if (c_.data_type != 0) {
            // Only data type 0 has a handler.
            if (o_.status == 0)
                fail("data type " + std::to_string(c_.data_type) + " accepted");
            if (!o_.calls.empty())
                fail("data type " + std::to_string(c_.data_type) + " made platform calls");
            return errors_;
        }
        if (c_.null_handle || broken_port_table()) {
            if (o_.status != -1)
                fail("refused record: status " + std::to_string(o_.status) + ", want -1");
            for (const kvdsim::Call &call : o_.calls)
                if (call.fn != "kvd_eth_pgetNumPorts")
                    fail("refused record: platform call " + kvdsim::format_call(call));
            if (!has_line(o_, agent::Level::Error, ""))
                fail("refused record without an error line");
            return errors_;
        }
        stop_at_first_failure();
        changed_flag();
        written_values();
        gateway_rule();
        closing_lldp_step();
        return errors_;
    }

private:
    void fail(const std::string &what) { errors_.push_back(what); }

    bool broken_port_table() const
    {
        return cfg_.has_eth_ports && cfg_.eth_ports_count != 0 && cfg_.eth_ports == nullptr;
    }

    // One info line, the entry's, first; every line "name:line ...\n".
    void log_shape()
    {
        if (o_.log.empty() || o_.log.front().level != agent::Level::Info ||
            o_.log.front().text.rfind("eth_cmd_proc:", 0) != 0)
            fail("the first log line is not the entry's info line");
        int infos = 0;
        for (const agent::LogLine &l : o_.log) {
            if (l.level == agent::Level::Info)
                ++infos;
            if (!well_formed(l.text))
                fail("log line not of the form \"name:line ...\\n\": " + l.text);
        }
        if (infos != 1)
            fail(std::to_string(infos) + " info lines");
        if (o_.status != 0 && c_.data_type == 0 && !has_line(o_, agent::Level::Error, ""))
            fail("status " + std::to_string(o_.status) + " without an error line");
    }

    void transaction_words()
    {
        // No string handler of the plug-in has restart bits of its own.
        if (o_.restart_flags != c_.restart_flags_before)
            fail("restart_flags " + std::to_string(c_.restart_flags_before) + " became " +
                 std::to_string(o_.restart_flags));
        if (o_.changed > 1)
            fail("changed is " + std::to_string(o_.changed));
        if (c_.changed_before != 0 && o_.changed == 0)
            fail("changed was set back to 0");
        if ((c_.data_type != 0 || c_.null_handle || broken_port_table()) && o_.changed != c_.changed_before)
            fail("a refused call changed the change flag");
    }

    // The first failure ends the run with its status, and nothing is called
    // after it; a run that ends without a failing call was refused a value.
    void stop_at_first_failure()
    {
        const std::vector<kvdsim::Call> &calls = o_.calls;
        TraceWalk walk(calls);
        for (std::size_t k = 0; k < calls.size(); ++k) {
            std::string unknown;
            const Verdict v = walk.next(&unknown);
            if (!unknown.empty()) {
                fail("platform function without a rule here: " + unknown);
                return;
            }
            const bool refused_name = calls[k].fn == "kvd_if_isNameEth" && calls[k].ret == 0;
            if (!v.ends && !refused_name)
                continue;
            const int want = v.ends ? v.status : -1;
            if (k + 1 != calls.size())
                fail(std::to_string(calls.size() - k - 1) + " platform calls after the failing " +
                     show_call(calls, k) + ", next " + show_call(calls, k + 1));
            if (o_.status != want)
                fail("status " + std::to_string(o_.status) + " after the failing " + show_call(calls, k) +
                     ", want " + std::to_string(want));
            if (v.ends) {
                const std::string named =
                    "ret:[" + std::to_string(calls[k].ret) + "]/[" + kvd_strerror(calls[k].ret) + "]";
                if (!has_line(o_, agent::Level::Warn, named))
                    fail("no warning or error line with \"" + named + "\" after the failing " +
                         show_call(calls, k));
            }
            return;
        }
        if (o_.status == 0)
            return;
        // No platform call failed: only a refused value ends a run.
        if ((o_.status == 29 && refused_base_mac()) || open_value_refused())
            return;
        if (o_.status != -1) {
            fail("status " + std::to_string(o_.status) + " without a failing platform call");
            return;
        }
        if (has_line(o_, agent::Level::Error, "Invalid vlan id:")) {
            if (calls.empty() || calls.back().fn != "kvd_lan_getWanDetectMode")
                fail("an invalid VLAN id refused after a call other than the DWPD read");
            return;
        }
        if (has_line(o_, agent::Level::Error, "Can't find aaa gpb index by profile id"))
            return;
        if (refused_base_mac())
            return;
        fail("status -1 without a failing platform call or a refused value");
    }

    // The supplicant credentials are the base MAC address read as six
    // two-digit hexadecimal octets; what to do with a text of another form
    // is the plug-in's choice, so a handler may refuse it (29, or -1 as a
    // refused value). The NAS-ID takes the text as it is and refuses nothing.
    bool refused_base_mac() const
    {
        if (o_.calls.empty())
            return false;
        const kvdsim::Call &last = o_.calls.back();
        if (last.fn != "kvd_bsp_getMACBase" || last.ret != 0 || num_arg(last, 0) != 256)
            return false;
        // What the call gave: the platform's text, or nothing when a fault
        // answered for it.
        const bool faulted = faulted_call() == o_.calls.size() - 1;
        const std::string mac = faulted ? std::string() : c_.state.base_mac.substr(0, 255);
        const std::string text = mac.substr(0, std::min(mac.size(), std::strlen(mac.c_str())));
        return !canonical_mac(text);
    }

    // The profile of platform port i by the table rules, or null.
    const EthProfile *profile_for(std::size_t i) const
    {
        if (!cfg_.has_eth_ports || i >= cfg_.eth_ports_count || cfg_.eth_ports == nullptr)
            return nullptr;
        const EthPort &port = cfg_.eth_ports[i];
        if (!port.has_profile_id)
            return nullptr;
        for (const EthProfile &p : cfg_.eth_profiles) {
            if (p.entry_flags == 0)
                return nullptr;
            if ((p.entry_flags & ETH_ENTRY_SKIP) != 0 || !p.has_id)
                continue;
            if (p.id == port.profile_id)
                return &p;
        }
        return nullptr;
    }

    // Values whose handling is left to the plug-in: a NAS-ID type or
    // delimiter other than 0 and 1, an 802.1X role above 4, a tunnel id to
    // look up without the agent's tunnel record. A plug-in may refuse them
    // with one of its failure codes and an error line.
    bool open_value_refused() const
    {
        if (o_.status != -1 && o_.status != -2 && o_.status != 29)
            return false;
        for (std::size_t i = 0; i < c_.state.ports.size(); ++i) {
            const EthProfile *p = profile_for(i);
            if (p == nullptr)
                continue;
            if (p->has_nas_id_type && p->nas_id_type != 0 && p->nas_id_type != 1)
                return true;
            if (p->has_nas_id_delimiter && p->nas_id_delimiter != 0 && p->nas_id_delimiter != 1)
                return true;
            if (p->has_auth_role && p->auth_role > 4)
                return true;
            if (c_.no_tunnel_info && p->has_access_network_type && p->tunnel_id != nullptr &&
                p->tunnel_id[0] != '\0')
                return true;
        }
        return false;
    }

    // The index of the call the fault took over, or SIZE_MAX.
    std::size_t faulted_call() const
    {
        if (!c_.fault)
            return SIZE_MAX;
        int seen = 0;
        for (std::size_t k = 0; k < o_.calls.size(); ++k)
            if ((c_.fault->fn == "*" || o_.calls[k].fn == c_.fault->fn) && ++seen == c_.fault->nth)
                return k;
        return SIZE_MAX;
    }

    static bool canonical_mac(const std::string &s)
    {
        if (s.size() != 17)
            return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i])))
                return false;
        }
        return true;
    }

    // A write of the configuration's own values marks the change; the
    // DNS-cache step and the unconditional turning off of LLDP or its
    // management flag do not. Switching VLAN awareness off before a role
    // write counts with the role write (the run ends if that fails).
    bool marks(const kvdsim::Call &call) const
    {
        if (call.ret != 0 || !kvdsim::is_write(call.fn))
            return false;
        if (call.fn == "kvd_dnscache_psetEnable" || call.fn == "kvd_eth1x_psetVLANAware")
            return false;
        if (call.fn == "kvd_lldpd_setEnable")
            return cfg_.has_lldp && cfg_.lldp.has_enable;
        if (call.fn == "kvd_lldpd_setMgmt")
            return cfg_.has_lldp && cfg_.lldp.has_enable && cfg_.lldp.has_mgmt;
        return true;
    }

    void changed_flag()
    {
        bool marked = false;
        bool vlan_off = false; // a successful psetVLANAware
        for (const kvdsim::Call &call : o_.calls) {
            marked = marked || marks(call);
            vlan_off = vlan_off || (call.fn == "kvd_eth1x_psetVLANAware" && call.ret == 0);
        }
        const uint32_t low = (c_.changed_before != 0 || marked) ? 1 : 0;
        const uint32_t high = (low != 0 || vlan_off) ? 1 : 0;
        if (o_.changed < low || o_.changed > high)
            fail("changed " + std::to_string(o_.changed) + ", want " + std::to_string(low) +
                 (high != low ? " or 1" : ""));
    }

    // Values the plug-in may hand the platform, whatever it was given.
    void written_values()
    {
        const long long nports = static_cast<long long>(c_.state.ports.size());
        for (std::size_t k = 0; k < o_.calls.size(); ++k) {
            const kvdsim::Call &call = o_.calls[k];
            const std::string_view fn = call.fn;
            auto bad = [&](const std::string &what) { fail(what + ": " + show_call(o_.calls, k)); };
            if (fn == "kvd_if_setVlanConfig") {
                const long long bridge = num_arg(call, 1);
                const long long vid = num_arg(call, 3);
                if (vid < 0 || vid > 4094)
                    bad("VLAN id outside 0..4094 written");
                if (bridge != 0 && bridge != 1 && !is_tunnel_bridge(bridge))
                    bad("VLAN tuple with a bridge no access network type gives");
                if (text_len(call, 4) > 255)
                    bad("member list longer than 255 characters");
            } else if (fn == "kvd_if_setAttachedBridge") {
                const long long bridge = num_arg(call, 1);
                if (bridge != 0 && !is_tunnel_bridge(bridge))
                    bad("attached bridge other than 0 or a tunnel bridge");
            } else if (fn == "kvd_eth1x_setNASID") {
                if (text_len(call, 1) > 79)
                    bad("NAS-ID longer than 79 characters");
            } else if (fn == "kvd_eth1x_psetEAPIdentity" || fn == "kvd_eth1x_psetEAPPassword") {
                if (text_len(call, 1) > 255)
                    bad("EAP text longer than 255 characters");
            } else if (fn == "kvd_eth1x_setNASIDType") {
                const long long t = num_arg(call, 1);
                if (t != 0 && t != 2)
                    bad("NAS-ID type other than 0 and 2");
            } else if (fn == "kvd_eth1x_setNASIDDelimiter") {
                const long long d = num_arg(call, 1);
                if (d != 0 && d != 1)
                    bad("NAS-ID delimiter other than 0 and 1");
            } else if (fn == "kvd_eth1x_psetVLANAware") {
                if (num_arg(call, 1) != 0 || num_arg(call, 2) != 0)
                    bad("VLAN awareness switched other than off");
            } else if (fn == "kvd_eth1x_psetProfileID") {
                if (num_arg(call, 2) != 0)
                    bad("profile id written with an extra argument");
            } else if (fn == "kvd_lldpd_psetIfname") {
                if (num_arg(call, 2) != 0)
                    bad("per-port LLDP with an extra argument");
            } else if (fn == "kvd_eth_setPortState" || fn == "kvd_eth_pgetPortState") {
                const long long port = num_arg(call, 0);
                if (port < 0 || port >= nports)
                    bad("port index outside the platform's ports");
            } else if (fn == "kvd_eth1x_setAAA") {
                // name, then auth addresses, ports, secrets, acct addresses, ports, secrets
                for (std::size_t a = 1; a < call.args.size(); ++a) {
                    const std::size_t limit = (a % 3 == 1)   ? KVD_AAA_ADDR_LEN - 1
                                              : (a % 3 == 0) ? KVD_AAA_SECRET_LEN - 1
                                                             : 0;
                    if (limit == 0)
                        continue;
                    for (const kvdsim::Arg &s : call.args[a].list)
                        if (s.s.size() > limit)
                            bad("RADIUS text without its terminator");
                }
            }
        }
    }

    // A gateway AP in DWPD mode AUTO leaves every port's VLAN, 802.1X, state,
    // LLDP and delimiter settings alone.
    void gateway_rule()
    {
        if (c_.is_gateway_ap == 0 || c_.state.wan_detect_mode != 1 ||
            fault_aims_at(c_, "kvd_lan_getWanDetectMode"))
            return;
        static constexpr std::array<std::string_view, 14> kSkipped = {"kvd_if_setVlanConfig",
                                                                      "kvd_if_isNameEth",
                                                                      "kvd_eth_setPortState",
                                                                      "kvd_lldpd_psetIfname",
                                                                      "kvd_eth1x_pgetNASIDDelimiter",
                                                                      "kvd_eth1x_setNASIDDelimiter",
                                                                      "kvd_eth1x_setRole",
                                                                      "kvd_eth1x_setMacBypass",
                                                                      "kvd_eth1x_psetProfileID",
                                                                      "kvd_eth1x_setVLANAware",
                                                                      "kvd_eth1x_psetVLANAware",
                                                                      "kvd_eth1x_setGuestVID",
                                                                      "kvd_eth1x_pgetAAA",
                                                                      "kvd_eth1x_setAAA"};
        for (std::size_t k = 0; k < o_.calls.size(); ++k) {
            const std::string &fn = o_.calls[k].fn;
            if (std::find(kSkipped.begin(), kSkipped.end(), fn) != kSkipped.end())
                fail("gateway AP in DWPD mode AUTO: " + show_call(o_.calls, k));
        }
    }

    // A run that succeeds ends with the closing LLDP step.
    void closing_lldp_step()
    {
        if (o_.status != 0)
            return;
        if (o_.calls.empty()) {
            fail("a successful run without platform calls");
            return;
        }
        const kvdsim::Call &last = o_.calls.back();
        const LldpSettings &l = cfg_.lldp;
        auto want = [&](std::initializer_list<std::string_view> fns, const char *why) {
            if (std::find(fns.begin(), fns.end(), last.fn) == fns.end())
                fail(std::string("a successful run ends with ") + kvdsim::format_call(last) + ": " + why);
        };
        if (!cfg_.has_lldp || !l.has_enable) {
            want({"kvd_lldpd_setEnable"}, "LLDP is to be turned off last");
            if (last.fn == "kvd_lldpd_setEnable" && num_arg(last, 0) != 0)
                fail("LLDP turned on without an LLDP section: " + kvdsim::format_call(last));
        } else if (l.enable == 0) {
            want({"kvd_lldpd_isEnabled", "kvd_lldpd_setEnable"}, "LLDP off is the last setting");
        } else if (!l.has_mgmt) {
            want({"kvd_lldpd_setMgmt"}, "the management flag is turned off last");
            if (last.fn == "kvd_lldpd_setMgmt" && num_arg(last, 0) != 0)
                fail("management flag turned on without a setting: " + kvdsim::format_call(last));
        } else {
            want({"kvd_lldpd_pgetMgmt", "kvd_lldpd_setMgmt"}, "the management flag is the last setting");
        }
    }

    const FuzzCase &c_;
    const Outcome &o_;
    const ConfigRoot &cfg_;
    std::vector<std::string> errors_;
};

} // namespace

Outcome apply(const FuzzCase &c)
{
    kvdsim::Simulator sim(c.state);
    if (c.fault)
        sim.add_fault(*c.fault);

    XactInfo xact{};
    xact.kvd_handle = c.null_handle ? nullptr : sim.handle();
    // The plug-in only reads the record.
    xact.cfg_root = const_cast<ConfigRoot *>(&c.cfg.root());
    xact.restart_flags = c.restart_flags_before;
    xact.changed = c.changed_before;
    TunnelInfo tunnels = c.tunnels;
    xact.tunnel_info = c.no_tunnel_info ? nullptr : &tunnels;
    xact.is_gateway_ap = c.is_gateway_ap;
    EthCmd cmd{c.data_type, &xact};

    Outcome o;
    {
        kvdsim::ThreadBinding bind(sim);
        agent::CaptureSink sink(agent::Level::Debug);
        agent::ScopedSink scoped(sink);
        o.status = eth_cmd_proc(&cmd);
        o.log = sink.lines();
    }
    o.changed = xact.changed;
    o.restart_flags = xact.restart_flags;
    o.calls = sim.trace();
    o.end = sim.state();
    return o;
}

std::vector<std::string> check(const FuzzCase &c, const Outcome &o) { return Checker(c, o).run(); }

std::string difference(const Outcome &a, const Outcome &b)
{
    if (a.status != b.status)
        return "status " + std::to_string(a.status) + " / " + std::to_string(b.status);
    if (a.changed != b.changed || a.restart_flags != b.restart_flags)
        return "changed or restart_flags";
    const std::size_t nl = std::min(a.log.size(), b.log.size());
    for (std::size_t i = 0; i < nl; ++i)
        if (!(a.log[i] == b.log[i]))
            return "log line " + std::to_string(i + 1) + ":\n  " + a.log[i].text + "  " + b.log[i].text;
    if (a.log.size() != b.log.size())
        return "number of log lines";
    const std::size_t nc = std::min(a.calls.size(), b.calls.size());
    for (std::size_t i = 0; i < nc; ++i)
        if (!(a.calls[i] == b.calls[i]))
            return show_call(a.calls, i) + " / " + show_call(b.calls, i);
    if (a.calls.size() != b.calls.size())
        return "number of platform calls";
    if (!(a.end == b.end))
        return "the platform after the run";
    return "";
}

std::string describe(const Outcome &o)
{
    std::ostringstream s;
    s << "status " << o.status << ", changed " << o.changed << ", restart_flags " << o.restart_flags << "\n";
    s << "log (" << o.log.size() << " lines):\n";
    for (const agent::LogLine &l : o.log)
        s << "  " << agent::level_name(l.level) << ": " << l.text
          << (l.text.empty() || l.text.back() != '\n' ? "\n" : "");
    s << "platform calls (" << o.calls.size() << "):\n";
    for (std::size_t k = 0; k < o.calls.size(); ++k)
        s << "  " << show_call(o.calls, k) << "\n";
    return s.str();
}

} // namespace ethfuzz
