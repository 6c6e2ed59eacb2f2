// base/background.cpp -- job records run on worker threads.
#include "base/background.h"

#include "base/platform/platform.h"
#include "base/util/state_reset.h"
#include "base/util/ticks.h"

namespace qv {

namespace {

struct Launch {
    BackgroundJob* job;
    JobMain main;
    void* arg;
};

// One launch record per job in flight would need an allocation; a job
// record runs one job at a time, so the launch is kept beside it in a
// small table instead.  Sixteen records can run at once.
constexpr int kMaxRunning = 16;
Launch g_launches[kMaxRunning];
std::atomic<int32_t> g_launch_used[kMaxRunning];
bool g_inline = false;
bool g_held = false;
Launch g_held_jobs[kMaxRunning];  // tests' held jobs, in the order started
int g_held_count = 0;
QV_STATE_KEPT("a running job's slot is freed by its worker, and how jobs run is the tests' switch", g_launches, g_launch_used,
              g_inline, g_held, g_held_jobs, g_held_count);

void run(void* p) {
    Launch& l = *static_cast<Launch*>(p);
    BackgroundJob* job = l.job;
    l.main(l.arg);
    g_launch_used[&l - g_launches].store(0, std::memory_order_release);
    job->state.store(kJobDone, std::memory_order_release);
}

}  // namespace

bool job_start(BackgroundJob& job, JobMain main, void* arg) {
    if (!main || !job_idle(job)) return false;
    if (g_held) {
        if (g_held_count >= kMaxRunning) return false;
        g_held_jobs[g_held_count++] = Launch{&job, main, arg};
        job.state.store(kJobRunning, std::memory_order_release);
        return true;
    }
    if (g_inline) {
        job.state.store(kJobRunning, std::memory_order_release);
        main(arg);
        job.state.store(kJobDone, std::memory_order_release);
        return true;
    }
    int slot = -1;
    for (int i = 0; i < kMaxRunning && slot < 0; ++i)
        if (g_launch_used[i].load(std::memory_order_acquire) == 0) slot = i;
    if (slot < 0) return false;
    g_launch_used[slot].store(1, std::memory_order_release);
    g_launches[slot] = Launch{&job, main, arg};
    job.state.store(kJobRunning, std::memory_order_release);
    if (!plat::thread_start(run, &g_launches[slot])) {
        job.state.store(kJobIdle, std::memory_order_release);
        g_launch_used[slot].store(0, std::memory_order_release);
        return false;
    }
    return true;
}

void job_clear(BackgroundJob& job) {
    if (job_done(job)) job.state.store(kJobIdle, std::memory_order_release);
}

bool job_wait(BackgroundJob& job, uint32_t limit_ms) {
    if (plat::process_exiting() || g_held) return !job_running(job);
    const uint32_t start = plat::system_ticks();
    while (job_running(job) && tick_elapsed(plat::system_ticks(), start) < static_cast<int32_t>(limit_ms))
        plat::sleep_ms(1);
    return !job_running(job);
}

void set_jobs_inline(bool inline_jobs) { g_inline = inline_jobs; }

void set_jobs_held(bool held) {
    g_held = held;
    // No job stays held for ever: those still held finish now.
    if (!held) run_held_jobs();
}

int run_held_jobs() {
    Launch jobs[kMaxRunning];
    const int n = g_held_count;
    for (int i = 0; i < n; ++i) jobs[i] = g_held_jobs[i];
    g_held_count = 0;
    for (int i = 0; i < n; ++i) {
        jobs[i].main(jobs[i].arg);
        jobs[i].job->state.store(kJobDone, std::memory_order_release);
    }
    return n;
}

}  // namespace qv
