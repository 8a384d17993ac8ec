/*
 * The measured workload: a configuration with all 256 zone Ethernet
 * profiles in use, every port on a fully featured profile, and the two
 * platform states an apply meets in the field: one where nothing has to
 * change, and one where every setting the configuration controls differs.
 * Shared by the benchmarks and by the heap and stack tests.
 */
#ifndef ETH_BENCH_WORKLOAD_H
#define ETH_BENCH_WORKLOAD_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apcfg_host.h"
#include "eth_cmd.h"
#include "kvd_sim.h"

namespace ethbench {

class Workload {
public:
    // Port i uses the profile of table entry 255 - i, so every lookup walks
    // most of the table.
    explicit Workload(int nports);
    Workload(const Workload &) = delete;
    Workload &operator=(const Workload &) = delete;

    int nports() const { return nports_; }
    ConfigRoot &root() { return *root_; }
    TunnelInfo &tunnels() { return tunnels_; }

    // The factory access point of nports ports, with mesh switched on so
    // that the mesh interface's DNS-cache branch runs too.
    kvdsim::ApState factory() const;

    // A command for one apply against sim; xact must outlive the call.
    EthCmd command(kvdsim::Simulator &sim, XactInfo &xact);

private:
    char *str(std::string_view text);

    int nports_;
    std::unique_ptr<ConfigRoot> root_;
    std::vector<EthPort> ports_;
    std::deque<std::string> strings_;
    TunnelInfo tunnels_{};
};

// Every setting the workload controls, changed from its value in steady
// (the state that the workload's apply converges to).
kvdsim::ApState differing(const kvdsim::ApState &steady);

// Why a recorded apply from differing() to steady is not a full change:
// a port or global setting that was not written. Empty when it is.
std::string missing_writes(const std::vector<kvdsim::Call> &trace, int nports);

// A sink like an agent at its default level: warnings and errors are kept,
// lower levels are dropped before they are formatted. It counts every line
// offered to it, by level.
class DefaultLevelSink : public agent::LogSink {
public:
    bool wants(agent::Level level) const override;
    void write(agent::Level level, std::string_view text) override;

    unsigned long long offered() const;
    unsigned long long offered(agent::Level level) const { return offered_[static_cast<int>(level)]; }
    const std::vector<std::string> &kept() const { return kept_; }
    void reset();

private:
    mutable unsigned long long offered_[4] = {};
    std::vector<std::string> kept_;
};

// Runs one apply through the plug-in entry on the calling thread, with the
// simulator bound and sink in place. Returns the plug-in's status.
int apply_once(EthCmdProcFn entry, Workload &w, kvdsim::Simulator &sim, agent::LogSink &sink,
               uint32_t *changed = nullptr);

} // namespace ethbench

#endif
