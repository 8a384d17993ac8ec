// A steady-state apply on a Linux host, against the same reads alone.
//
// The process moves itself into a network namespace of its own
// (unshare(CLONE_NEWNET)), so everything it creates there disappears with
// it: veth ports, the bridges the backend makes. For 4 and 24 ports it
// writes a HOST.json in a temporary folder, opens the host through the
// Linux platform library (bin/linux/libkvd.so) and applies a configuration
// once (ports on the local bridge, trunk tuple, LLDP on, the DNS cache that
// every applied port turns on), so lldpd and dnsmasq run. Then it measures:
//
// - apply: eth_cmd_proc through the plug-in as the agent calls it, then the
//   commit; it must report changed 0. Per apply: netlink requests, processes
//   spawned, store writes and daemon reconfigurations (kvd_linux_stats).
// - reads: the tool's read_state, every read of kvd.h for every port and
//   the global settings, which is what the apply must at least do.
//
// At the end the daemons are stopped (kvd_linux_down) and the folder is
// removed. Without root it prints one line and does nothing.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netlink/netlink.h>
#include <netlink/route/link/veth.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "apcfg_host.h"
#include "config_file.h"
#include "config_record.h"
#include "eth_cmd.h"
#include "host_backend.h"
#include "kvd_api.h"
#include "kvd_dispatch.h"
#include "platform_read.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPortCounts[] = {4, 24};

// Drops everything below a warning, as an agent at its default level.
class QuietSink : public agent::LogSink {
public:
    bool wants(agent::Level level) const override { return level >= agent::Level::Warn; }
    void write(agent::Level level, std::string_view text) override
    {
        (void)level;
        last = text;
        ++kept;
    }
    unsigned long long kept = 0;
    std::string last;
};

void add_veth(const std::string &name, const std::string &peer)
{
    nl_sock *sk = nl_socket_alloc();
    if (sk == nullptr)
        throw std::runtime_error("netlink: out of memory");
    int err = nl_connect(sk, NETLINK_ROUTE);
    if (err == 0)
        err = rtnl_link_veth_add(sk, name.c_str(), peer.c_str(), getpid());
    nl_socket_free(sk);
    if (err != 0)
        throw std::runtime_error("cannot create veth " + name + ": " + nl_geterror(err));
}

// Every port on one profile: trunk on the local bridge, LLDP on.
std::string config_json(int nports)
{
    std::string ports;
    for (int i = 0; i < nports; ++i)
        ports += std::string(i ? ", " : "") + R"({"profile_id": 10, "state": 1})";
    return R"({"eth_ports": [)" + ports + R"(],
  "lldp": {"enable": true, "interval": 30, "holdtime": 120, "mgmt": true},
  "eth_profiles": [{"id": 10, "type": 1, "untag_id": 1, "vlan_members": "1-4094", "access_network_type": 0}]})";
}

// Sums of the backend's counters over a stretch of applies or reads.
struct Counts {
    unsigned long netlink = 0;
    unsigned long spawned = 0;
    unsigned long store_writes = 0;
    unsigned long reconfigs = 0;

    Counts &operator+=(const KvdLinuxStats &s)
    {
        netlink += s.netlink_requests;
        spawned += s.processes_spawned;
        store_writes += s.store_writes;
        reconfigs += s.daemon_reconfigs;
        return *this;
    }
};

Counts operator-(const KvdLinuxStats &a, const KvdLinuxStats &b)
{
    return {a.netlink_requests - b.netlink_requests, a.processes_spawned - b.processes_spawned,
            a.store_writes - b.store_writes, a.daemon_reconfigs - b.daemon_reconfigs};
}

// One row of the summary: per apply (or read), from the fastest of the
// repetitions.
struct Row {
    double apply_us = 0;
    double commit_us = 0; // part of apply_us
    double reads_us = 0;
    double netlink_apply = 0;
    double netlink_reads = 0;
    double spawned = 0;
    double store_writes = 0;
    double reconfigs = 0;
};

struct Figures {
    Row kept;    // one host open for every apply, as a long-running agent
    Row per_run; // opened and closed around each apply, as one ethcfg run
    std::size_t calls = 0;
    std::size_t writes = 0;
};
std::map<int, Figures> g_figures;

// One host of n ports, set up and applied once. One host is open per
// process; the previous one is stopped when the next is made.
class HostCase {
public:
    static HostCase &get(int nports)
    {
        if (!active_ || active_->nports_ != nports) {
            active_.reset();
            // Set up once it exists, so that a failure half-way still
            // stops what was started.
            active_.reset(new HostCase(nports));
            try {
                active_->setup();
            } catch (...) {
                active_.reset();
                throw;
            }
        }
        return *active_;
    }
    static void finish() { active_.reset(); }

    std::unique_ptr<ethcfg::HostBackend> open(int flags) const
    {
        return std::make_unique<ethcfg::HostBackend>(*lib_, host_file_, flags);
    }

