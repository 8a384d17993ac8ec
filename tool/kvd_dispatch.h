// The tool's own kvd_* functions. The executable exports them, so the
// plug-in it loads binds to them rather than to a platform library; each
// one records the call, applies --fail faults and forwards to the backend
// of the run. It records through the simulator's own recorder
// (kvdsim::CallRecorder), so a run's calls and faults read alike whichever
// backend answers.
#ifndef ETHCFG_KVD_DISPATCH_H
#define ETHCFG_KVD_DISPATCH_H

#include <cstddef>
#include <vector>

#include "kvd_api.h"
#include "kvd_sim.h"

namespace ethcfg {

// A recorded run on the calling thread, while it lives. Calls given its
// handle, and the calls that take no handle, are counted, may be taken
// over by a fault and are recorded as the simulator records them: inputs
// after the handle in C order, out-parameters left out, buffer sizes kept.
// Faults follow the simulator's rules (kvd_sim.h): counted per fault from
// the start of the run, each fires once, a faulted call reaches no backend
// and is recorded with the fault's value. Calls given another handle go to
// the backend unrecorded, as do calls a backend makes into kvd_* itself.
class DispatchRun {
public:
    DispatchRun(const KvdApi &api, KvdHandle handle, const std::vector<kvdsim::Fault> &faults = {});
    ~DispatchRun();
    DispatchRun(const DispatchRun &) = delete;
    DispatchRun &operator=(const DispatchRun &) = delete;

    const std::vector<kvdsim::Call> &trace() const { return calls_.trace(); }
    // Calls counted so far, faulted ones included.
    std::size_t call_count() const { return calls_.call_count(); }
    std::size_t faults_fired() const { return calls_.faults_fired(); }

    // For the kvd_* definitions.
    const std::vector<kvdsim::CallRecorder::Armed> &faults() const { return calls_.faults(); }
    const KvdApi &api() const { return api_; }
    KvdHandle handle() const { return handle_; }
    bool take_fault(const char *fn, int *value) { return calls_.take_fault(fn, value); }
    void record(kvdsim::Call &&call) { calls_.record(std::move(call)); }

private:
    const KvdApi &api_;
    KvdHandle handle_;
    kvdsim::CallRecorder calls_;
    DispatchRun *prev_;
};

} // namespace ethcfg

#endif
