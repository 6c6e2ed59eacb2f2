// event_queue_test.cpp -- the event queue: what `cb` queues and refuses, the
// copies it keeps, retries of events that cannot be handled yet, the newest-
// first pop of `ca` with a negative budget, the tick difference rule and the
// release of queued texts at unload.
#include <cstring>
#include <string>
#include <vector>

#include "base/client_state.h"
#include "top/frame_pass.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using qvhost::result_text;

class EventQueueTest : public UnitClient {
  protected:
    // After start() the next pass handles the queue and the one after it
    // runs the periodic work; this runs both, so the parity is the same
    // afterwards.
    void queue_pass() {
        g_now += 60;
        ca();
        g_now += 60;
        ca();
    }
    const qv::EventQueue& queue() const { return qv::event_queue(); }
    // Test packets carry the outer type 'Z', which no handler owns: an
    // enabled client takes them as handled and drops them.
    int32_t packet(const std::string& bytes, int32_t retries) {
        std::string copy = bytes;
        return call(QV_EVENT_PACKET, static_cast<int32_t>(copy.size()), copy.data(), retries);
    }
};

// ---- cb event codes -----------------------------------------------------------

TEST_F(EventQueueTest, VersionAndReservedCodesAnswerWithoutStartingOrQueueing) {
    game_settings("1");
    struct Case {
        int32_t code;
        int32_t expected;
    };
    const Case cases[] = {{17, kClientVersion}, {19, 90000}, {20, 90000}, {21, 90000}, {22, 0}, {50, 0}, {200, 0}};
    for (const Case& c : cases) {
        char text[] = "unused";
        EXPECT_EQ(call(c.code, 5, text, 3), c.expected) << c.code;
    }
    EXPECT_EQ(queue().count, 0);
    EXPECT_EQ(qv::client_state().initialised, 0);
    EXPECT_TRUE(host.console.empty());
    EXPECT_EQ(host.ctx.client_stub_zero, nullptr);
    EXPECT_FALSE(fs::exists(client_dir / "scrnshot"));
}

TEST_F(EventQueueTest, NegativeCodeStartsTheClientIsQueuedAndDroppedAfterItsRetries) {
    game_settings("1");
    EXPECT_EQ(call(-7, 0, nullptr, 2), 0);
    EXPECT_EQ(qv::client_state().initialised, 1);
    EXPECT_TRUE(console_has(version_line()));
    ASSERT_EQ(queue().count, 1);
    EXPECT_EQ(queue().events[0].type, -7);

    ca();  // the first pass handles the queue: nobody takes code -7
    const int32_t expected_retries[] = {1, 0};
    for (int32_t retries : expected_retries) {
        ASSERT_EQ(queue().count, 1);
        EXPECT_EQ(queue().events[0].type, -7);
        EXPECT_EQ(queue().events[0].retries, retries);
        queue_pass();
    }
    EXPECT_EQ(queue().count, 0);
}

TEST_F(EventQueueTest, The257thEventIsRefused) {
    start();
    for (int i = 0; i < qv::kQueueSize; ++i) ASSERT_EQ(call(QV_EVENT_DISCARD_A), 0) << i;
    char line[] = "qv_lost";
    EXPECT_STREQ(result_text(call(QV_EVENT_COMMAND, 7, line)), "QV ERROR: Event Overflow");
    EXPECT_STREQ(result_text(call(QV_EVENT_PACKET, 7, line)), "QV ERROR: Event Overflow");
    EXPECT_EQ(queue().count, qv::kQueueSize);
    for (int i = 0; i < qv::kQueueSize; ++i) EXPECT_EQ(queue().events[i].type, QV_EVENT_DISCARD_A);

    // Once the queue has drained there is room again.
    queue_pass();
    EXPECT_EQ(queue().count, 0);
    EXPECT_EQ(call(QV_EVENT_DISCARD_A), 0);
}

