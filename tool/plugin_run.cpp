/*
 * Runs the plug-in once against a backend and gathers everything the reports need. The backend
 * stays bound to the calling thread from the first read to the last. Platform calls are recorded,
 * faults armed and log lines captured only inside the inner scope around the entry call. A host is
 * committed after that scope closes and before the after-state is read, so "after" includes the
 * commit.
 */
#include "plugin_run.h"

#include "eth_cmd.h"
#include "kvd_dispatch.h"

namespace ethcfg {

namespace {

// The destructor unbinds even when a read or the plug-in call throws; copying is deleted so each
// bind is matched by exactly one unbind.
class ThreadBound {
public:
    explicit ThreadBound(Backend &b) : b_(b) { b_.bind_thread(); }
    ~ThreadBound() { b_.unbind_thread(); }
    ThreadBound(const ThreadBound &) = delete;
    ThreadBound &operator=(const ThreadBound &) = delete;

private:
    Backend &b_;
};

} // namespace

RunOutcome run_plugin(const agent::Plugin &plugin, ConfigRecord &config, Backend &backend,
                      const RunOptions &options)
{
    RunOutcome out;
    out.host = backend.is_host();

    XactInfo xact{};
    // Only the transaction loses the handle; the dispatch recorder below still gets the real one.
    xact.kvd_handle = options.null_handle ? nullptr : backend.handle();
    xact.cfg_root = &config.root();
    xact.tunnel_info = &config.tunnels();
    xact.is_gateway_ap = config.is_gateway_ap();
    EthCmd cmd{ETH_DATA_TYPE_ETH_CFG, &xact};

    // Captures at Debug, so every line is kept; the reports apply their own level filter.
    agent::CaptureSink sink(agent::Level::Debug);
    {
        const ThreadBound bound(backend);
        out.before = backend.read();
        {
            // Recorded: the calls naming the backend's handle and those that
            // take none. Given no handle, the plug-in's other calls are
            // refused unrecorded, as by the simulator.
            DispatchRun recorded(backend.api(), backend.handle(), options.faults);
            const agent::ScopedSink scoped(sink);
            out.status = plugin.call(&cmd);
            out.trace = recorded.trace();
            for (const auto &armed : recorded.faults())
                out.faults.push_back({armed.fault, armed.fired, armed.call, armed.seen});
        }
        if (out.host) {
            std::string error;
            if (!backend.commit(&error))
                out.commit_error = error;
            out.notices = backend.notices();
            out.actions = backend.actions();
        }
        out.after = backend.read();
        out.model_after = backend.model();
    }

    // The plug-in reports these by writing into xact through the pointer it received in cmd.
    out.changed = xact.changed;
    out.restart_flags = xact.restart_flags;
    out.log = sink.lines();
    return out;
}

// A plug-in status of 0 with a failed host commit still yields 1.
int exit_status(const RunOutcome &run) { return run.status == 0 && !run.commit_error ? 0 : 1; }

} // namespace ethcfg