    // The host kept open; closed while a case opens its own.
    ethcfg::HostBackend &host()
    {
        if (!host_)
            host_ = open(0);
        return *host_;
    }
    void close() { host_.reset(); }

    // One apply and its commit; throws unless it succeeds, with nothing
    // changed when steady. Adds the commit's time to *commit.
    void apply(ethcfg::HostBackend &host, bool steady, Clock::duration *commit = nullptr)
    {
        XactInfo xact{};
        xact.kvd_handle = host.handle();
        xact.cfg_root = &record_->root();
        xact.tunnel_info = &record_->tunnels();
        xact.is_gateway_ap = record_->is_gateway_ap();
        EthCmd cmd{ETH_DATA_TYPE_ETH_CFG, &xact};
        const int status = plugin_->call(&cmd);
        std::string error;
        const auto t0 = Clock::now();
        const bool committed = host.commit(&error);
        if (commit != nullptr)
            *commit += Clock::now() - t0;
        if (!committed)
            throw std::runtime_error("commit failed: " + error);
        if (status != 0)
            throw std::runtime_error("the apply returned " + std::to_string(status) + ": " + sink_.last);
        if (steady && xact.changed != 0)
            throw std::runtime_error("a steady apply reported changed " + std::to_string(xact.changed));
    }

    ~HostCase()
    {
        host_.reset();
        std::array<char, 512> err{};
        if (lib_ && lib_->api().down(host_file_.c_str(), err.data(), static_cast<int>(err.size())) != 0)
            std::fprintf(stderr, "host_bench: down: %s\n", err.data());
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }

private:
    explicit HostCase(int nports) : nports_(nports) {}

    void setup()
    {
        char tmpl[] = "/tmp/ethcfg-host-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        dir_ = tmpl;
        // lldpd drops to its own user, which must reach its socket here.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);

        // Names of their own per case, so a case never meets the last one's
        // ports or bridges.
        const std::string tag = "h" + std::to_string(nports_);
        std::string ports;
        for (int i = 0; i < nports_; ++i) {
            const std::string name = tag + "e" + std::to_string(i);
            add_veth(name, tag + "p" + std::to_string(i));
            ports += std::string(i ? ", " : "") + "\"" + name + "\"";
        }
        host_file_ = dir_ + "/host.json";
        std::ofstream(host_file_) << R"({"state_dir": ")" << dir_ << R"(/state", "ports": [)" << ports
                                  << R"(], "bridges": {"0": ")" << tag << R"(-lan", "1": ")" << tag
                                  << R"(-guest"}, "base_mac": "02:00:5e:10:00:01"})"
                                  << "\n";
        const std::string config_file = dir_ + "/config.json";
        std::ofstream(config_file) << config_json(nports_) << "\n";
        config_ = std::make_unique<ethcfg::ConfigFile>(ethcfg::load_config(config_file));
        record_ = ethcfg::ConfigRecord::build(*config_);

        std::string error;
        plugin_ = agent::Plugin::open(agent::default_plugin_path(), &error);
        if (!plugin_)
            throw std::runtime_error(error);
        lib_ = ethcfg::LinuxLibrary::open(ethcfg::default_linux_library_path(), &error);
        if (!lib_)
            throw std::runtime_error(error);
        scoped_ = std::make_unique<agent::ScopedSink>(sink_);

        apply(host(), false);
        // One steady apply recorded, for its calls and writes.
        Figures &f = g_figures[nports_];
        const ethcfg::DispatchRun run(host().api(), host().handle());
        apply(host(), true);
        f.calls = run.trace().size();
        f.writes = static_cast<std::size_t>(
            std::count_if(run.trace().begin(), run.trace().end(),
                          [](const kvdsim::Call &c) { return kvdsim::is_write(c.fn); }));
    }

    static std::unique_ptr<HostCase> active_;

    int nports_;
    std::string dir_;
    std::string host_file_;
    std::unique_ptr<ethcfg::ConfigFile> config_;
    std::unique_ptr<ethcfg::ConfigRecord> record_;
    std::unique_ptr<agent::Plugin> plugin_;
    std::unique_ptr<ethcfg::LinuxLibrary> lib_;
    std::unique_ptr<ethcfg::HostBackend> host_;
    QuietSink sink_;
    std::unique_ptr<agent::ScopedSink> scoped_;
};

std::unique_ptr<HostCase> HostCase::active_;