TEST_F(EventQueueTest, EnqueueKeepsAnOwnTerminatedCopy) {
    struct Case {
        const char* name;
        const char* text;
        int32_t length;
        int32_t expected_length;
        const char* expected_text;  // nullptr: no text at all
    };
    const Case cases[] = {
        {"whole", "abc", 3, 3, "abc"},
        {"prefix", "abcdef", 3, 3, "abc"},
        {"zero length", "abc", 0, 0, ""},
        {"negative length", "abc", -4, 0, ""},
        {"no text", nullptr, 12, 0, nullptr},
    };
    for (const Case& c : cases) {
        qv::event_queue_reset();
        std::string source = c.text ? c.text : "";
        ASSERT_EQ(qv::enqueue_event(QV_EVENT_COMMAND, c.length, c.text ? source.data() : nullptr, 2), 0) << c.name;
        ASSERT_EQ(queue().count, 1) << c.name;
        const qv::EventRecord& e = queue().events[0];
        EXPECT_EQ(e.type, QV_EVENT_COMMAND) << c.name;
        EXPECT_EQ(e.retries, 2) << c.name;
        EXPECT_EQ(e.length, c.expected_length) << c.name;
        if (!c.expected_text) {
            EXPECT_EQ(e.text, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(e.text, nullptr) << c.name;
        EXPECT_NE(e.text, source.data()) << c.name;
        EXPECT_STREQ(e.text, c.expected_text) << c.name;
    }
}

TEST_F(EventQueueTest, PacketBytesAreCopiedWithEmbeddedZeros) {
    const char bytes[] = {'Q', 'V', '_', 'Z', 0, 1, 0, 2};
    ASSERT_EQ(qv::enqueue_event(QV_EVENT_PACKET, 8, bytes, 0), 0);
    const qv::EventRecord& e = queue().events[0];
    ASSERT_EQ(e.length, 8);
    EXPECT_EQ(std::memcmp(e.text, bytes, 8), 0);
    EXPECT_EQ(e.text[8], '\0');
}

// ---- retries ------------------------------------------------------------------------

TEST_F(EventQueueTest, PacketWhileDisabledIsPutBackThreeTimesThenDropped) {
    game_settings("0");
    ASSERT_EQ(packet("QV_Zabcd", 3), 0);
    // Calls 60 ms apart: queue passes are the 1st, 2nd, 4th and 6th; the
    // others run (no) periodic work and leave the packet alone.
    struct Step {
        int32_t count;
        int32_t retries;
    };
    const Step after_call[] = {{1, 2}, {1, 1}, {1, 1}, {1, 0}, {1, 0}, {0, 0}};
    for (size_t i = 0; i < std::size(after_call); ++i) {
        ca();
        g_now += 60;
        ASSERT_EQ(queue().count, after_call[i].count) << "call " << i + 1;
        if (after_call[i].count) {
            EXPECT_EQ(queue().events[0].retries, after_call[i].retries) << "call " << i + 1;
        }
    }
    EXPECT_EQ(qv::frame_state().bytes_received, 0u);
    EXPECT_FALSE(qv::client_enabled());
}

TEST_F(EventQueueTest, PacketWaitingWhileDisabledIsHandledOnceEnabled) {
    game_settings("0");
    ASSERT_EQ(packet("QV_Zabcd", 3), 0);
    ca();
    ASSERT_EQ(queue().count, 1);
    EXPECT_EQ(call(QV_CALL_ENABLE), 0);
    for (int i = 0; i < 3 && queue().count; ++i) {
        g_now += 60;
        ca();
    }
    EXPECT_EQ(queue().count, 0);
    EXPECT_EQ(qv::frame_state().bytes_received, 8u);  // handled, not dropped
    EXPECT_EQ(qv::frame_state().traffic_seen, 1);
}

TEST_F(EventQueueTest, PutBackEventsKeepTheirOrderAndBytesAndWaitForTheNextPass) {
    game_settings("0");
    const std::string packets[] = {"QV_Zone", "QV_Ztwo", "QV_Zthree"};
    for (const std::string& p : packets) ASSERT_EQ(packet(p, 2), 0);
    ca();  // each one fails once in this pass and goes to the back
    ASSERT_EQ(queue().count, 3);
    for (int i = 0; i < 3; ++i) {
        const qv::EventRecord& e = queue().events[i];
        EXPECT_EQ(e.retries, 1) << i;
        ASSERT_EQ(e.length, static_cast<int32_t>(packets[i].size())) << i;
        EXPECT_EQ(std::string(e.text, static_cast<size_t>(e.length)), packets[i]) << i;
    }
    // A later arrival queues behind them.
    ASSERT_EQ(call(QV_EVENT_DISCARD_A), 0);
    ASSERT_EQ(queue().count, 4);
    EXPECT_EQ(queue().events[3].type, QV_EVENT_DISCARD_A);
}

TEST_F(EventQueueTest, OnlyUnhandledTypesArePutBack) {
    struct Case {
        int32_t type;
        bool put_back;
    };
    const Case cases[] = {{QV_EVENT_DISCARD_A, false}, {QV_EVENT_DISCARD_B, false}, {QV_EVENT_COMMAND, false},
                          {12, true},  {0, true}, {-1, true}};
    for (const Case& c : cases) {
        qv::unload_client();
        g_now = 1000;
        start();
        char text[] = "qv_text";
        ASSERT_EQ(call(c.type, 7, text, 3), 0) << c.type;
        queue_pass();
        ASSERT_EQ(queue().count, c.put_back ? 1 : 0) << c.type;
        if (c.put_back) {
            EXPECT_EQ(queue().events[0].type, c.type);
            EXPECT_EQ(queue().events[0].retries, 2);
            EXPECT_STREQ(queue().events[0].text, "qv_text");
        }
    }
}

// ---- pop with a negative budget ---------------------------------------------------

TEST_F(EventQueueTest, NegativeBudgetTakesTheNewestEventFirst) {
    start();
    for (const char* line : {"qv_first", "qv_second", "qv_third"}) ASSERT_EQ(queue_command(line), 0);
    host.console.clear();
    std::vector<size_t> counts;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ca(-1), 0);
        counts.push_back(static_cast<size_t>(queue().count));
    }
    EXPECT_EQ(counts, (std::vector<size_t>{2, 1, 0}));
    ASSERT_EQ(host.console.size(), 3u);
    EXPECT_NE(host.console[0].find("qv_third"), std::string::npos);
    EXPECT_NE(host.console[1].find("qv_second"), std::string::npos);
    EXPECT_NE(host.console[2].find("qv_first"), std::string::npos);
    EXPECT_EQ(ca(-1), 0);  // empty queue
}

