// frame_pass_test.cpp -- `ca` with a budget of 0 or more: pass spacing by
// qv_Sleep, the alternation of queue and periodic passes, the timer reset of
// console lines, the time budget, the exception guard, the housekeeping that
// runs before every pass, and the periodic pass counter.
#include <stdexcept>
#include <string>
#include <vector>

#include "features/commands/settings.h"
#include "base/client_state.h"
#include "top/frame_pass.h"
#include "base/game_vars.h"
#include "top/periodic.h"
#include "base/record_lists.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using qvhost::result_text;

// A clock that moves on by 5 ms every time the client reads it.
uint32_t advancing_ticks() {
    g_now += 5;
    return g_now;
}

// Print callbacks that misbehave on purpose; they record into the current
// host like the kit's own callback.
std::string g_throw_on;
void QV_CDECL throwing_print(const char* text, int32_t one) {
    if (text && g_throw_on == text) throw std::runtime_error("host console failed");
    qvhost::qvhost_print(text, one);
}
void QV_CDECL enabling_print(const char* text, int32_t one) {
    qv::set_client_enabled(true);
    qvhost::qvhost_print(text, one);
}

class FramePass : public UnitClient {
  protected:
    uint32_t periodic_passes() const { return qv::periodic_state().pass_counter; }
    int32_t queued() const { return qv::event_queue().count; }
    std::vector<std::string> lines_with(const std::string& part) const {
        std::vector<std::string> out;
        for (const auto& l : host.console)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
};

// ---- spacing and alternation ----------------------------------------------------------

TEST_F(FramePass, PassesComeEverySleepIntervalAndAlternate) {
    start();  // the first pass, at 1000
    struct Seen {
        uint32_t tick;
        bool queue;
        bool periodic;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (g_now = 1010; g_now <= 1300; g_now += 10) {
        if (queued() == 0) {
            ASSERT_EQ(call(QV_EVENT_DISCARD_A), 0);
        }
        const uint32_t before = periodic_passes();
        ASSERT_EQ(ca(), 0);
        const bool queue_ran = queued() == 0;
        const bool periodic_ran = periodic_passes() != before;
        if (queue_ran || periodic_ran) seen.push_back({g_now, queue_ran, periodic_ran});
    }
    const std::vector<Seen> expected = {
        {1060, true, false}, {1120, false, true}, {1180, true, false}, {1240, false, true}, {1300, true, false}};
    EXPECT_EQ(seen, expected);
}

TEST_F(FramePass, SleepSettingSetsTheInterval) {
    start();
    qv::settings_mut().sleep_ms = 200;
    ASSERT_EQ(call(QV_EVENT_DISCARD_A), 0);
    const uint32_t ticks[] = {1060, 1199};
    for (uint32_t t : ticks) {
        g_now = t;
        ca();
        EXPECT_EQ(queued(), 1) << t;
    }
    g_now = 1200;
    ca();
    EXPECT_EQ(queued(), 0);
}

TEST_F(FramePass, FirstPassAfterLoadDoesBoth) {
    game_settings("1");
    ASSERT_EQ(call(QV_EVENT_DISCARD_A), 0);  // starts the client
    ASSERT_EQ(qv::client_state().initialised, 1);
    const uint32_t before = periodic_passes();
    ASSERT_EQ(queued(), 1);
    ca();
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(periodic_passes(), before + 1);
}

TEST_F(FramePass, ConsoleLineMakesTheNextCallAPassThatDoesBoth) {
    start();
    g_now = 1010;  // well inside the interval
    ASSERT_EQ(queue_command("qv_typed"), 0);
    const uint32_t before = periodic_passes();
    host.console.clear();
    ca();
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(lines_with("qv_typed").size(), 1u);
    EXPECT_EQ(periodic_passes(), before + 1);

    // The interval counts from that pass; the parity goes on as before, so
    // the next pass is a periodic one and the queue waits for the one after.
    ASSERT_EQ(call(QV_EVENT_DISCARD_A), 0);
    struct Step {
        uint32_t tick;
        uint32_t periodic;
        int32_t queued;
    };
    const Step steps[] = {{1020, 0, 1}, {1069, 0, 1}, {1070, 1, 1}, {1129, 1, 1}, {1130, 1, 0}};
    for (const Step& s : steps) {
        g_now = s.tick;
        ca();
        EXPECT_EQ(periodic_passes(), before + 1 + s.periodic) << s.tick;
        EXPECT_EQ(queued(), s.queued) << s.tick;
    }
}

TEST_F(FramePass, ClockSteppingBack) {
    struct Case {
        const char* name;
        uint32_t back;
        bool pass;
    };
    const Case cases[] = {{"3000 ms back counts as no time", 3000, false},
                          {"10000 ms back counts as a long time", 10000, true}};
    for (const Case& c : cases) {
        qv::unload_client();
        g_now = 20000;
        start();
        ASSERT_EQ(call(QV_EVENT_DISCARD_A), 0);
        g_now = 20000 - c.back;
        ca();
        EXPECT_EQ(queued() == 0, c.pass) << c.name;
    }
}

// ---- budget --------------------------------------------------------------------

TEST_F(FramePass, BudgetLimitsTheQueueRun) {
    struct Case {
        int32_t budget;
        int32_t handled;  // the clock moves 5 ms before each event
    };
    const Case cases[] = {{0, 10}, {1, 0}, {5, 0}, {6, 1}, {10, 1}, {11, 2}, {26, 5}, {1000, 10}};
    for (const Case& c : cases) {
        qv::plat::set_tick_source(test_ticks);
        qv::unload_client();
        g_now = 1000;
        start();
        for (int i = 0; i < 10; ++i) ASSERT_EQ(call(QV_EVENT_DISCARD_A), 0);
        g_now = 1060;  // the next pass handles the queue
        qv::plat::set_tick_source(advancing_ticks);
        EXPECT_EQ(ca(c.budget), 0);
        EXPECT_EQ(10 - queued(), c.handled) << "budget " << c.budget;
    }
}

TEST_F(FramePass, EventsArrivingDuringTheRunWaitForTheNextPass) {
    game_settings("0");
    for (int i = 0; i < 3; ++i) {
        char bytes[] = "QV_Z";
        ASSERT_EQ(call(QV_EVENT_PACKET, 4, bytes, 5), 0);
    }
    ca();  // each packet fails once and is appended; the copies are not tried again now
    ASSERT_EQ(queued(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qv::event_queue().events[i].retries, 4) << i;
}

TEST_F(FramePass, QueueRunStopsAfterTheFifthSentPacket) {
    start();
    for (int i = 0; i < 7; ++i) ASSERT_EQ(queue_command("qv_Kick " + std::to_string(i)), 0);
    host.packets.clear();
    ca();
    EXPECT_EQ(host.packets.size(), 5u);
    EXPECT_EQ(queued(), 2);
    g_now += 60;  // a periodic pass
    ca();
    g_now += 60;  // the next queue pass sends the rest
    ca();
    EXPECT_EQ(host.packets.size(), 7u);
    EXPECT_EQ(queued(), 0);
}

TEST_F(FramePass, BecomingEnabledStopsTheQueueRun) {
    game_settings("0");
    for (const char* line : {"qv_one", "qv_two", "qv_three"}) ASSERT_EQ(queue_command(line), 0);
    host.ctx.print = enabling_print;  // the first line printed enables the client
    ca();
    EXPECT_TRUE(qv::client_enabled());
    EXPECT_EQ(queued(), 2);
    EXPECT_EQ(host.console.size(), 1u);
}

// ---- exception guard -------------------------------------------------------------

TEST_F(FramePass, ExceptionEndsThePassAndIsReported) {
    struct Case {
        int32_t ignore;
        bool notice;
    };
    const Case cases[] = {{0, true}, {1, false}, {2, false}};
    for (const Case& c : cases) {
        qv::unload_client();
        host.console.clear();
        g_now = 1000;
        start();
        qv::settings_mut().ignore_exceptions = c.ignore;
        host.ctx.print = throwing_print;
        g_throw_on = "Unknown Command/Setting: qv_Boom";
        ASSERT_EQ(queue_command("qv_Boom"), 0);
        ASSERT_EQ(queue_command("qv_After"), 0);
        host.console.clear();
        EXPECT_EQ(ca(), 0);
        EXPECT_EQ(lines_with("O/S Exception Notice").size(), c.notice ? 1u : 0u) << c.ignore;

        // The client goes on: the raising event is gone, the next one and
        // new ones are handled by later passes.
        ASSERT_EQ(queue_command("qv_Later"), 0);
        for (int i = 0; i < 4; ++i) {
            g_now += 60;
            ca();
        }
        EXPECT_EQ(queued(), 0) << c.ignore;
        EXPECT_EQ(lines_with("qv_After").size(), 1u) << c.ignore;
        EXPECT_EQ(lines_with("qv_Later").size(), 1u) << c.ignore;
        EXPECT_EQ(lines_with("O/S Exception Notice").size(), c.notice ? 1u : 0u) << c.ignore;
        host.ctx.print = qvhost::qvhost_print;
    }
}

TEST_F(FramePass, ExceptionInThePopPathDropsOnlyThatEvent) {
    start();
    host.ctx.print = throwing_print;
    g_throw_on = "Unknown Command/Setting: qv_Boom";
    ASSERT_EQ(queue_command("qv_Before"), 0);
    ASSERT_EQ(queue_command("qv_Boom"), 0);
    host.console.clear();
    EXPECT_EQ(ca(-1), 0);
    EXPECT_EQ(lines_with("O/S Exception Notice").size(), 1u);
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(ca(-1), 0);
    EXPECT_EQ(lines_with("qv_Before").size(), 1u);
    host.ctx.print = qvhost::qvhost_print;
}

// ---- housekeeping ---------------------------------------------------------------------

TEST_F(FramePass, GameVersionIsShownOnce) {
    qvhost::add_cvar(host, "version", "2.5a build 7");
    start(false);
    for (int i = 0; i < 4; ++i) {
        g_now += 60;
        ca();
    }
    EXPECT_EQ(lines_with("Game Version [").size(), 1u);
    EXPECT_TRUE(console_has("Game Version [2.5a build 7]"));
    EXPECT_STREQ(qv::game_version_text(), "2.5a build 7");
}

TEST_F(FramePass, GameVersionFallsBackWhenTheHostHasNone) {
    start(false);  // the host knows no "version" and leaves the name in the buffer
    const auto lines = lines_with("Game Version [");
    ASSERT_EQ(lines.size(), 1u);
    const std::string shown = lines[0].substr(14, lines[0].size() - 15);
    EXPECT_FALSE(shown.empty());
    EXPECT_NE(shown, "version");
    EXPECT_EQ(lines[0].back(), ']');
}

TEST_F(FramePass, ServerChangesStartNewPeriods) {
    start();
    EXPECT_FALSE(qv::is_connected());
    struct Step {
        const char* address;
        bool new_period;
        bool connected;
    };
    const Step steps[] = {
        {"192.168.1.5:27960", true, true},
        {"192.168.1.5:27960", false, true},
        {"10.0.0.9:27961", true, true},
        {"OFFLINE", true, false},   // the no-connection text in any case
        {"offline", true, false},   // still a different text
        {"offline", false, false},
    };
    for (const Step& s : steps) {
        uint8_t rule[152] = {};
        ASSERT_TRUE(qv::list_append(qv::record_lists().cvar_checks, rule));
        host.server_address = s.address;
        host.console.clear();
        ca();  // housekeeping runs on every call, also inside the interval
        EXPECT_EQ(host.console.size(), s.new_period ? 1u : 0u) << s.address;
        EXPECT_EQ(qv::is_connected(), s.connected) << s.address;
        EXPECT_STREQ(qv::current_server_address(), s.address);
        if (s.new_period) {
            EXPECT_EQ(qv::record_lists().cvar_checks.count, 0) << s.address;
            if (s.connected) {
                EXPECT_NE(host.console[0].find(s.address), std::string::npos) << host.console[0];
            }
        } else {
            EXPECT_GT(qv::record_lists().cvar_checks.count, 0) << s.address;
        }
    }
}

TEST_F(FramePass, GuidIsDerivedOnceThePeriodicWorkRanMoreThanThreeTimes) {
    client_dir = home / "identqv";
    fs::create_directories(client_dir);
    qvhost::init_host(host, "", client_style(home).c_str(), client_style(client_dir).c_str());
    std::string identity(40, '\0');
    for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<char>(i * 7 + 1);
    write_file(home / "ident", identity);
    // The lower-case SeededMd5 (seed 0x51A7C0DE) of bytes 10 to 27, worked
    // out with a separate MD5.
    const std::string expected = "3b8d1a6ada576662f9fa585b9459efd3";

    start();
    bool derived = false;
    for (int i = 0; i < 12; ++i) {
        const uint32_t counter_before = periodic_passes();
        g_now += 60;
        ca();
        derived = derived || counter_before > 3;
        EXPECT_EQ(std::string(qv::guid_text()), derived ? expected : std::string()) << "call " << i;
        // Later changes of the file are not picked up by the frame pass.
        if (derived) write_file(home / "ident", std::string(40, 'x'));
    }
    EXPECT_TRUE(derived);
}

TEST_F(FramePass, HousekeepingWaitsForStartUp) {
    game_settings("0");
    qvhost::add_cvar(host, "version", "1.0");
    ca();
    g_now += 60;
    ca();
    EXPECT_TRUE(host.console.empty());
    EXPECT_STREQ(qv::game_version_text(), "");
    for (const auto& q : host.queries) EXPECT_NE(q.code, QV_QUERY_SERVER_ADDRESS);
}

TEST_F(FramePass, NullContextAfterStartUpRunsNothing) {
    start();
    ASSERT_EQ(call(QV_EVENT_DISCARD_A), 0);
    g_now = 1060;
    EXPECT_STREQ(result_text(::ca(nullptr, 0)), "QV ERROR: Client Failed to Initialize");
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(::ca(nullptr, -1), 0);
    EXPECT_EQ(queued(), 1);
}

// ---- periodic pass --------------------------------------------------------------------

TEST_F(FramePass, PeriodicPassCountsOnlyWhileEnabled) {
    EXPECT_EQ(qv::RunPeriodicWork(&host.ctx), 0);
    EXPECT_EQ(periodic_passes(), 0u);
    qv::set_client_enabled(true);
    EXPECT_EQ(qv::RunPeriodicWork(&host.ctx), 1);
    EXPECT_EQ(qv::RunPeriodicWork(&host.ctx), 1);
    EXPECT_EQ(periodic_passes(), 2u);
    qv::set_client_enabled(false);
    EXPECT_EQ(qv::RunPeriodicWork(&host.ctx), 0);
    EXPECT_EQ(periodic_passes(), 2u);
}

TEST_F(FramePass, DisabledClientRunsNoPeriodicWork) {
    game_settings("0");
    for (int i = 0; i < 4; ++i) {
        ca();
        g_now += 60;
    }
    EXPECT_EQ(periodic_passes(), 0u);
}

}  // namespace
}  // namespace qvtest
