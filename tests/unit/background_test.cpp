// Background jobs: one job per record at a time, its outcome read after
// "done", and the record idle again only once the outcome is taken.
#include <gtest/gtest.h>

#include <atomic>

#include "base/background.h"

namespace {

struct Gate {
    std::atomic<int> open{0};
    std::atomic<int> outcome{0};
};

void wait_at_gate(void* p) {
    Gate& g = *static_cast<Gate*>(p);
    while (g.open.load() == 0) {
    }
    g.outcome = 42;
}

TEST(BackgroundJob, RunsOffTheCallersThreadAndIsReadAfterDone) {
    qv::BackgroundJob job{};
    Gate gate;
    ASSERT_TRUE(qv::job_start(job, wait_at_gate, &gate));
    EXPECT_TRUE(qv::job_running(job));
    // Still running: the record takes no second job.
    EXPECT_FALSE(qv::job_start(job, wait_at_gate, &gate));
    gate.open.store(1);
    ASSERT_TRUE(qv::job_wait(job, 10000));
    ASSERT_TRUE(qv::job_done(job));
    EXPECT_EQ(gate.outcome, 42);
    // Done but not taken: still no second job.
    EXPECT_FALSE(qv::job_start(job, wait_at_gate, &gate));
    qv::job_clear(job);
    EXPECT_TRUE(qv::job_idle(job));
}

TEST(BackgroundJob, InlineJobsAreDoneWhenStartReturns) {
    qv::set_jobs_inline(true);
    qv::BackgroundJob job{};
    Gate gate;
    gate.open.store(1);
    EXPECT_TRUE(qv::job_start(job, wait_at_gate, &gate));
    EXPECT_TRUE(qv::job_done(job));
    EXPECT_EQ(gate.outcome, 42);
    qv::job_clear(job);
    qv::set_jobs_inline(false);
    EXPECT_TRUE(qv::job_idle(job));
}

TEST(BackgroundJob, ManyRecordsRunAtOnce) {
    constexpr int kJobs = 8;
    qv::BackgroundJob jobs[kJobs]{};
    Gate gate;
    for (auto& j : jobs) ASSERT_TRUE(qv::job_start(j, wait_at_gate, &gate));
    gate.open.store(1);
    for (auto& j : jobs) {
        ASSERT_TRUE(qv::job_wait(j, 10000));
        EXPECT_TRUE(qv::job_done(j));
        qv::job_clear(j);
    }
}

}  // namespace
