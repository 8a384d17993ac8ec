// The simulated access point as a backend.
#ifndef ETHCFG_SIM_BACKEND_H
#define ETHCFG_SIM_BACKEND_H

#include <optional>

#include "platform_backend.h"

namespace ethcfg {

// Backend over an in-process simulator: api() returns simulator_api(), and calls reach sim_
// through handle().
class SimulatorBackend : public Backend {
public:
    explicit SimulatorBackend(const kvdsim::ApState &state);

    const KvdApi &api() const override { return simulator_api(); }
    KvdHandle handle() override { return sim_.handle(); }
    void bind_thread() override;
    void unbind_thread() override;
    kvdsim::ApState read() override;
    // Unlike read(), model() returns the simulator's state directly, without going through the
    // API.
    std::optional<kvdsim::ApState> model() const override { return sim_.state(); }

    kvdsim::Simulator &simulator() { return sim_; }

private:
    kvdsim::Simulator sim_;
    // Set between bind_thread and unbind_thread; read() checks it to decide whether to bind for
    // itself.
    std::optional<kvdsim::ThreadBinding> binding_;
};

} // namespace ethcfg

#endif
