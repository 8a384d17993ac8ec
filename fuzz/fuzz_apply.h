/*
 * One apply of a fuzz case through eth_cmd_proc, and the checks every
 * apply must pass whatever the configuration, the platform or the failing
 * call: the status set, the stop at the first failure, the change flag, the
 * values the plug-in may write, and the shape of its log lines.
 */
#ifndef ETH_FUZZ_APPLY_H
#define ETH_FUZZ_APPLY_H

#include <cstdint>
#include <string>
#include <vector>

#include "apcfg_host.h"
#include "fuzz_input.h"
#include "kvd_sim.h"

namespace ethfuzz {

struct Outcome {
    int status = 0;
    uint32_t changed = 0;
    uint32_t restart_flags = 0;
    std::vector<agent::LogLine> log;
    std::vector<kvdsim::Call> calls;
    kvdsim::ApState end; // the platform after the run
};

Outcome apply(const FuzzCase &c);

// The broken rules, one line each; empty when the outcome is sound.
std::vector<std::string> check(const FuzzCase &c, const Outcome &o);

// What differs between two outcomes of the same case ("" when nothing).
std::string difference(const Outcome &a, const Outcome &b);

// Status, change flag, log and platform calls, for reports.
std::string describe(const Outcome &o);

} // namespace ethfuzz

#endif
