// pacing_test.cpp -- frame pacing and the alternation of queue and periodic
// passes, through `cb` and `ca` of the test build of the library, whose
// clock the test sets.
#include "client_fixture.h"

namespace qvtest {
namespace {

using qvhost::result_text;
using SetTicks = void(QV_CDECL*)(uint32_t);

class Pacing : public ClientTest {
  protected:
    SetTicks set_ticks = nullptr;

    void SetUp() override {
        load(QV_TEST_PROBE_LIBRARY);
        set_ticks = reinterpret_cast<SetTicks>(qvhost::client_symbol(client, "qv_probe_set_ticks"));
        ASSERT_NE(set_ticks, nullptr);
        set_ticks(1000);
        ca();  // the first pass: start-up, queue and periodic work
    }

    // Fills the queue with events that leave no trace when handled.
    void fill_queue() {
        for (int i = 0; i < 256; ++i) ASSERT_EQ(cb(QV_EVENT_DISCARD_A), 0);
        ASSERT_TRUE(queue_full());
    }
    bool queue_full() {
        if (cb(QV_EVENT_DISCARD_A) != 0) return true;
        ca(-1);  // take the probe event out again
        return false;
    }
    // Runs `ca` at the given tick; true when that call emptied the queue.
    bool queue_pass_at(uint32_t tick) {
        set_ticks(tick);
        ca();
        return !queue_full();
    }
};

TEST_F(Pacing, PassesAreSpacedBySleepAndAlternate) {
    fill_queue();
    EXPECT_FALSE(queue_pass_at(1030));  // inside the 60 ms interval: no pass
    EXPECT_FALSE(queue_pass_at(1059));
    EXPECT_TRUE(queue_pass_at(1060));   // queue pass
    fill_queue();
    EXPECT_FALSE(queue_pass_at(1120));  // periodic pass
    EXPECT_FALSE(queue_pass_at(1170));  // interval again
    EXPECT_TRUE(queue_pass_at(1180));   // queue pass
}

TEST_F(Pacing, ConsoleLineIsHandledAtOnce) {
    set_ticks(1010);
    command("typed_line");
    host.console.clear();
    ca();  // well inside the interval, yet the line is handled
    EXPECT_TRUE(console_has("Unknown Command/Setting: typed_line"));
}

TEST_F(Pacing, SmallStepBackOfTheClockCountsAsNoTime) {
    fill_queue();
    EXPECT_FALSE(queue_pass_at(1000 - 3000));  // 3000 ms back: no time has passed
    EXPECT_TRUE(queue_pass_at(1000 - 10000));  // 10000 ms back: a very long time
}

}  // namespace
}  // namespace qvtest