TEST_F(EventQueueTest, PopRunsNoStartUpAndNoPassPacing) {
    game_settings("1");
    char line[] = "qv_popped";
    ASSERT_EQ(qv::enqueue_event(QV_EVENT_COMMAND, 9, line, 0), 0);
    EXPECT_EQ(ca(-1), 0);
    EXPECT_EQ(queue().count, 0);
    EXPECT_EQ(qv::client_state().initialised, 0);
    EXPECT_FALSE(console_has(version_line()));
    EXPECT_EQ(qv::frame_state().last_pass, 0u);
}

TEST_F(EventQueueTest, PopPutsAnUnhandledEventBackAsTheNewest) {
    game_settings("0");
    char bytes[] = "QV_Zabcd";
    ASSERT_EQ(qv::enqueue_event(QV_EVENT_DISCARD_A, 0, nullptr, 0), 0);
    ASSERT_EQ(qv::enqueue_event(QV_EVENT_PACKET, 8, bytes, 1), 0);
    ca(-1);  // disabled: not handled, back on top with retries 0
    ASSERT_EQ(queue().count, 2);
    EXPECT_EQ(queue().events[1].type, QV_EVENT_PACKET);
    EXPECT_EQ(queue().events[1].retries, 0);
    EXPECT_EQ(std::memcmp(queue().events[1].text, bytes, 8), 0);
    ca(-1);  // retries used up: dropped
    ASSERT_EQ(queue().count, 1);
    EXPECT_EQ(queue().events[0].type, QV_EVENT_DISCARD_A);
}

// ---- tick difference ------------------------------------------------------------

TEST(TickElapsed, BackwardStepsBelow5000CountAsNoTime) {
    struct Case {
        uint32_t now, then;
        int32_t expected;
    };
    const Case cases[] = {
        {1000, 1000, 0},
        {1060, 1000, 60},
        {10000, 13000, 0},                       // 3000 back
        {10000, 14999, 0},                       // 4999 back
        {10000, 15000, 0x7FFFFFFF - 5000 + 1},   // 5000 back: 2^31 - 5000
        {20000, 30000, 0x7FFFFFFF - 10000 + 1},  // 10000 back: 2^31 - 10000
        {5, 0xFFFFFFF0u, 21},                    // across the wrap of the counter
        {0x7FFFFFFFu, 0, 0x7FFFFFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(qv::tick_elapsed(c.now, c.then), c.expected) << c.now << " " << c.then;
}

// ---- unload ------------------------------------------------------------------------

TEST_F(EventQueueTest, UnloadReleasesQueuedTexts) {
    start();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(queue_command("qv_pending " + std::to_string(i)), 0);
    ASSERT_EQ(packet("QV_Zzz", 2), 0);
    ASSERT_EQ(queue().count, 6);
    qv::unload_client();
    EXPECT_EQ(queue().count, 0);
    for (int i = 0; i < qv::kQueueSize; ++i) ASSERT_EQ(queue().events[i].text, nullptr) << i;
    EXPECT_EQ(qv::client_state().initialised, 0);
}

}  // namespace
}  // namespace qvtest
