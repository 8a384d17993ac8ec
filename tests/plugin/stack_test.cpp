// Stack use of an apply: it runs correctly on an agent thread with a
// 64 KiB stack, and its peak, all frames included, stays under 16 KiB.
// The stack is painted before the thread starts and its high-water mark
// read afterwards; a guard page below it turns an overflow into a crash.
#include <cstddef>
#include <cstdio>

#include <gtest/gtest.h>

#include "eth_harness.h"
#include "stack_probe.h"
#include "workload.h"

namespace {

// The agent's threads have 64 KiB. Sanitizer instrumentation pads every
// frame (about half again here) and unoptimised code has larger frames:
// those builds still run the apply on the 64 KiB thread, but the peak is
// held to the goal only in optimised, unsanitized builds, which the
// sanitized test build also runs (ctest: plain_heap_stack).
constexpr std::size_t kThreadStack = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr bool kCheckPeak = false;
#else
constexpr bool kCheckPeak = true;
#endif
constexpr std::size_t kPeakGoal = 16 * 1024;
constexpr int kPorts = 48;

struct Job {
    ethbench::Workload *w;
    kvdsim::Simulator *sim;
    int rc = -1;
    uint32_t changed = 0;
};

void run_apply(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    ethbench::DefaultLevelSink sink;
    job->rc = ethbench::apply_once(ethtest::plugin().entry(), *job->w, *job->sim, sink, &job->changed);
}

void report(const ethbench::StackUse &use)
{
    ::testing::Test::RecordProperty("apply_stack_bytes", static_cast<int>(use.work));
    ::testing::Test::RecordProperty("thread_stack_bytes", static_cast<int>(use.thread));
    std::printf("apply stack: %zu bytes; whole thread: %zu of %zu bytes\n", use.work, use.thread,
                use.capacity);
}

// The state the workload converges to, applied on the calling thread.
kvdsim::ApState configured(ethbench::Workload &w)
{
    kvdsim::Simulator sim(w.factory());
    sim.set_recording(false);
    ethbench::DefaultLevelSink sink;
    EXPECT_EQ(ethbench::apply_once(ethtest::plugin().entry(), w, sim, sink), 0);
    return sim.state();
}

TEST(Stack, FirstApplyRunsOnASmallThread)
{
    // Nothing applied yet in this process: the platform and agent calls
    // are bound on first use, on the small stack.
    ethbench::Workload w(kPorts);
    kvdsim::Simulator sim(w.factory());
    sim.set_recording(false);
    Job job{&w, &sim};
    const ethbench::StackUse use = ethbench::run_on_painted_stack(kThreadStack, run_apply, &job);
    ASSERT_TRUE(use.ran) << use.error;
    report(use);
    EXPECT_EQ(job.rc, 0);
    EXPECT_EQ(job.changed, 1u);
    EXPECT_TRUE(sim.state() == configured(w));
}

TEST(Stack, FullChangeRunsOnASmallThread)
{
    ethbench::Workload w(kPorts);
    const kvdsim::ApState steady = configured(w);
    kvdsim::Simulator sim(ethbench::differing(steady));
    sim.set_recording(false);
    Job job{&w, &sim};
    const ethbench::StackUse use = ethbench::run_on_painted_stack(kThreadStack, run_apply, &job);
    ASSERT_TRUE(use.ran) << use.error;
    report(use);
    EXPECT_EQ(job.rc, 0);
    EXPECT_EQ(job.changed, 1u);
    EXPECT_TRUE(sim.state() == steady) << "the apply on the small thread did not reach the configured state";
    // The painting itself is seen: something was written, below the frame
    // that called the apply.
    EXPECT_GT(use.work, 0u);
    EXPECT_LT(use.work, use.thread);
    if (kCheckPeak) {
        EXPECT_LT(use.work, kPeakGoal) << "peak stack of a full-change apply";
    }
}

} // namespace
