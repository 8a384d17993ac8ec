// The simulated access point as a backend.
#ifndef ETHCFG_SIM_BACKEND_H
#define ETHCFG_SIM_BACKEND_H

#include <optional>

#include "platform_backend.h"

namespace ethcfg {

class SimulatorBackend : public Backend {
public:
    // lldp_known false: the state came from a platform that cannot tell its
    // per-port LLDP switch (a host read for a plan), so neither can this.
    explicit SimulatorBackend(const kvdsim::ApState &state, bool lldp_known = true);

    const KvdApi &api() const override { return simulator_api(); }
    KvdHandle handle() override { return sim_.handle(); }
    void bind_thread() override;
    void unbind_thread() override;
    kvdsim::ApState read() override;
    bool lldp_known() const override { return lldp_known_; }
    std::optional<kvdsim::ApState> model() const override { return sim_.state(); }

    kvdsim::Simulator &simulator() { return sim_; }

private:
    kvdsim::Simulator sim_;
    bool lldp_known_;
    std::optional<kvdsim::ThreadBinding> binding_;
};

} // namespace ethcfg

#endif
