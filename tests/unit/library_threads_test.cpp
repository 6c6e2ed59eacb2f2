// The library's thread table: a bounded number of threads at once, the
// entries of ended threads taken back by later starts, and unload's wait
// for a thread that has left its work but not yet ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/platform/platform.h"
#include "base/util/state_reset.h"

namespace {

using Clock = std::chrono::steady_clock;

// A bound on what a test waits for a thread, so that a fault fails the test
// instead of hanging it; no outcome depends on how long anything takes.
constexpr auto kBound = std::chrono::seconds(20);

std::atomic<int> g_open{0};
std::atomic<int> g_entered{0};
std::atomic<int> g_returned{0};

void held_work(void*) {
    ++g_entered;
    while (g_open.load() == 0) std::this_thread::yield();
    ++g_returned;
}

void quick_work(void*) { ++g_returned; }

// Calls done until it answers true, within the bound.
template <typename Done>
bool wait_for(Done done) {
    const auto until = Clock::now() + kBound;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::yield();
    }
}

// Unload's wait, until no thread of the table is left.
bool all_ended() {
    qv::plat::end_threads();
    return qv::plat::threads_in_table() == 0;
}

class LibraryThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        qv::reset_all_state();
        g_open = 0;
        g_entered = 0;
        g_returned = 0;
    }
    void TearDown() override {
        g_open = 1;
        qv::plat::set_thread_end_hook(nullptr);
        wait_for(all_ended);
    }
};

// The table is full while its threads work; once they have ended, every
// entry can be had again, and many more threads than the table holds run
// one after another.
TEST_F(LibraryThreads, AFullTableRefusesAStartUntilItsThreadsHaveEnded) {
    int started = 0;
    while (qv::plat::thread_start(held_work, nullptr)) {
        ++started;
        ASSERT_LE(started, 1000) << "the table has a bound";
    }
    ASSERT_GE(started, 18) << "every job record, the resolver and the web update at once";
    EXPECT_EQ(qv::plat::threads_in_table(), started);
    ASSERT_TRUE(wait_for([&] { return g_entered.load() == started; }));

    g_open = 1;
    ASSERT_TRUE(wait_for([&] { return g_returned.load() == started; }));
    const int rounds = 3 * started;
    for (int i = 0; i < rounds; ++i)
        ASSERT_TRUE(wait_for([] { return qv::plat::thread_start(quick_work, nullptr); })) << "start " << i;
    ASSERT_TRUE(wait_for([&] { return g_returned.load() == started + rounds; }));
}

// A thread that is still working when unload comes (its starter gave up on
// it) does not hold the unload for ever; its entry is taken back once it
// has ended.
TEST_F(LibraryThreads, UnloadLeavesAThreadThatIsStillWorking) {
    ASSERT_TRUE(qv::plat::thread_start(held_work, nullptr));
    ASSERT_TRUE(wait_for([] { return g_entered.load() == 1; }));
    const auto start = Clock::now();
    qv::reset_all_state();
    EXPECT_LT(Clock::now() - start, kBound);
    EXPECT_EQ(qv::plat::threads_in_table(), 1);
    EXPECT_EQ(g_returned.load(), 0);

    g_open = 1;
    EXPECT_TRUE(wait_for(all_ended));
}

#ifndef _WIN32
// A thread whose work has returned still runs the library's code until it
// ends; unload returns only once it has.  (Windows unloads under the
// loader's lock, which an ending thread needs: there the wait ends with the
// work.)
std::atomic<int> g_in_end{0};
std::atomic<int> g_end_released{0};
void slow_end() {
    g_in_end = 1;
    while (g_end_released.load() == 0) std::this_thread::yield();
}

TEST_F(LibraryThreads, UnloadWaitsUntilAThreadPastItsWorkHasEnded) {
    g_in_end = 0;
    g_end_released = 0;
    qv::plat::set_thread_end_hook(slow_end);
    ASSERT_TRUE(qv::plat::thread_start(quick_work, nullptr));
    ASSERT_TRUE(wait_for([] { return g_in_end.load() == 1; }));

    std::atomic<bool> released_before_unload_returned{false};
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released_before_unload_returned = true;
        g_end_released = 1;
    });
    qv::reset_all_state();
    EXPECT_TRUE(released_before_unload_returned.load());
    EXPECT_EQ(qv::plat::threads_in_table(), 0);
    release.join();
}
#endif

}  // namespace
