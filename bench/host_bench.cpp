// Applies on a Linux host, against the same reads alone and against the
// same bridge made by ip -batch.
//
// The process moves itself into a network namespace of its own
// (unshare(CLONE_NEWNET)), so everything it creates there disappears with
// it: veth ports, the bridges the backend makes. For 4 and 24 ports (and
// 48 with LLDP off) it writes a HOST.json in a temporary folder, opens the
// host through the Linux platform library (bin/linux/libkvd.so) and
// applies a configuration once (ports on the local bridge, trunk tuple,
// LLDP on, the DNS cache that every applied port turns on), so lldpd and
// dnsmasq run. Then it measures:
//
// - apply: eth_cmd_proc through the plug-in as the agent calls it, then the
//   commit; it must report changed 0. Per apply: netlink requests, processes
//   spawned, store writes and daemon reconfigurations (kvd_linux_stats).
// - reads: the tool's read_state, every read of kvd.h for every port and
//   the global settings, which is what the apply must at least do.
//
// Against its floor, bench/bridge_floor.sh (the same bridge and
// memberships made by one `ip -batch`, nothing else):
//
// - from scratch, 48 ports, LLDP off (no 802.1X): before each apply,
//   outside the timing, the daemons are stopped, the state directory
//   removed, the bridges deleted and the ports set down; then one
//   `ethcfg apply --host` as the backend sees it (open, apply, commit,
//   close) against the script run on the same starting point.
// - steady state: the per-run apply (opened and closed around it) against
//   the script run on the configured host.
//
// At the end the daemons are stopped (kvd_linux_down) and the folder is
// removed. Without root it prints one line and does nothing.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netlink/netlink.h>
#include <netlink/route/link.h>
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
#include <optional>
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
constexpr int kScratchPorts = 48;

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

