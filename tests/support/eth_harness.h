/*
 * Test support: build a configuration record, apply it through the real
 * plug-in entry against a simulated access point, and look at what came
 * out (status, changed, log lines with source lines masked, platform calls).
 */
#ifndef ETH_HARNESS_H
#define ETH_HARNESS_H

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "apcfg_host.h"
#include "eth_cmd.h"
#include "kvd_sim.h"

namespace ethtest {

// Owns a ConfigRoot and every string it points to.
class ConfigBuilder {
public:
    ConfigBuilder();
    ConfigRoot &root() { return *root_; }

    // Entry i of the profile table, in use (entry_flags 1) with has_id/id set.
    // Entries before it that are still 0 are marked in use too (without an
    // id), so the table does not end early; see end_profiles_at().
    EthProfile &profile(int table_index, int id);
    // Marks entry i as the end of the table (entry_flags 0).
    void end_profiles_at(int table_index);

    // Port table entry i; the table grows to i+1 entries (has_eth_ports set).
    // A new entry gets has_profile_id/profile_id from the argument.
    EthPort &port(int index, int profile_id);
    EthPort &port(int index);
    // Drops the port table (has_eth_ports 0, count 0, null pointer).
    void no_port_table();

    // AAA profile entry i with its id.
    AaaProfile &aaa(int index, std::string_view profile_id);

    LldpSettings &lldp(); // sets has_lldp

    // A copy owned by the builder, for the record's char * fields.
    char *str(std::string_view text);

private:
    std::unique_ptr<ConfigRoot> root_;
    std::vector<EthPort> ports_;
    std::deque<std::string> strings_;
};

struct ApplyResult {
    int status = 0;
    uint32_t changed = 0;
    uint32_t restart_flags = 0;
    std::vector<agent::LogLine> log;
    std::vector<kvdsim::Call> calls;
};

// The plug-in under test, loaded once per process.
const agent::Plugin &plugin();

// Applies through eth_cmd_proc: builds the EthCmd/XactInfo, binds the
// simulator to the thread, captures the log, records only this run's calls.
struct Apply {
    kvdsim::Simulator &sim;
    ConfigBuilder &cfg;
    TunnelInfo *tunnels = nullptr;
    uint32_t is_gateway_ap = 0;
    uint32_t data_type = 0;
    bool null_handle = false;
    ApplyResult run() const;
};

// "E apcfg_eth_set_eth_cfg:# Error: [-1]. [eth]" — level letter, the
// source line after the operation name masked, the trailing newline cut.
std::string mask(const agent::LogLine &line);
std::vector<std::string> log_lines(const ApplyResult &r);
// Only lines at or above a level.
std::vector<std::string> log_lines(const ApplyResult &r, agent::Level min);

// format_call() of every call, or of the writes only.
std::vector<std::string> calls(const ApplyResult &r);
std::vector<std::string> writes(const ApplyResult &r);
// Calls whose function name is fn.
std::vector<std::string> calls_of(const ApplyResult &r, std::string_view fn);

// A test fixture with a 4-port factory access point and an empty config.
class EthTest : public ::testing::Test {
protected:
    kvdsim::Simulator sim{kvdsim::ApState::factory(4)};
    ConfigBuilder cfg;
    TunnelInfo tunnels{};
    uint32_t gateway = 0;

    ApplyResult apply(uint32_t data_type = 0) { return Apply{sim, cfg, &tunnels, gateway, data_type}.run(); }
};

} // namespace ethtest

#endif
