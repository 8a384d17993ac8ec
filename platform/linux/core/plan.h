// What a commit does to the host, worked out before anything is done: one
// ordered list of typed actions. The real runner carries it out, the dry
// runner only lists it, so `ethcfg plan --host` and `apply --host` print
// the same lines by construction.
//
// The order is the security rule, written once here:
//   1. close: every port that will be an authenticator port (and is not
//      left as it is), whose 802.1X settings this transaction changed, or
//      whose transaction failed, is closed — locked with learning off and
//      its entries flushed, or out of its bridge;
//   2. bridges and memberships change; a closed port is moved down and
//      locked again in its new bridge before it comes up; the tunnels are
//      brought to HOST.json in their bridges;
//   3. daemons start or reconfigure (independent ones together);
//   4. ports open: a port without port control is unlocked; an
//      authenticator port opens only as its authorizer allows.
#ifndef KVD_LINUX_PLAN_H
#define KVD_LINUX_PLAN_H

#include <memory>
#include <string>
#include <vector>

#include "daemon_start.h"
#include "store.h"
#include "tunnels.h"

namespace kvdlinux::portaccess {
class PortsCommit;
}

namespace kvdlinux {

class ProcessScan;

enum class Stage { Close, Members, Daemons, Open };

enum class ActionKind {
    // Close
    ReleasePorts, // the authorizer and hostapd let go of the ports taken afresh or let go of
    ClosePort,    // name: locked, learning off, entries flushed, lock read back; else out of its bridge
    // Members
    CreateBridge, // name
    BridgeUp,     // name
    MovePort,     // name into target; closed: down while it moves, locked in target before it is up again
    PortVlans,    // name: its VLANs brought to vlan where the kernel filters VLANs
    PortAdmin,    // name: administratively up (flag) or down
    Tunnels,      // the plan's tunnel actions, in their order
    // Daemons
    StartLldpd,
    ReconfigureLldpd,
    StopLldpd,
    StartDnsmasq, // flag: a restart
    StopDnsmasq,
    Refused,      // text: a daemon's settings no writer takes (the commit fails with it)
    SetFirewall,  // text: the ruleset; target: "added", "replaced", "removed" or "" (checked only)
    Dot1xDaemons, // hostapd, the authorizer, the supplicants, the RADIUS proxy
    RestoreAdmin, // the admin state put back on ports whose 802.1X daemons were started or stopped
    // Open
    OpenPort, // name: unlocked, learning on, entries forgotten (no port control)
};

struct Action {
    ActionKind kind;
    std::string name;   // the port or bridge, where it has one
    std::string target; // MovePort: the bridge; SetFirewall: what happens to the table
    bool flag = false;  // MovePort: closed; PortAdmin: up; StartDnsmasq: a restart; ClosePort: listed
    std::string text;   // daemon settings or configuration (SetFirewall: the ruleset)
    Vlan vlan;          // PortVlans: the tuple
};

Stage stage_of(ActionKind kind);

// A host daemon's start begun by the daemons' stage, awaited at the end
// of the run; its line goes where the plan lists it.
struct StartUnderWay {
    HostDaemonStart start;
    bool lldpd = false;
    std::string line;   // "dnsmasq started", without its pid
    std::size_t at = 0; // its place among the run's action lines
};

// What a real run of a plan carries from one action to the next.
struct PlanProgress {
    std::vector<bool> up;                  // each port's admin state as the sets left it
    std::vector<std::string> failed_ports; // ports whose close or move failed: no further step
    std::vector<std::string> touched;      // ports the 802.1X daemons' step brought up or down
    std::vector<StartUnderWay> starts;     // lldpd's and dnsmasq's starts under way
};

struct LldpdSettings;
// lldpd's settings as the store has them.
LldpdSettings lldpd_settings_of(const Store &store);

// The lines `kvd_linux_action` lists for an action (without pids).
std::vector<std::string> action_lines(const Action &a, const std::string &state_dir);

struct Plan {
    std::vector<Action> actions;
    // The commit's one reading of /proc: the plan's decisions and its run
    // find daemons whose record was lost in it.
    std::shared_ptr<const ProcessScan> scan;
    // The 802.1X part: its decisions, made while planning, carried out by
    // the ReleasePorts and Dot1xDaemons actions.
    std::shared_ptr<portaccess::PortsCommit> dot1x;
    // What brings the tunnels to HOST.json, carried out by the Tunnels
    // action.
    std::vector<TunnelAction> tunnels;
    bool has(Stage s) const;
};

} // namespace kvdlinux

#endif
