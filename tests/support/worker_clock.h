// worker_clock.h -- the workers' clock under a test's control: time stands
// still until the test moves it, and a worker's pause ends only when the
// clock has reached its end.  A test therefore decides exactly how much time
// a worker sees, and counts what the worker did in that time.
//
// The clock lives as long as the process (a detached worker may still be
// inside it when a test ends); a test takes it with use(), and release()
// lets every pause end at once, so that unload stops the workers in real
// time.  Real time appears only as the guard of the waits below, which fail
// the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <iterator>
#include <set>

#include "base/platform/platform.h"

namespace qvtest {

class WorkerClock {
  public:
    static WorkerClock& get() {
        static WorkerClock* clock = new WorkerClock;  // never destroyed: see above
        return *clock;
    }

    // Installs the clock, standing at start.
    void use(uint32_t start = 0) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            now_ = start;
            reads_ = 0;
            released_ = false;
        }
        static const qv::plat::WorkerClock seam{[] { return get().read(); }, [](uint32_t ms) { get().pause(ms); }};
        qv::plat::set_worker_clock(&seam);
    }
    // Every pause ends now and later ones do not wait; the clock stays
    // installed for workers that still read it.
    void release() {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        changed_.notify_all();
    }

    uint32_t now() {
        std::lock_guard<std::mutex> hold(lock_);
        return static_cast<uint32_t>(now_);
    }
    // How often workers have read the clock.
    uint64_t reads() {
        std::lock_guard<std::mutex> hold(lock_);
        return reads_;
    }
    // Workers in a pause that has not fallen due.
    int asleep() {
        std::lock_guard<std::mutex> hold(lock_);
        return asleep_locked();
    }

    // Moves the clock by ms at once: every pause that falls due ends.
    void advance(uint32_t ms) {
        std::lock_guard<std::mutex> hold(lock_);
        now_ += ms;
        changed_.notify_all();
    }

    // Moves the clock by ms one due pause at a time: before each step, and
    // at the end, it waits until settled() says every worker has done what
    // its time allowed (typically: each is asleep again, or has ended).  So
    // a worker that pauses 1000 ms in a loop runs its loop exactly as often
    // as ms allows.  False when the workers did not settle within the guard.
    bool run_for(uint32_t ms, const std::function<bool()>& settled) {
        std::unique_lock<std::mutex> hold(lock_);
        const uint64_t end = now_ + ms;
        for (;;) {
            if (!wait_locked(hold, settled)) return false;
            const auto due = wakes_.upper_bound(now_);
            if (due == wakes_.end() || *due > end) break;
            now_ = *due;
            changed_.notify_all();
        }
        now_ = end;
        changed_.notify_all();
        return wait_locked(hold, settled);
    }

    // Waits until done() holds; false when it does not within the guard.
    bool wait_until(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> hold(lock_);
        return wait_locked(hold, done);
    }

  private:
    static constexpr std::chrono::seconds kGuard{20};

    uint32_t read() {
        std::lock_guard<std::mutex> hold(lock_);
        ++reads_;
        changed_.notify_all();
        return static_cast<uint32_t>(now_);
    }
    void pause(uint32_t ms) {
        std::unique_lock<std::mutex> hold(lock_);
        if (released_) return;
        const uint64_t wake = now_ + ms;
        const auto entry = wakes_.insert(wake);
        changed_.notify_all();
        changed_.wait(hold, [&] { return released_ || now_ >= wake; });
        wakes_.erase(entry);
        changed_.notify_all();
    }
    int asleep_locked() const {
        return static_cast<int>(std::distance(wakes_.upper_bound(now_), wakes_.end()));
    }
    // The condition may depend on more than the clock (a worker's flags),
    // so it is looked at again every millisecond as well as on every change.
    bool wait_locked(std::unique_lock<std::mutex>& hold, const std::function<bool()>& done) {
        const auto guard = std::chrono::steady_clock::now() + kGuard;
        for (;;) {
            hold.unlock();
            const bool ok = done();
            hold.lock();
            if (ok) return true;
            if (std::chrono::steady_clock::now() > guard) return false;
            changed_.wait_for(hold, std::chrono::milliseconds(1));
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t now_ = 0;
    uint64_t reads_ = 0;
    std::multiset<uint64_t> wakes_;  // the ends of the pauses in progress
    bool released_ = false;
};

}  // namespace qvtest
