/*
 * Wraps a kvdsim::Simulator seeded from an ApState as a backend. The simulator is bound to a
 * thread either for the whole bind_thread/unbind_thread span or only for a single read.
 */
#include "sim_backend.h"

#include "platform_read.h"

namespace ethcfg {

SimulatorBackend::SimulatorBackend(const kvdsim::ApState &state) : sim_(state)
{
    // Only the tool's own record of the calls is reported.
    sim_.set_recording(false);
}

void SimulatorBackend::bind_thread() { binding_.emplace(sim_); }

void SimulatorBackend::unbind_thread() { binding_.reset(); }

kvdsim::ApState SimulatorBackend::read()
{
    std::optional<kvdsim::ThreadBinding> local;
    // Without a held binding, a temporary one lives for this read only, so read works whether or
    // not bind_thread was called.
    if (!binding_)
        local.emplace(sim_);
    kvdsim::ApState st = read_state(api(), sim_.handle());
    // Ports are paired by index up to the shorter list, and LLDP is taken from the simulator's own
    // model rather than from the API read.
    for (std::size_t i = 0; i < st.ports.size() && i < sim_.state().ports.size(); ++i)
        st.ports[i].lldp = sim_.state().ports[i].lldp;
    return st;
}

} // namespace ethcfg
