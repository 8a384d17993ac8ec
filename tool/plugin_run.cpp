#include "plugin_run.h"

#include "eth_cmd.h"

namespace ethcfg {

RunOutcome run_plugin(const agent::Plugin &plugin, ConfigRecord &config, const kvdsim::ApState &platform,
                      const RunOptions &options)
{
    RunOutcome out;
    out.before = platform;

    kvdsim::Simulator sim(platform);
    for (const auto &fault : options.faults)
        sim.add_fault(fault);

    XactInfo xact{};
    xact.kvd_handle = options.null_handle ? nullptr : sim.handle();
    xact.cfg_root = &config.root();
    xact.tunnel_info = &config.tunnels();
    xact.is_gateway_ap = config.is_gateway_ap();
    EthCmd cmd{ETH_DATA_TYPE_ETH_CFG, &xact};

    agent::CaptureSink sink(agent::Level::Debug);
    {
        const kvdsim::ThreadBinding bound(sim);
        const agent::ScopedSink scoped(sink);
        out.status = plugin.call(&cmd);
    }

    out.changed = xact.changed;
    out.restart_flags = xact.restart_flags;
    out.log = sink.lines();
    out.trace = sim.trace();
    out.after = sim.state();
    return out;
}

} // namespace ethcfg
