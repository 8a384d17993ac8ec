// One call of the plug-in's entry against a simulated access point.
#ifndef ETHCFG_PLUGIN_RUN_H
#define ETHCFG_PLUGIN_RUN_H

#include <cstdint>
#include <vector>

#include "apcfg_host.h"
#include "config_record.h"
#include "kvd_sim.h"

namespace ethcfg {

struct RunOptions {
    std::vector<kvdsim::Fault> faults;
    bool null_handle = false; // the transaction carries no platform handle
};

struct RunOutcome {
    int status = 0;
    uint32_t changed = 0;
    uint32_t restart_flags = 0;
    std::vector<agent::LogLine> log; // every line, debug included
    std::vector<kvdsim::Call> trace; // every platform call of the run
    kvdsim::ApState before;
    kvdsim::ApState after;
};

// Applies config to a simulator holding platform, as the agent would:
// data type 0, the config's tunnel record and gateway flag, the log
// captured on this thread.
RunOutcome run_plugin(const agent::Plugin &plugin, ConfigRecord &config, const kvdsim::ApState &platform,
                      const RunOptions &options);

} // namespace ethcfg

#endif
