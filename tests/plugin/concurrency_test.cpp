// Applies running side by side: several threads, each with its own
// simulated access point, its own log sink and its own configuration, all
// calling the one loaded plug-in at the same time. Every result must equal
// the same apply run alone. Built with ThreadSanitizer (`make tsan`) this
// also shows that the plug-in, the agent and the platform stand-in share
// nothing unguarded between threads.
#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "config_gen.h"
#include "eth_harness.h"
#include "scenarios.h"

namespace {

using ethtest::ApplyResult;
using ethtest::Scenario;

constexpr int kThreads = 8;
constexpr int kRounds = 6;
constexpr int kGenerated = 11;
constexpr std::uint64_t kSeed = 7001;

// Everything an apply leaves behind.
struct Outcome {
    int status = 0;
    uint32_t changed = 0;
    uint32_t restart_flags = 0;
    std::vector<agent::LogLine> log;
    std::vector<kvdsim::Call> calls;
    kvdsim::ApState state;
    bool operator==(const Outcome &) const = default;
};

// The applies of the test: the situations that reach every step and a few
// generated configurations. Each call builds its own copies.
std::vector<Scenario> jobs()
{
    std::vector<Scenario> out = ethtest::reach_all_scenarios();
    ethtest::ConfigGenerator gen(kSeed);
    for (int i = 0; i < kGenerated; ++i)
        out.push_back(gen.next("generated " + std::to_string(i)));
    return out;
}

Outcome run(const Scenario &s)
{
    kvdsim::Simulator sim(s.start);
    // Apply::run binds the simulator to this thread and captures this
    // thread's log lines for the length of the call.
    const ApplyResult r = s.apply(sim);
    return Outcome{r.status, r.changed, r.restart_flags, r.log, r.calls, sim.state()};
}

std::string first_difference(const Outcome &alone, const Outcome &together)
{
    if (alone.status != together.status)
        return "status " + std::to_string(together.status) + " instead of " + std::to_string(alone.status);
    if (alone.changed != together.changed)
        return "changed " + std::to_string(together.changed);
    if (alone.restart_flags != together.restart_flags)
        return "restart flags " + std::to_string(together.restart_flags);
    for (std::size_t i = 0; i < std::max(alone.log.size(), together.log.size()); ++i) {
        const std::string a = i < alone.log.size() ? alone.log[i].text : "<none>";
        const std::string b = i < together.log.size() ? together.log[i].text : "<none>";
        if (a != b ||
            (i < alone.log.size() && i < together.log.size() && alone.log[i].level != together.log[i].level))
            return "log line " + std::to_string(i) + ": " + b + " instead of " + a;
    }
    for (std::size_t i = 0; i < std::max(alone.calls.size(), together.calls.size()); ++i) {
        const std::string a = i < alone.calls.size() ? kvdsim::format_call(alone.calls[i]) : "<none>";
        const std::string b = i < together.calls.size() ? kvdsim::format_call(together.calls[i]) : "<none>";
        if (a != b)
            return "call " + std::to_string(i) + ": " + b + " instead of " + a;
    }
    if (!(alone.state == together.state))
        return "the final platform state";
    return {};
}

TEST(ConcurrencyTest, SimultaneousAppliesEqualTheSameAppliesAlone)
{
    ethtest::plugin(); // loaded once, before any thread starts

    std::vector<Outcome> alone;
    for (const Scenario &s : jobs())
        alone.push_back(run(s));
    const std::size_t njobs = alone.size();
    ASSERT_GT(njobs, static_cast<std::size_t>(kThreads));

    // results[t][round * njobs + j]: thread t's apply of job j in a round.
    std::vector<std::vector<Outcome>> results(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::vector<Scenario> mine = jobs();
            std::vector<Outcome> &out = results[static_cast<std::size_t>(t)];
            out.resize(kRounds * njobs);
            for (int round = 0; round < kRounds; ++round) {
                start.arrive_and_wait();
                // Each thread starts at a different job, so different
                // configurations run side by side.
                for (std::size_t n = 0; n < njobs; ++n) {
                    const std::size_t j = (n + static_cast<std::size_t>(t) * 2) % njobs;
                    out[static_cast<std::size_t>(round) * njobs + j] = run(mine[j]);
                }
            }
        });
    }
    for (std::thread &th : threads)
        th.join();

    const std::vector<Scenario> names = jobs();
    for (int t = 0; t < kThreads; ++t)
        for (int round = 0; round < kRounds; ++round)
            for (std::size_t j = 0; j < njobs; ++j) {
                const Outcome &together =
                    results[static_cast<std::size_t>(t)][static_cast<std::size_t>(round) * njobs + j];
                EXPECT_TRUE(together == alone[j]) << names[j].name << " on thread " << t << ", round "
                                                  << round << ": " << first_difference(alone[j], together);
            }
}

} // namespace
