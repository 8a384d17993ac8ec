// One call of the plug-in's entry against a platform backend.
#ifndef ETHCFG_PLUGIN_RUN_H
#define ETHCFG_PLUGIN_RUN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apcfg_host.h"
#include "config_record.h"
#include "kvd_sim.h"
#include "platform_backend.h"

namespace ethcfg {

struct RunOptions {
    std::vector<kvdsim::Fault> faults;
    bool null_handle = false; // the transaction carries no platform handle
};

// A --fail fault after the run: whether its call came, and which it was.
struct FaultResult {
    kvdsim::Fault fault;
    bool fired = false;
    std::size_t call = 0; // its place in the trace, from 1
    int seen = 0;         // calls of its function the run made, up to the fault's
};

struct RunOutcome {
    int status = 0;
    uint32_t changed = 0;
    uint32_t restart_flags = 0;
    std::vector<agent::LogLine> log; // every line, debug included
    std::vector<kvdsim::Call> trace; // every platform call of the run
    std::vector<FaultResult> faults; // one per --fail, in order
    kvdsim::ApState before;          // read back through the interface
    kvdsim::ApState after;
    // A simulator's model after the run, exactly: what --write-platform
    // writes, so that the file behaves the same when it is read back.
    std::optional<kvdsim::ApState> model_after;
    // A host only: the commit after the entry returned, and the backend's
    // notices.
    bool host = false;
    std::optional<std::string> commit_error;
    std::vector<std::string> notices;
    // What the run and its commit did to the host (or, planned against a
    // dry-run open, would do), one line each.
    std::vector<std::string> actions;
};

// Applies config through backend, as the agent would: data type 0, the
// config's tunnel record and gateway flag, the log captured on this
// thread, every platform call recorded by the tool's own kvd_* functions
// (faults applied there). A host is committed once the entry returns.
//
// The per-port LLDP switch has no read: where the backend cannot tell it,
// before and after both show what the run last set it to (0 when the run
// did not set it), so it never shows as a change.
RunOutcome run_plugin(const agent::Plugin &plugin, ConfigRecord &config, Backend &backend,
                      const RunOptions &options);

// 0 when the plug-in returned 0 and the commit (if any) worked, else 1.
int exit_status(const RunOutcome &run);

} // namespace ethcfg

#endif
