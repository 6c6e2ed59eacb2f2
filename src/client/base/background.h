// base/background.h -- work that runs off the host's thread: a job record
// that one worker thread at a time owns while it runs.
//
// The host's thread fills the job's inputs, starts it, and in a later pass
// sees it done and reads its outcome; it never waits for a running job
// except at unload (bounded, in real time).  The record's state is the only
// shared word: the worker stores "done" after it has written its outcome
// (release), the host's thread reads the outcome after it has seen "done"
// (acquire).  No lock is taken on either side.
//
// Tests may make every job run at once on the caller's thread, so that a
// job's outcome is there on the next pass as it would be on a quiet
// machine, with no thread to wait for.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

enum : int32_t { kJobIdle = 0, kJobRunning = 1, kJobDone = 2 };

// Trivially destructible: the unload hook may reach it during static
// destruction.
struct BackgroundJob {
    std::atomic<int32_t> state;
};

using JobMain = void (*)(void* arg);

// Starts main(arg) on a thread of its own.  False when the record is not
// idle (a job runs or its outcome has not been taken) or no thread could be
// started; the record then stays as it was.
bool job_start(BackgroundJob& job, JobMain main, void* arg);

inline bool job_idle(const BackgroundJob& job) { return job.state.load(std::memory_order_acquire) == kJobIdle; }
inline bool job_running(const BackgroundJob& job) {
    return job.state.load(std::memory_order_acquire) == kJobRunning;
}
// The job has finished; its outcome may be read until job_clear.
inline bool job_done(const BackgroundJob& job) { return job.state.load(std::memory_order_acquire) == kJobDone; }
// The outcome is taken: the record is idle again.
void job_clear(BackgroundJob& job);

// Waits up to limit_ms of real time for a running job to finish (at once
// when the process is exiting: its other threads are gone).  True when no
// job runs any more.
bool job_wait(BackgroundJob& job, uint32_t limit_ms);

// Tests: jobs run at once on the starting thread (true) or on a thread of
// their own (false, the default).
void set_jobs_inline(bool inline_jobs);

// Tests: while held, a started job stays running, on no thread, until
// run_held_jobs runs it on the caller's thread: a test decides when a job
// finishes, and sees what the client does meanwhile.  job_wait does not
// wait for a held job; those still held when the hold ends run then.
// run_held_jobs answers how many jobs it ran (the
// held ones only, not those they start).
void set_jobs_held(bool held);
int run_held_jobs();

}  // namespace qv
