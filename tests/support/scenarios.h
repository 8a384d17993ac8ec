/*
 * Test support: complete apply situations (a starting access point, a
 * configuration, the tunnel slots and the gateway flag) that together reach
 * every step of a port and the closing LLDP step. Used where a test wants
 * "everything the plug-in can do" rather than one feature: failing every
 * platform call in turn, running many applies side by side.
 */
#ifndef ETH_SCENARIOS_H
#define ETH_SCENARIOS_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eth_harness.h"

namespace ethtest {

struct Scenario {
    std::string name;
    kvdsim::ApState start;
    std::unique_ptr<ConfigBuilder> cfg = std::make_unique<ConfigBuilder>();
    std::unique_ptr<TunnelInfo> tunnels = std::make_unique<TunnelInfo>();
    uint32_t gateway = 0;

    // One apply on the given simulator (which should hold `start`).
    ApplyResult apply(kvdsim::Simulator &sim) const { return Apply{sim, *cfg, tunnels.get(), gateway}.run(); }
};

// Slot i of a tunnel record, copied over at most the slot's 37 characters.
void set_tunnel_slot(TunnelInfo &t, int slot, std::string_view id);

// The situations, built afresh on every call.
std::vector<Scenario> reach_all_scenarios();

} // namespace ethtest

#endif
