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
// 802.1X at switch scale: every port of a host of 4, 16 or 48 ports is an
// authenticator (role 2, no client needed), so the host runs one hostapd
// and one eth-portauth with its guard. Each run opens the host, applies,
// commits and closes it, as one `ethcfg apply --host`:
//
// - from scratch: daemons stopped, state directory removed, bridges
//   deleted and ports down before each run (outside the timing);
// - steady: nothing to change;
// - one-port change: the last port's NAS identifier moves back and forth,
//   so hostapd takes that port afresh; what it costs beyond a steady run is
//   the change's own share;
// - memory: the proportional set size (Pss of /proc/PID/smaps_rollup) of
//   every hostapd, eth-portauth and portauth-guard in the namespace, their
//   private pages, and every resident page of them counted once (what
//   they take where no other process maps the same libraries; PSS moves
//   with whatever else runs on the machine).
//
// These are figures, not a test: the goals are printed beside them.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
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
constexpr int kDot1xPortCounts[] = {4, 16, 48};

// What a host's ports run: LLDP on or off (no 802.1X), or every port an
// 802.1X authenticator (LLDP off).
enum class Setup { lldp, plain, dot1x };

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

// Every port an authenticator (role 2) on the local bridge with the same
// RADIUS servers and NAS identifier; moved: the last port on a second
// profile that differs only in its NAS identifier (each profile names its
// own: a profile without one leaves the port's as it was). The server is never reached: no client asks.
std::string dot1x_config_json(int nports, bool moved)
{
    std::string ports;
    for (int i = 0; i < nports; ++i)
        ports += std::string(i ? ", " : "") + R"({"profile_id": )" +
                 (moved && i == nports - 1 ? "21" : "20") + R"(, "state": 1})";
    const std::string profile =
        R"("auth_role": 2, "type": 0, "untag_id": 1, "vlan_members": "1", "access_network_type": 0,
     "authenticator": {"auth_proxy": false, "acct_proxy": false, "auth_profile_id": "bench-auth",
                       "acct_profile_id": "bench-acct"})";
    return R"({"aaa_profiles": [
    {"profile_id": "bench-auth", "addr_type": 0,
     "servers": [{"addr": "198.18.1.2", "port": 1812, "secret": "bench-secret"}]},
    {"profile_id": "bench-acct", "addr_type": 0,
     "servers": [{"addr": "198.18.1.2", "port": 1813, "secret": "bench-secret"}]}],
  "eth_ports": [)" +
           ports + R"(],
  "lldp": {"enable": false, "interval": 30, "holdtime": 120, "mgmt": true},
  "eth_profiles": [{"id": 20, "nas_id_type": 1, "user_defined_nas_id": "bench-base", )" +
           profile + R"(},
    {"id": 21, "nas_id_type": 1, "user_defined_nas_id": "bench-moved", )" +
           profile + R"(}]})";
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
    static HostCase &get(int nports, Setup setup)
    {
        if (!active_ || active_->nports_ != nports || active_->setup_ != setup) {
            active_.reset();
            // Set up once it exists, so that a failure half-way still
            // stops what was started.
            active_.reset(new HostCase(nports, setup));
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
    // changed when steady. Adds the commit's time to *commit. moved: the
    // 802.1X configuration with the last port's NAS identifier changed.
    // The plug-in's calls reach the host through the tool's kvd_*
    // functions, as in ethcfg: only during a run of its handle; *trace
    // gets the calls.
    void apply(ethcfg::HostBackend &host, bool steady, Clock::duration *commit = nullptr, bool moved = false,
               std::vector<kvdsim::Call> *trace = nullptr)
    {
        ethcfg::ConfigRecord &record = moved ? *moved_record_ : *record_;
        XactInfo xact{};
        xact.kvd_handle = host.handle();
        xact.cfg_root = &record.root();
        xact.tunnel_info = &record.tunnels();
        xact.is_gateway_ap = record.is_gateway_ap();
        EthCmd cmd{ETH_DATA_TYPE_ETH_CFG, &xact};
        int status = 0;
        {
            const ethcfg::DispatchRun run(host.api(), host.handle());
            status = plugin_->call(&cmd);
            if (trace != nullptr)
                *trace = run.trace();
        }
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
        if (!steady && moved != moved_ && xact.changed == 0)
            throw std::runtime_error("a change reported nothing changed");
        moved_ = moved;
    }

    bool moved() const { return moved_; }

    // hostapd's file of the last port names the moved NAS identifier
    // exactly when the moved configuration was applied.
    bool last_port_follows() const
    {
        std::ifstream in(dir_ + "/state/hostapd-" + ports_.back() + ".conf");
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return !text.empty() && (text.find("bench-moved") != std::string::npos) == moved_;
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
    HostCase(int nports, Setup setup) : nports_(nports), setup_(setup) {}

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
        const std::string tag = (setup_ == Setup::lldp    ? "h"
                                 : setup_ == Setup::plain ? "s"
                                                          : "d") +
                                std::to_string(nports_);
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
        if (setup_ == Setup::dot1x) {
            std::ofstream(config_file) << dot1x_config_json(nports_, false) << "\n";
            const std::string moved_file = dir_ + "/moved.json";
            std::ofstream(moved_file) << dot1x_config_json(nports_, true) << "\n";
            moved_config_ = std::make_unique<ethcfg::ConfigFile>(ethcfg::load_config(moved_file));
            moved_record_ = ethcfg::ConfigRecord::build(*moved_config_);
        } else {
            std::ofstream(config_file) << config_json(nports_, setup_ == Setup::lldp) << "\n";
        }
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
        if (setup_ == Setup::dot1x)
            return;
        // One steady apply recorded, for its calls and writes.
        Figures &f = g_figures[nports_];
        std::vector<kvdsim::Call> trace;
        apply(host(), true, nullptr, false, &trace);
        f.calls = trace.size();
        f.writes = static_cast<std::size_t>(std::count_if(
            trace.begin(), trace.end(), [](const kvdsim::Call &c) { return kvdsim::is_write(c.fn); }));
    }

    static std::unique_ptr<HostCase> active_;

    int nports_;
    Setup setup_;
    bool moved_ = false; // the last apply was of the moved configuration
    std::vector<std::string> ports_;
    std::string lan_;
    std::string guest_;
    std::string dir_;
    std::string host_file_;
    std::unique_ptr<ethcfg::ConfigFile> config_;
    std::unique_ptr<ethcfg::ConfigRecord> record_;
    std::unique_ptr<ethcfg::ConfigFile> moved_config_;
    std::unique_ptr<ethcfg::ConfigRecord> moved_record_;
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
        HostCase &c = HostCase::get(nports, lldp ? Setup::lldp : Setup::plain);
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
        HostCase &c = HostCase::get(nports, lldp ? Setup::lldp : Setup::plain);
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
        HostCase &c = HostCase::get(kScratchPorts, Setup::plain);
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

// Memory of one process from /proc/PID/smaps_rollup, in kB.
struct Memory {
    long pss = 0;
    long private_kb = 0; // Private_Clean + Private_Dirty
};

Memory memory_of(const std::string &pid)
{
    Memory m;
    std::ifstream in("/proc/" + pid + "/smaps_rollup");
    // The first line names the range; then "Key:   N kB" a line.
    for (std::string line; std::getline(in, line);) {
        const long kb = std::atol(line.c_str() + std::min(line.size(), line.find(':') + 1));
        if (line.starts_with("Pss:"))
            m.pss = kb;
        else if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
            m.private_kb += kb;
    }
    return m;
}

// Resident pages of these processes, each counted once (by its frame in
// /proc/PID/pagemap), in kB: what they take together where no other
// process maps the same pages. PSS falls when another hostapd runs on the
// machine, this does not.
long alone_kb(const std::vector<std::string> &pids)
{
    const long page = sysconf(_SC_PAGESIZE);
    constexpr std::uint64_t kPresent = 1ULL << 63;
    constexpr std::uint64_t kFrame = (1ULL << 55) - 1;
    std::unordered_set<std::uint64_t> frames;
    for (const std::string &pid : pids) {
        const int fd = ::open(("/proc/" + pid + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::ifstream maps("/proc/" + pid + "/maps");
        for (std::string line; std::getline(maps, line);) {
            const unsigned long long start = std::strtoull(line.c_str(), nullptr, 16);
            const unsigned long long end = std::strtoull(line.c_str() + line.find('-') + 1, nullptr, 16);
            std::vector<std::uint64_t> entries((end - start) / static_cast<unsigned long long>(page));
            const ssize_t n = ::pread(
                fd, entries.data(), entries.size() * sizeof(std::uint64_t),
                static_cast<off_t>(start / static_cast<unsigned long long>(page) * sizeof(std::uint64_t)));
            for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(std::uint64_t)); ++i)
                if ((entries[static_cast<std::size_t>(i)] & kPresent) != 0 &&
                    (entries[static_cast<std::size_t>(i)] & kFrame) != 0)
                    frames.insert(entries[static_cast<std::size_t>(i)] & kFrame);
        }
        ::close(fd);
    }
    return static_cast<long>(frames.size()) * page / 1024;
}

// The 802.1X processes of this namespace, by name: their count and memory.
struct Dot1xProcess {
    std::vector<std::string> pids;
    Memory memory;
};
std::map<std::string, Dot1xProcess> dot1x_processes()
{
    std::map<std::string, Dot1xProcess> found = {
        {"hostapd", {}}, {"eth-portauth", {}}, {"portauth-guard", {}}};
    std::error_code ec;
    const fs::path own_net = fs::read_symlink("/proc/self/ns/net", ec);
    for (const fs::directory_entry &e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code gone;
        if (fs::read_symlink(e.path() / "ns/net", gone) != own_net || gone)
            continue;
        std::string comm;
        std::getline(std::ifstream(e.path() / "comm"), comm);
        const auto it = found.find(comm);
        if (it == found.end())
            continue;
        const Memory m = memory_of(pid);
        it->second.pids.push_back(pid);
        it->second.memory.pss += m.pss;
        it->second.memory.private_kb += m.private_kb;
    }
    return found;
}

// 802.1X at scale, per number of ports: each figure the fastest of the
// repetitions, per run (open, apply, commit, close).
struct Dot1xFigures {
    double scratch_us = 0;
    double steady_us = 0;
    double change_us = 0;
    std::map<std::string, Dot1xProcess> processes;
    long alone_kb = 0;
    long hostapd_alone_kb = 0; // hostapd's resident pages alone: what the helper and its guard add to
};
std::map<int, Dot1xFigures> g_dot1x;

enum class Dot1xRun { scratch, steady, change };

void BM_Dot1x(benchmark::State &state, Dot1xRun run)
{
    const int nports = static_cast<int>(state.range(0));
    try {
        HostCase &c = HostCase::get(nports, Setup::dot1x);
        c.close();
        Clock::duration timed{};
        for (auto _ : state) {
            if (run == Dot1xRun::scratch)
                c.reset_to_scratch();
            const bool moved = run == Dot1xRun::change ? !c.moved() : run == Dot1xRun::steady && c.moved();
            const auto t0 = Clock::now();
            {
                auto host = c.open(0);
                c.apply(*host, run == Dot1xRun::steady, nullptr, moved);
            }
            const auto took = Clock::now() - t0;
            timed += took;
            state.SetIterationTime(std::chrono::duration<double>(took).count());
            if (!c.last_port_follows())
                throw std::runtime_error("hostapd's file of the last port does not follow the configuration");
        }
        if (!c.configured())
            throw std::runtime_error("ports not in their bridge after the runs");
        Dot1xFigures &f = g_dot1x[nports];
        const double us = per_op(state, micros(timed));
        keep_fastest(run == Dot1xRun::scratch  ? f.scratch_us
                     : run == Dot1xRun::steady ? f.steady_us
                                               : f.change_us,
                     us);
        if (run != Dot1xRun::steady)
            return;
        // Settled: every port added, the helper and its guard running.
        f.processes = dot1x_processes();
        std::vector<std::string> pids;
        for (const auto &[name, p] : f.processes)
            pids.insert(pids.end(), p.pids.begin(), p.pids.end());
        f.alone_kb = alone_kb(pids);
        f.hostapd_alone_kb = alone_kb(f.processes["hostapd"].pids);
        state.counters["alone_kB"] = static_cast<double>(f.alone_kb);
        state.counters["hostapd_alone_kB"] = static_cast<double>(f.hostapd_alone_kb);
        long pss = 0;
        for (const auto &[name, p] : f.processes) {
            state.counters[name + "_pss_kB"] = static_cast<double>(p.memory.pss);
            pss += p.memory.pss;
        }
        state.counters["pss_kB"] = static_cast<double>(pss);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}

void register_dot1x_cases()
{
    const std::pair<const char *, Dot1xRun> runs[] = {{"scratch_apply", Dot1xRun::scratch},
                                                      {"steady_apply", Dot1xRun::steady},
                                                      {"one_port_change", Dot1xRun::change}};
    for (const int n : kDot1xPortCounts)
        for (const auto &[name, run] : runs)
            benchmark::RegisterBenchmark(
                ("dot1x/" + std::string(name) + "/ports:" + std::to_string(n)).c_str(),
                [run](benchmark::State &st) { BM_Dot1x(st, run); })
                ->Arg(n)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(run == Dot1xRun::scratch ? 1 : 4)
                ->Repetitions(3)
                ->ReportAggregatesOnly(true);
}

void print_dot1x_summary()
{
    if (g_dot1x.empty())
        return;
    std::printf(
        "\n802.1X at scale: every port an authenticator (role 2), one hostapd and one eth-portauth with its\n"
        "guard for all. Per run (open + apply + commit + close), the fastest of 3 repetitions; the change\n"
        "is one port's NAS identifier, beyond = change - steady. Memory in kB after the steady runs: PSS\n"
        "(smaps_rollup; it falls when other processes on the machine map the same libraries), the private\n"
        "pages, and alone: every resident page of the three counted once (their PSS if nothing else "
        "shared), and that against hostapd's own resident pages (what the helper and its guard add).\n"
        "Goals at 48 ports: from scratch < 1000 ms, one-port change < 100 ms, PSS of all < 4096 kB,\n"
        "all alone / hostapd alone < 1.15.\n");
    std::printf(
        "| ports | from scratch ms | steady ms | one-port change ms | beyond steady ms | processes "
        "| hostapd PSS | eth-portauth PSS | guard PSS | all PSS | all private | all alone | hostapd alone "
        "| all ÷ hostapd |\n");
    std::printf(
        "|------:|---------------:|----------:|-------------------:|-----------------:|----------:"
        "|------------:|-----------------:|----------:|--------:|------------:|----------:|--------------:"
        "|--------------:|\n");
    for (const auto &[n, f] : g_dot1x) {
        std::size_t count = 0;
        Memory all;
        for (const auto &[name, p] : f.processes) {
            count += p.pids.size();
            all.pss += p.memory.pss;
            all.private_kb += p.memory.private_kb;
        }
        auto pss = [&f](const char *name) {
            const auto it = f.processes.find(name);
            return it == f.processes.end() ? 0L : it->second.memory.pss;
        };
        const double ratio = f.hostapd_alone_kb > 0
                                 ? static_cast<double>(f.alone_kb) / static_cast<double>(f.hostapd_alone_kb)
                                 : 0;
        std::printf("| %5d | %14.1f | %9.1f | %18.1f | %16.1f | %9zu | %11ld | %16ld | %9ld | %7ld | %11ld | "
                    "%9ld | %13ld | %13.2f |\n",
                    n, f.scratch_us / 1000, f.steady_us / 1000, f.change_us / 1000,
                    (f.change_us - f.steady_us) / 1000, count, pss("hostapd"), pss("eth-portauth"),
                    pss("portauth-guard"), all.pss, all.private_kb, f.alone_kb, f.hostapd_alone_kb, ratio);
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
    register_dot1x_cases();
    benchmark::RunSpecifiedBenchmarks();
    HostCase::finish(); // stops the daemons before the summary
    print_summary();
    print_dot1x_summary();
    benchmark::Shutdown();
    return 0;
}