double per_op(const benchmark::State &state, double total)
{
    return total / static_cast<double>(state.iterations());
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Counters of a timed stretch, and the row it fills when it is the fastest.
void report(benchmark::State &state, const Counts &c, double us, bool apply, Row &row, Clock::duration commit)
{
    state.counters["netlink"] = per_op(state, static_cast<double>(c.netlink));
    state.counters["spawned"] = per_op(state, static_cast<double>(c.spawned));
    state.counters["store_writes"] = per_op(state, static_cast<double>(c.store_writes));
    state.counters["reconfigs"] = per_op(state, static_cast<double>(c.reconfigs));
    if (!apply) {
        if (row.reads_us == 0 || us < row.reads_us) {
            row.reads_us = us;
            row.netlink_reads = state.counters["netlink"];
        }
        return;
    }
    state.counters["commit_us"] = per_op(state, micros(commit));
    if (row.apply_us == 0 || us < row.apply_us) {
        row.apply_us = us;
        row.commit_us = state.counters["commit_us"];
        row.netlink_apply = state.counters["netlink"];
        row.spawned = state.counters["spawned"];
        row.store_writes = state.counters["store_writes"];
        row.reconfigs = state.counters["reconfigs"];
    }
}

// kept: one host open throughout; else opened (read-only for reads) and
// closed around each apply or read.
void BM_Host(benchmark::State &state, bool kept, bool apply)
{
    const int nports = static_cast<int>(state.range(0));
    try {
        HostCase &c = HostCase::get(nports);
        Counts counts;
        Clock::duration commit{};
        Clock::duration elapsed{};
        if (kept) {
            ethcfg::HostBackend &host = c.host();
            const KvdLinuxStats before = host.stats();
            const auto t0 = Clock::now();
            for (auto _ : state) {
                if (apply) {
                    c.apply(host, true, &commit);
                } else {
                    kvdsim::ApState st = ethcfg::read_state(host.api(), host.handle());
                    benchmark::DoNotOptimize(st);
                }
            }
            elapsed = Clock::now() - t0;
            counts = host.stats() - before;
        } else {
            c.close();
            const auto t0 = Clock::now();
            for (auto _ : state) {
                auto host = c.open(apply ? 0 : KVD_LINUX_READ_ONLY);
                if (apply) {
                    c.apply(*host, true, &commit);
                } else {
                    kvdsim::ApState st = ethcfg::read_state(host->api(), host->handle());
                    benchmark::DoNotOptimize(st);
                }
                counts += host->stats();
            }
            elapsed = Clock::now() - t0;
        }
        Figures &f = g_figures[nports];
        report(state, counts, per_op(state, micros(elapsed)), apply, kept ? f.kept : f.per_run, commit);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}

void register_cases()
{
    struct Kind {
        const char *name;
        bool kept;
        bool apply;
    };
    const Kind kinds[] = {{"kept_open/steady_apply", true, true},
                          {"kept_open/reads_alone", true, false},
                          {"opened_per_run/steady_apply", false, true},
                          {"opened_per_run/reads_alone", false, false}};
    for (const int n : kPortCounts)
        for (const Kind &k : kinds)
            benchmark::RegisterBenchmark(
                ("host/" + std::string(k.name) + "/ports:" + std::to_string(n)).c_str(),
                [k](benchmark::State &st) { BM_Host(st, k.kept, k.apply); })
                ->Arg(n)
                ->Unit(benchmark::kMicrosecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
}

void print_summary()
{
    std::printf(
        "\nSteady-state apply on a Linux host: the fastest of 5 repetitions; counts per apply or read.\n"
        "apply = eth_cmd_proc + commit; entry = apply - commit; reads = read_state alone.\n");
    std::printf(
        "| ports | host | apply µs | commit µs | reads µs | entry ÷ reads | apply ÷ reads | netlink/apply "
        "| netlink/reads | spawned | store writes | reconfigs | calls | writes |\n");
    std::printf(
        "|------:|------|---------:|----------:|---------:|--------------:|--------------:|--------------:"
        "|--------------:|--------:|-------------:|----------:|------:|-------:|\n");
    for (const auto &[n, f] : g_figures) {
        for (const auto &[name, r] :
             {std::pair{"kept open", f.kept}, std::pair{"opened per run", f.per_run}}) {
            if (r.apply_us == 0 || r.reads_us == 0)
                continue;
            std::printf(
                "| %5d | %s | %8.1f | %9.1f | %8.1f | %13.2f | %13.2f | %13.1f | %13.1f | %7.1f | %12.1f "
                "| %9.1f | %5zu | %6zu |\n",
                n, name, r.apply_us, r.commit_us, r.reads_us, (r.apply_us - r.commit_us) / r.reads_us,
                r.apply_us / r.reads_us, r.netlink_apply, r.netlink_reads, r.spawned, r.store_writes,
                r.reconfigs, f.calls, f.writes);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        std::printf("host_bench: skipped: needs root to create a network namespace\n");
        return 0;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("host_bench: skipped: cannot create a network namespace: %s\n", std::strerror(errno));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    register_cases();
    benchmark::RunSpecifiedBenchmarks();
    HostCase::finish(); // stops the daemons before the summary
    print_summary();
    benchmark::Shutdown();
    return 0;
}
