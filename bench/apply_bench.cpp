// One apply of a configuration with all 256 profiles in use, through the
// plug-in's entry as the agent calls it, against a simulated access point
// of 1 to 48 ports; both with nothing to change (steady) and with every
// setting different (full). Beside each apply, its floor: the platform
// calls it made, replayed straight against the simulator with no plug-in
// logic in between, in the same iterations. The simulator records nothing
// in either, and the log goes to a sink at the agent's default level.
//
// Per apply: time, platform calls, writes, log lines offered, calls per
// port, the replay's time and apply / replay, and the peak stack of the
// apply; a summary table at the end.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stack_probe.h"
#include "workload.h"

namespace {

using Clock = std::chrono::steady_clock;
using ethbench::DefaultLevelSink;
using ethbench::Workload;

constexpr int kPortCounts[] = {1, 4, 8, 24, 48};
constexpr std::size_t kProbeStack = 1u << 20;

enum class Mode { Steady, Full };

const char *mode_name(Mode m) { return m == Mode::Steady ? "steady" : "full"; }

// "full/ports:48"
std::string case_name(int nports, Mode m)
{
    return std::string(mode_name(m)) + "/ports:" + std::to_string(nports);
}

EthCmdProcFn g_entry = nullptr;

// One case, prepared once and shared by its apply and replay benchmarks.
struct Prepared {
    std::unique_ptr<Workload> w;
    kvdsim::ApState start;  // the platform before each apply
    kvdsim::ApState steady; // and after it
    std::vector<kvdsim::Call> trace;
    std::size_t writes = 0;
    ethbench::StackUse stack;
    std::string error;
};

std::size_t count_writes(const std::vector<kvdsim::Call> &trace)
{
    std::size_t n = 0;
    for (const kvdsim::Call &c : trace)
        n += kvdsim::is_write(c.fn) ? 1 : 0;
    return n;
}

struct ProbeRun {
    Prepared *p;
    int rc = -1;
};

void probe_apply(void *arg)
{
    auto *run = static_cast<ProbeRun *>(arg);
    kvdsim::Simulator sim(run->p->start);
    sim.set_recording(false);
    DefaultLevelSink sink;
    run->rc = ethbench::apply_once(g_entry, *run->p->w, sim, sink);
}

// The first apply of the process: 48 ports from the factory state, with
// every platform and agent function bound on first use, on the probe's
// stack. Its peak includes the dynamic linker's frames.
std::size_t g_first_apply_stack = 0;

void probe_first_apply(void *arg)
{
    auto *rc = static_cast<int *>(arg);
    Workload w(48);
    kvdsim::Simulator sim(w.factory());
    sim.set_recording(false);
    DefaultLevelSink sink;
    *rc = ethbench::apply_once(g_entry, w, sim, sink);
}

// Applies the workload until it converges, records the measured apply, and
// checks that it is what the case claims to be.
void prepare(Prepared &p, int nports, Mode mode)
{
    p.w = std::make_unique<Workload>(nports);
    kvdsim::Simulator sim(p.w->factory());
    DefaultLevelSink sink;

    if (const int rc = ethbench::apply_once(g_entry, *p.w, sim, sink); rc != 0) {
        p.error = "the first apply failed with " + std::to_string(rc);
        return;
    }
    sim.clear_trace();
    if (const int rc = ethbench::apply_once(g_entry, *p.w, sim, sink); rc != 0) {
        p.error = "the second apply failed with " + std::to_string(rc);
        return;
    }
    for (const kvdsim::Call &c : sim.trace())
        if (kvdsim::is_write(c.fn)) {
            p.error = "an apply with nothing to change still writes: " + kvdsim::format_call(c);
            return;
        }
    p.steady = sim.state();

    if (mode == Mode::Steady) {
        p.start = p.steady;
        p.trace = sim.trace();
    } else {
        p.start = ethbench::differing(p.steady);
        sim.state() = p.start;
        sim.clear_trace();
        uint32_t changed = 0;
        if (const int rc = ethbench::apply_once(g_entry, *p.w, sim, sink, &changed); rc != 0 || !changed) {
            p.error = "the full-change apply failed with " + std::to_string(rc);
            return;
        }
        if (!(sim.state() == p.steady)) {
            p.error = "the full-change apply did not reach the configured state";
            return;
        }
        p.trace = sim.trace();
        if (std::string why = ethbench::missing_writes(p.trace, nports); !why.empty()) {
            p.error = "not a full change: " + why;
            return;
        }
    }
    if (!sink.kept().empty()) {
        p.error = "the workload logs a warning or error: " + sink.kept().front();
        return;
    }
    p.writes = count_writes(p.trace);

    // The floor must do the same platform work: same results, same end state.
    kvdsim::Simulator floor(p.start);
    for (const kvdsim::Call &c : p.trace) {
        try {
            if (floor.replay(c) != c.ret) {
                p.error = "replaying " + kvdsim::format_call(c) + " gave another result";
                return;
            }
        } catch (const std::exception &e) {
            p.error = e.what();
            return;
        }
    }
    if (!(floor.state() == p.steady)) {
        p.error = "the replay did not reach the configured state";
        return;
    }

    ProbeRun run{&p};
    p.stack = ethbench::run_on_painted_stack(kProbeStack, probe_apply, &run);
    if (!p.stack.ran || run.rc != 0)
        p.error =
            "the apply on a painted stack failed: " + (p.stack.ran ? std::to_string(run.rc) : p.stack.error);
}

Prepared &prepared(int nports, Mode mode)
{
    static std::map<std::pair<int, Mode>, Prepared> cases;
    auto [it, fresh] = cases.try_emplace({nports, mode});
    if (fresh)
        prepare(it->second, nports, mode);
    return it->second;
}

// The timed work, out of line so that a profiler can single it out
// (valgrind --tool=callgrind --toggle-collect='*timed_apply*').
__attribute__((noinline)) int timed_apply(EthCmd *cmd) { return g_entry(cmd); }

__attribute__((noinline)) void timed_replay(kvdsim::Simulator &sim, const std::vector<kvdsim::Call> &trace)
{
    for (const kvdsim::Call &c : trace)
        sim.replay(c);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One case: each iteration replays the recorded calls and then applies,
// both from the case's starting state, each timed on its own. The time of
// the benchmark is the apply's; the replay's and the ratio of the two sums
// are counters. Alternating the two keeps a load that drifts during the
// run from landing on one side only.
void bm_case(benchmark::State &state, int nports, Mode mode)
{
    Prepared &p = prepared(nports, mode);
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    kvdsim::Simulator apply_sim(p.start);
    apply_sim.set_recording(false);
    kvdsim::Simulator replay_sim(p.start);
    replay_sim.set_recording(false);
    DefaultLevelSink sink;
    XactInfo xact;
    EthCmd cmd = p.w->command(apply_sim, xact);
    agent::ScopedSink scoped(sink);
    const uint32_t expect_changed = mode == Mode::Full ? 1 : 0;

    double apply_s = 0;
    double replay_s = 0;
    const std::size_t apply_calls_before = apply_sim.call_count();
    const std::size_t replay_calls_before = replay_sim.call_count();
    for (auto _ : state) {
        if (mode == Mode::Full) {
            replay_sim.state() = p.start;
            apply_sim.state() = p.start;
        }
        Clock::time_point t0;
        Clock::time_point t1;
        {
            // Bound for the calls that take no handle, as for the apply.
            kvdsim::ThreadBinding bind(replay_sim);
            t0 = Clock::now();
            timed_replay(replay_sim, p.trace);
            t1 = Clock::now();
        }
        replay_s += seconds(t1 - t0);

        kvdsim::ThreadBinding bind(apply_sim);
        xact.changed = 0;
        t0 = Clock::now();
        const int rc = timed_apply(&cmd);
        t1 = Clock::now();
        if (rc != 0 || xact.changed != expect_changed) {
            state.SkipWithError("the apply did not do what it did when prepared");
            break;
        }
        apply_s += seconds(t1 - t0);
        state.SetIterationTime(seconds(t1 - t0));
    }

    const auto iters = static_cast<std::size_t>(state.iterations());
    if (iters == 0)
        return;
    if (!sink.kept().empty())
        state.SkipWithError(("the apply logged: " + sink.kept().front()).c_str());
    const std::size_t calls = apply_sim.call_count() - apply_calls_before;
    if (calls != p.trace.size() * iters || replay_sim.call_count() - replay_calls_before != calls)
        state.SkipWithError("the timed runs made other platform calls than the recorded apply");

    const double n = static_cast<double>(iters);
    state.counters["replay_us"] = replay_s * 1e6 / n;
    state.counters["apply/replay"] = replay_s > 0 ? apply_s / replay_s : 0.0;
    state.counters["calls"] = static_cast<double>(calls) / n;
    state.counters["calls/port"] = static_cast<double>(calls) / n / nports;
    state.counters["writes"] = static_cast<double>(p.writes);
    state.counters["log_lines"] = static_cast<double>(sink.offered()) / n;
    state.counters["stack"] = static_cast<double>(p.stack.work);
}

// The console output, and a summary table at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_name == "median"))
                rows_[r.run_name.function_name + "|" + r.aggregate_name] =
                    Row{r.GetAdjustedRealTime(), r.counters};
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Medians when the runs were repeated, the single runs otherwise.
        bool have_median = false;
        for (const auto &[key, row] : rows_)
            have_median = have_median || key.ends_with("|median");
        const std::string want = have_median ? "|median" : "|";

        std::ostream &os = GetOutputStream();
        os << "\nPer apply" << (have_median ? " (medians)" : "")
           << "; calls and log lines counted in the timed runs, writes in the recorded apply:\n\n"
           << "| ports | platform | apply us | replay us | apply/replay | calls | calls/port | writes | log "
              "lines "
              "| peak stack |\n"
           << "|------:|----------|---------:|----------:|-------------:|------:|-----------:|-------:|------"
              "----:"
              "|-----------:|\n";
        for (const int n : kPortCounts)
            for (const Mode m : {Mode::Steady, Mode::Full}) {
                const auto it = rows_.find(case_name(n, m) + want);
                if (it == rows_.end())
                    continue;
                const Row &r = it->second;
                char line[256];
                std::snprintf(
                    line, sizeof line,
                    "| %5d | %-8s | %8.1f | %9.1f | %12.2f | %5.0f | %10.1f | %6.0f | %9.0f | %8.0f B |\n", n,
                    mode_name(m), r.apply_us, value(r, "replay_us"), value(r, "apply/replay"),
                    value(r, "calls"), value(r, "calls/port"), value(r, "writes"), value(r, "log_lines"),
                    value(r, "stack"));
                os << line;
            }
        os << "\nPeak stack: after the process's first apply. That one (48 ports from the factory state) "
              "also binds every platform and agent function on first use: "
           << g_first_apply_stack << " B.\n"
           << std::flush;
    }

private:
    struct Row {
        double apply_us = 0;
        benchmark::UserCounters counters;
    };

