/*
 * Maps each action kind to its stage, which orders the runners and drives Plan::has. Also gives
 * the lines a run lists for each action, shared by the dry and real runners.
 */
#include "plan.h"

#include <algorithm>

#include "nft_rules.h"

namespace kvdlinux {

Stage stage_of(ActionKind kind)
{
    switch (kind) {
    case ActionKind::ReleasePorts:
    case ActionKind::ClosePort: return Stage::Close;
    case ActionKind::CreateBridge:
    case ActionKind::BridgeUp:
    case ActionKind::MovePort:
    case ActionKind::PortVlans:
    case ActionKind::PortAdmin:
    case ActionKind::Tunnels: return Stage::Members;
    case ActionKind::OpenPort: return Stage::Open;
    // Every kind not listed here, the daemon kinds among them, belongs to the Daemons stage.
    default: return Stage::Daemons;
    }
}

std::vector<std::string> action_lines(const Action &a, const std::string &state_dir)
{
    switch (a.kind) {
    case ActionKind::ClosePort:
        // make_plan sets the flag only for a port that is not moving; a moved port gets its lock
        // line from MovePort.
        if (a.flag)
            return {a.name + " locked (802.1X)"};
        return {};
    case ActionKind::CreateBridge: return {"bridge " + a.name + " created"};
    case ActionKind::BridgeUp: return {"bridge " + a.name + " set up"};
    case ActionKind::MovePort:
        if (a.flag)
            return {a.name + " moved to " + a.target, a.name + " locked (802.1X)"};
        return {a.name + " moved to " + a.target};
    case ActionKind::StartLldpd: return {"lldpd started"};
    case ActionKind::ReconfigureLldpd: return {"lldpd reconfigured"};
    case ActionKind::StopLldpd:
        // The flag says whether lldpd was running; stopping one that was not lists nothing.
        return a.flag ? std::vector<std::string>{"lldpd stopped"} : std::vector<std::string>{};
    case ActionKind::StartDnsmasq: return {a.flag ? "dnsmasq restarted" : "dnsmasq started"};
    case ActionKind::StopDnsmasq:
        return a.flag ? std::vector<std::string>{"dnsmasq stopped"} : std::vector<std::string>{};
    case ActionKind::SetFirewall:
        // An empty target means the ruleset was only checked, so nothing is listed.
        if (a.target.empty())
            return {};
        return {"firewall table bridge " + nft_table_name(state_dir) + " " + a.target};
    case ActionKind::OpenPort: return {a.name + " unlocked (802.1X off)"};
    // Tunnels and ReleasePorts list nothing here; the runners add their lines from plan.tunnels
    // and the 802.1X release.
    default: return {};
    }
}

bool Plan::has(Stage s) const
{
    // True when at least one action falls in stage s.
    return std::any_of(actions.begin(), actions.end(),
                       [s](const Action &a) { return stage_of(a.kind) == s; });
}

} // namespace kvdlinux
