/*
 * Test support: what a failing platform call does to an apply, written down
 * per function and per place in the run. The table says whether the failure
 * ends the run and with which status, or is tolerated and the run goes on;
 * which subject the failure's error line names; and which line of the
 * driver's follows it.
 */
#ifndef ETH_FAULT_EXPECTATIONS_H
#define ETH_FAULT_EXPECTATIONS_H

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "eth_config.h"
#include "kvd_sim.h"

namespace ethtest {

// Where in a run a call is made.
enum class Place {
    Start,     // the port count read once when the driver starts
    Port,      // a port's own steps after its interface name is read
    Snapshot,  // reading the port's current settings
    DnsCache,  // the DNS-cache step run for each applied port
    VlanApply, // the VLAN apply after the DWPD read
};

// How the failure's error (or warning) line names what failed.
enum class Subject {
    None,       // no line: a value read, an untested status
    IfnameArg,  // the interface name the call was given
    PortArg,    // text + "<port index>]", the call's first argument
    PortIfname, // the interface name of the port being applied
    FnName,     // the platform function's own name
    LldpValue,  // the LLDP setting and its value, or "disable"
    Text,       // a fixed text of the line
};

struct FaultRule {
    std::string_view fn;
    Place place;
    bool any_place; // the rule holds wherever the call is made
    bool ends;      // false: tolerated, the run goes on
    int status;     // the run's status when it ends
    Subject subject;
    std::string_view text;     // for Subject::Text
    std::string_view followup; // a line of the driver's after the failure's own
    bool via_set_lldp;         // inside the global LLDP step when the config has LLDP
};

struct CallPlace {
    Place place = Place::Port;
    int port = -1; // index of the port being applied, -1 outside a port
};

// The place of every call of a fault-free trace, from the order of a run.
std::vector<CallPlace> places_of(const std::vector<kvdsim::Call> &trace);

// The reads whose status is tested so that KVD_NOT_SET is an answer.
inline constexpr std::array<std::string_view, 7> kNotSetReads = {
    "kvd_lldpd_pgetInterval",   "kvd_lldpd_pgetHoldtime", "kvd_lldpd_pgetMgmt",
    "kvd_lan_getWanDetectMode", "kvd_eth1x_pgetAAA",      "kvd_eth1x_pgetNASID",
    "kvd_if_pgetAttachedBridge"};
bool tests_not_set(std::string_view fn);

// The rule for a call failing with -1 at a place; null for a function the
// table does not know (a test failure of its own).
const FaultRule *rule_for(std::string_view fn, Place place);

// Whether a recorded call is a successful write that marks the transaction
// changed: every write except the DNS-cache ones and the unconditional
// turning off of LLDP or its management flag for a configuration that
// lacks them.
bool marks_changed(const kvdsim::Call &call, const ConfigRoot &cfg);
bool any_marks_changed(const std::vector<kvdsim::Call> &calls, std::size_t count, const ConfigRoot &cfg);

// The text an error line should hold to name the failed call.
std::string subject_text(const FaultRule &rule, const kvdsim::Call &call, const CallPlace &where,
                         const kvdsim::ApState &start, const ConfigRoot &cfg);

} // namespace ethtest

#endif