    static double value(const Row &r, const char *name)
    {
        const auto it = r.counters.find(name);
        return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
    }

    std::map<std::string, Row> rows_;
};

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

} // namespace

int main(int argc, char **argv)
{
    // Defaults; the same flags on the command line come later and win.
    std::vector<char *> args{argv[0]};
    static char reps[] = "--benchmark_repetitions=7";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char min_time[] = "--benchmark_min_time=0.2";
    args.insert(args.end(), {reps, aggregates, min_time});
    args.insert(args.end(), argv + 1, argv + argc);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;

    std::string error;
    const std::unique_ptr<agent::Plugin> plugin = agent::Plugin::open(agent::default_plugin_path(), &error);
    if (!plugin) {
        std::fprintf(stderr, "cannot load the plug-in: %s\n", error.c_str());
        return 1;
    }
    g_entry = plugin->entry();

    int first_rc = -1;
    const ethbench::StackUse first =
        ethbench::run_on_painted_stack(kProbeStack, probe_first_apply, &first_rc);
    if (!first.ran || first_rc != 0) {
        std::fprintf(stderr, "the first apply failed: %s\n",
                     first.ran ? std::to_string(first_rc).c_str() : first.error.c_str());
        return 1;
    }
    g_first_apply_stack = first.work;
    benchmark::AddCustomContext("cpu_model", cpu_model());
    benchmark::AddCustomContext("plugin", plugin->path());

    for (const int ports : kPortCounts)
        for (const Mode m : {Mode::Steady, Mode::Full})
            benchmark::RegisterBenchmark(case_name(ports, m).c_str(), bm_case, ports, m)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);

    // Colour codes only on a terminal, never into a file or pipe. The
    // library's --benchmark_color does not reach a reporter made here.
    SummaryReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                        : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