// Every port on one profile: trunk on the local bridge; LLDP on or off.
std::string config_json(int nports, bool lldp)
{
    std::string ports;
    for (int i = 0; i < nports; ++i)
        ports += std::string(i ? ", " : "") + R"({"profile_id": 10, "state": 1})";
    return R"({"eth_ports": [)" + ports + R"(],
  "lldp": {"enable": )" +
           (lldp ? std::string("true") : std::string("false")) +
           R"(, "interval": 30, "holdtime": 120, "mgmt": true},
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

// Runs argv and waits for it; its output goes to /dev/null. The exit
// status, or -1 when it could not run.
int run_quietly(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether every port has the bridge as its master and both are up, from
// the kernel.
bool bridged(const std::string &bridge, const std::vector<std::string> &ports)
{
    nl_sock *sk = nl_socket_alloc();
    if (sk == nullptr || nl_connect(sk, NETLINK_ROUTE) != 0) {
        nl_socket_free(sk);
        return false;
    }
    auto index_up = [sk](const std::string &name, int *master) {
        rtnl_link *link = nullptr;
        if (rtnl_link_get_kernel(sk, 0, name.c_str(), &link) != 0)
            return 0;
        const int index = (rtnl_link_get_flags(link) & IFF_UP) != 0 ? rtnl_link_get_ifindex(link) : 0;
        *master = rtnl_link_get_master(link);
        rtnl_link_put(link);
        return index;
    };
    int unused = 0;
    const int br = index_up(bridge, &unused);
    bool ok = br != 0;
    for (const std::string &p : ports) {
        int master = 0;
        ok = ok && index_up(p, &master) != 0 && master == br;
    }
    nl_socket_free(sk);
    return ok;
}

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
    Row kept;                   // one host open for every apply, as a long-running agent
    Row per_run;                // opened and closed around each apply, as one ethcfg run
    double floor_steady_us = 0; // bridge_floor.sh on the configured host
    std::size_t calls = 0;
    std::size_t writes = 0;
};
std::map<int, Figures> g_figures;

// From scratch, fastest of the repetitions.
struct Scratch {
    double apply_us = 0;  // open, apply, commit, close
    double commit_us = 0; // part of apply_us
    double floor_us = 0;  // bridge_floor.sh
    double store_writes = 0;
    double spawned = 0;
};
Scratch g_scratch;

void keep_fastest(double &slot, double us)
{
    if (slot == 0 || us < slot)
        slot = us;
}

// One host of n ports, set up and applied once. One host is open per
// process; the previous one is stopped when the next is made.
class HostCase {
public:
    static HostCase &get(int nports, bool lldp = true)
    {
        if (!active_ || active_->nports_ != nports || active_->lldp_ != lldp) {
            active_.reset();
            // Set up once it exists, so that a failure half-way still
            // stops what was started.
            active_.reset(new HostCase(nports, lldp));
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

    // The floor script on this host's ports and local bridge; its exit
    // status.
    int run_floor() const
    {
        std::vector<std::string> argv = {"/bin/sh", ETH_BRIDGE_FLOOR, lan_};
        argv.insert(argv.end(), ports_.begin(), ports_.end());
        return run_quietly(argv);
    }
    bool configured() const { return bridged(lan_, ports_); }

    // Back to before the first apply: daemons stopped, no state directory,
    // no bridge, every port down.
    void reset_to_scratch()
    {
        close();
        std::array<char, 512> err{};
        if (lib_->api().down(host_file_.c_str(), err.data(), static_cast<int>(err.size())) != 0)
            throw std::runtime_error(std::string("down: ") + err.data());
        std::error_code ec;
        fs::remove_all(dir_ + "/state", ec);
        std::string batch = "link del " + lan_ + "\nlink del " + guest_ + "\n";
        for (const std::string &p : ports_)
            batch += "link set " + p + " down\n";
        std::ofstream(dir_ + "/reset.batch") << batch;
        (void)run_quietly({"ip", "-force", "-batch", dir_ + "/reset.batch"});
        if (bridged(lan_, ports_))
            throw std::runtime_error("the host did not go back to scratch");
    }

    // One apply and its commit; throws unless it succeeds, with nothing
    // changed when steady. Adds the commit's time to *commit.
    // The plug-in's kvd_* calls reach the host through a dispatch run (the
    // executable defines kvd_*): the caller's when it records one, else
    // one of its own.
    void apply(ethcfg::HostBackend &host, bool steady, Clock::duration *commit = nullptr, bool recorded = false)
    {
        std::optional<ethcfg::DispatchRun> run;
        if (!recorded)
            run.emplace(host.api(), host.handle());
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
    HostCase(int nports, bool lldp) : nports_(nports), lldp_(lldp) {}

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
        const std::string tag = (lldp_ ? "h" : "s") + std::to_string(nports_);
        std::string ports;
        for (int i = 0; i < nports_; ++i) {
            const std::string name = tag + "e" + std::to_string(i);
            add_veth(name, tag + "p" + std::to_string(i));
            ports += std::string(i ? ", " : "") + "\"" + name + "\"";
            ports_.push_back(name);
        }
        lan_ = tag + "-lan";
        guest_ = tag + "-guest";
        host_file_ = dir_ + "/host.json";
        std::ofstream(host_file_) << R"({"state_dir": ")" << dir_ << R"(/state", "ports": [)" << ports
                                  << R"(], "bridges": {"0": ")" << tag << R"(-lan", "1": ")" << tag
                                  << R"(-guest"}, "base_mac": "02:00:5e:10:00:01"})"
                                  << "\n";
        const std::string config_file = dir_ + "/config.json";
        std::ofstream(config_file) << config_json(nports_, lldp_) << "\n";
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
        apply(host(), true, nullptr, true);
        f.calls = run.trace().size();
        f.writes = static_cast<std::size_t>(
            std::count_if(run.trace().begin(), run.trace().end(),
                          [](const kvdsim::Call &c) { return kvdsim::is_write(c.fn); }));
    }

    static std::unique_ptr<HostCase> active_;

    int nports_;
    bool lldp_;
    std::vector<std::string> ports_;
    std::string lan_;
    std::string guest_;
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
void BM_Host(benchmark::State &state, bool kept, bool apply, bool lldp)
{
    const int nports = static_cast<int>(state.range(0));
    try {
        HostCase &c = HostCase::get(nports, lldp);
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

// The floor script on the configured host: what a steady apply would cost
// if it only asked the kernel for the same bridge and memberships.
void BM_FloorSteady(benchmark::State &state, bool lldp)
{
    const int nports = static_cast<int>(state.range(0));
    try {
        HostCase &c = HostCase::get(nports, lldp);
        c.close();
        const auto t0 = Clock::now();
        for (auto _ : state)
            (void)c.run_floor(); // 1: the bridge exists already
        const double us = per_op(state, micros(Clock::now() - t0));
        if (!c.configured())
            throw std::runtime_error("the floor script undid the configuration");
        keep_fastest(g_figures[nports].floor_steady_us, us);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}

// From scratch: each iteration starts with no bridge, ports down, no state
// directory and no daemon (made outside the timing), then either one
// ethcfg-style apply (open, apply, commit, close) or the floor script.
void BM_Scratch(benchmark::State &state, bool floor)
{
    try {
        HostCase &c = HostCase::get(kScratchPorts, false);
        Counts counts;
        Clock::duration commit{};
        Clock::duration timed{};
        for (auto _ : state) {
            c.reset_to_scratch();
            const auto t0 = Clock::now();
            if (floor) {
                if (c.run_floor() != 0)
                    throw std::runtime_error("bridge_floor.sh failed from scratch");
            } else {
                auto host = c.open(0);
                c.apply(*host, false, &commit);
                counts += host->stats();
            }
            const auto took = Clock::now() - t0;
            timed += took;
            state.SetIterationTime(std::chrono::duration<double>(took).count());
            if (!c.configured())
                throw std::runtime_error("ports not in their bridge after the run");
        }
        // Leave the host configured for the steady cases.
        c.reset_to_scratch();
        c.apply(c.host(), false);
        const double us = per_op(state, micros(timed));
        if (floor) {
            keep_fastest(g_scratch.floor_us, us);
            return;
        }
        state.counters["store_writes"] = per_op(state, static_cast<double>(counts.store_writes));
        state.counters["spawned"] = per_op(state, static_cast<double>(counts.spawned));
        state.counters["commit_us"] = per_op(state, micros(commit));
        if (g_scratch.apply_us == 0 || us < g_scratch.apply_us) {
            g_scratch.apply_us = us;
            g_scratch.commit_us = state.counters["commit_us"];
            g_scratch.store_writes = state.counters["store_writes"];
            g_scratch.spawned = state.counters["spawned"];
        }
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
    struct Size {
        int nports;
        bool lldp;
    };
    std::vector<Size> sizes;
    for (const int n : kPortCounts)
        sizes.push_back({n, true});
    sizes.push_back({kScratchPorts, false});
    for (const Size z : sizes) {
        const std::string suffix = "/ports:" + std::to_string(z.nports) + (z.lldp ? "" : "/lldp_off");
        for (const Kind &k : kinds)
            benchmark::RegisterBenchmark(
                ("host/" + std::string(k.name) + suffix).c_str(),
                [k, z](benchmark::State &st) { BM_Host(st, k.kept, k.apply, z.lldp); })
                ->Arg(z.nports)
                ->Unit(benchmark::kMicrosecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("floor/steady_script" + suffix).c_str(),
                                     [z](benchmark::State &st) { BM_FloorSteady(st, z.lldp); })
            ->Arg(z.nports)
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    for (const bool floor : {false, true})
        benchmark::RegisterBenchmark((std::string(floor ? "floor/scratch_script" : "host/scratch_apply") +
                                      "/ports:" + std::to_string(kScratchPorts) + "/lldp_off")
                                         .c_str(),
                                     [floor](benchmark::State &st) { BM_Scratch(st, floor); })
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime()
            ->Iterations(10)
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

    std::printf(
        "\nAgainst the floor, bench/bridge_floor.sh (the same bridge and memberships by one ip -batch).\n"
        "From scratch: open + apply + commit + close, ports 48, LLDP off, no 802.1X (goal: at most 1.5).\n"
        "Steady: the apply opened per run against the script on the configured host (goal: at most "
        "1.2).\n");
    std::printf("| case | ports | apply µs | of it commit µs | floor µs | apply ÷ floor | store writes | "
                "spawned |\n");
    std::printf("|------|------:|---------:|----------------:|---------:|--------------:|-------------:|-----"
                "---:|\n");
    if (g_scratch.apply_us > 0 && g_scratch.floor_us > 0)
        std::printf("| from scratch | %5d | %8.1f | %15.1f | %8.1f | %13.2f | %12.1f | %7.1f |\n",
                    kScratchPorts, g_scratch.apply_us, g_scratch.commit_us, g_scratch.floor_us,
                    g_scratch.apply_us / g_scratch.floor_us, g_scratch.store_writes, g_scratch.spawned);
    for (const auto &[n, f] : g_figures) {
        const Row &r = f.per_run;
        if (r.apply_us > 0 && f.floor_steady_us > 0)
            std::printf("| steady | %5d | %8.1f | %15.1f | %8.1f | %13.2f | %12.1f | %7.1f |\n", n,
                        r.apply_us, r.commit_us, f.floor_steady_us, r.apply_us / f.floor_steady_us,
                        r.store_writes, r.spawned);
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
