/*
 * Test support: seeded random configurations for a 4-port access point,
 * and what a configuration asks of each port (its profile, its access
 * network type and tunnel bridge) for tests that reason about many of them.
 */
#ifndef ETH_CONFIG_GEN_H
#define ETH_CONFIG_GEN_H

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>

#include "scenarios.h"

namespace ethtest {

struct GenOptions {
    int ports = 4;
    // Also values that make a run fail (VLAN ids above 4094, AAA profile ids
    // that name no AAA profile) and access network types without a bridge of
    // their own.
    bool failing_values = false;
    // Gateway AP in some configurations.
    bool gateway = true;
};

class ConfigGenerator {
public:
    explicit ConfigGenerator(std::uint64_t seed, GenOptions options = {}) : rng_(seed), opt_(options) {}

    // A configuration with a factory-default access point as its start.
    Scenario next(const std::string &name);

    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

private:
    char *text(ConfigBuilder &c, std::initializer_list<const char *> pool);
    void fill_profile(ConfigBuilder &c, EthProfile &p);

    std::mt19937_64 rng_;
    GenOptions opt_;
};

// The profile that applies to port i, by the table rules of the record, or
// null when the port takes no part in the configuration.
const EthProfile *profile_for_port(const ConfigRoot &cfg, int port);

// The slot holding a tunnel id (compared over the slot's 37 characters), or
// -1; null and empty ids are in no slot.
int tunnel_slot(const char *tunnel_id, const TunnelInfo &tunnels);

// Bridges 8 and 16 to 18.
bool is_tunnel_bridge(int bridge);

// A readable account of a configuration, for failure messages.
std::string describe(const Scenario &s);

} // namespace ethtest

#endif
