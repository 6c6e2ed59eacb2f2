// screenshot_jobs_test.cpp -- screenshot jobs: the job start with its delay,
// the five slots and the slot step, the request test, the options with their
// defaults, limits, random choices and area budget, the capture retries and
// the warm-up capture of start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "features/commands/settings.h"
#include "top/periodic.h"
#include "fake_screen.h"
#include "features/screenshots/capture.h"
#include "features/screenshots/compose.h"
#include "features/screenshots/fonts.h"
#include "features/screenshots/jobs.h"
#include "top/dispatcher.h"
#include "unit_client.h"
#include "base/util/memory.h"
#include "base/util/random.h"

namespace qvtest {
namespace {

class ScreenshotJobs : public UnitClient {
  protected:
    FakeScreen screen;

    void SetUp() override {
        UnitClient::SetUp();
        // A 1024 x 768 game window over the whole surface: every size the
        // tests ask for fits, so the capture keeps it as requested.
        screen.set_surface(1024, 768, 32);
        screen.fill_coordinates();
        screen.normal = qv::plat::ScreenRect{0, 0, 1024, 768};
        install_fake_screen(&screen);
    }
    void TearDown() override {
        qv::mem_fail_after(0);
        qv::screenshots_reset();  // a capture still converting lets the fake screen go
        install_fake_screen(nullptr);
        UnitClient::TearDown();
    }

    void start_job(const std::string& text) {
        std::string copy = text;
        qv::StartScreenshotJob(&host.ctx, static_cast<int32_t>(copy.size()), copy.data());
    }
    void server_message(const std::string& message) {
        std::string copy = message;
        qv::DispatchServerMessage(&host.ctx, static_cast<int32_t>(copy.size()), copy.data());
    }
    // One periodic pass, later than the previous one by ms.
    void pass(uint32_t ms = 100) {
        g_now += ms;
        qv::RunPeriodicWork(&host.ctx);
    }
    qv::TaskSlot& slot(int i) { return qv::screenshot_slot(i); }
    // The passes after a capture that convert its rows and compose its
    // picture, a bounded share each; the job leaves the capture stage with
    // the last of them.
    void compose_passes(int i) {
        for (int p = 0; p < 1000 && slot(i).stage == qv::kStageCapture &&
                        (slot(i).capture.active || slot(i).compose.active);
             ++p)
            pass();
    }
    // The passes after a capture that read the screen which convert its
    // rows, a bounded share each; the attempt ends with the last of them.
    void convert_passes(int i) {
        for (int p = 0; p < 1000 && slot(i).stage == qv::kStageCapture && slot(i).capture.active; ++p) pass(1);
    }
    // Start-up, and the passes that convert and compose its warm-up
    // capture, after which slot 0 is free again.
    void start(bool clear_console = true) {
        UnitClient::start(clear_console);
        for (int p = 0; p < 1000 && slot(0).stage == qv::kStageCapture; ++p) pass(1);
    }
    std::string line(int k) { return qv::screenshot_state().caption[k - 1]; }
    int busy_slots() {
        int n = 0;
        for (int i = 0; i < qv::kTaskSlots; ++i) n += slot(i).stage != qv::kStageFree;
        return n;
    }
};

// ---- options --------------------------------------------------------------------

struct OptionCase {
    const char* name;
    const char* request;
    qv::CaptureOptions expected;
};

class RequestOptions : public ::testing::TestWithParam<OptionCase> {};

// Each option is taken only when one more argument follows it.
TEST_P(RequestOptions, AreReadWithDefaultsAndLimits) {
    const OptionCase& c = GetParam();
    std::string request = c.request;
    qv::random_seed(1);
    const qv::CaptureOptions o = qv::read_request_options(request.data());
    EXPECT_EQ(o.width, c.expected.width);
    EXPECT_EQ(o.height, c.expected.height);
    EXPECT_EQ(o.x, c.expected.x);
    EXPECT_EQ(o.y, c.expected.y);
    EXPECT_EQ(o.sample_step, c.expected.sample_step);
    EXPECT_EQ(o.requested_width, c.expected.requested_width);
    EXPECT_EQ(o.requested_height, c.expected.requested_height);
    EXPECT_EQ(request, c.request) << "the request text is read, not changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestOptions,
    ::testing::Values(OptionCase{"NumberOnly", "17", {640, 480, 50, 50, 1, 640, 480}},
                      OptionCase{"WidthWithoutFollower", "17 800", {640, 480, 50, 50, 1, 640, 480}},
                      OptionCase{"WidthTaken", "17 800 600", {800, 480, 50, 50, 1, 800, 480}},
                      OptionCase{"AllFive", "17 800 600 0 0 2 x", {800, 600, 0, 0, 2, 800, 600}},
                      OptionCase{"SixArgumentsLeaveTheStep", "17 800 600 0 100 2", {800, 600, 0, 100, 1, 800, 600}},
                      OptionCase{"PositionsAtTheLimits", "17 800 600 100 0 1 x", {800, 600, 100, 0, 1, 800, 600}},
                      OptionCase{"SizesBelowTen", "17 5 0 20 30 1 x", {10, 10, 20, 30, 1, 10, 10}},
                      OptionCase{"SignedPositions", "17 800 600 +20 -0 1 x", {800, 600, 20, 0, 1, 800, 600}},
                      OptionCase{"SizesSkipMinusSigns", "17 -800 -6-00 1 2 1 x", {800, 600, 1, 2, 1, 800, 600}},
                      OptionCase{"StepZero", "17 800 600 1 2 0 x", {800, 600, 1, 2, 1, 800, 600}},
                      OptionCase{"StepNine", "17 800 600 1 2 9 x", {800, 600, 1, 2, 4, 800, 600}},
                      OptionCase{"StepFour", "17 800 600 1 2 4 x", {800, 600, 1, 2, 4, 800, 600}},
                      OptionCase{"QuotedPositionsSkipBlanks", "17 800 600 \" 30\" \"\t40\" 1 x",
                                 {800, 600, 30, 40, 1, 800, 600}},
                      OptionCase{"NumbersEndAtOtherCharacters", "17 800px 600;1 7% 8q 2z x",
                                 {800, 600, 7, 8, 2, 800, 600}}),
    [](const auto& info) { return std::string(info.param.name); });

// Out-of-range positions and the sample step 3 are drawn at random.
TEST(ScreenshotRandomChoices, CoverTheirRangesOnly) {
    const struct {
        const char* request;
        bool position;  // else the sample step
    } cases[] = {{"17 800 600 -5 150 1 x", true}, {"17 800 600 101 -1 1 x", true}, {"17 800 600 5 5 3 x", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::set<int32_t> xs, ys, steps;
        for (uint32_t seed = 1; seed <= 200; ++seed) {
            qv::random_seed(seed);
            std::string request = c.request;
            const qv::CaptureOptions o = qv::read_request_options(request.data());
            xs.insert(o.x);
            ys.insert(o.y);
            steps.insert(o.sample_step);
        }
        if (c.position) {
            for (const std::set<int32_t>* s : {&xs, &ys}) {
                EXPECT_GE(*s->begin(), 0);
                EXPECT_LE(*s->rbegin(), 100);
                EXPECT_GT(s->size(), 20u);
            }
            EXPECT_EQ(steps, std::set<int32_t>{1});
        } else {
            EXPECT_EQ(steps, (std::set<int32_t>{1, 2, 4}));
            EXPECT_EQ(xs, std::set<int32_t>{5});
        }
    }
}

TEST(ScreenshotAreaBudget, ShrinksBySixteenthsUntilTheKeptPixelsFit) {
    const struct {
        int32_t width, height, step;
        int32_t budget_width, budget_height;
        int32_t rounded_width, rounded_height;
    } cases[] = {
        {640, 480, 1, 311, 232, 308, 232},    // the server defaults
        {2000, 2000, 1, 283, 283, 280, 280},
        {2000, 2000, 2, 544, 544, 544, 544},  // four screen pixels per kept pixel
        {286, 286, 1, 286, 286, 284, 284},    // 81796 pixels fit as they are
        {287, 287, 1, 269, 269, 268, 268},    // 82369 do not
        {288, 285, 1, 270, 267, 268, 264},    // 82080: just over
        {800, 600, 4, 800, 600, 800, 600},
        {10, 10, 1, 10, 10, 8, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "/" + std::to_string(c.step));
        int32_t w = c.width, h = c.height;
        qv::apply_area_budget(w, h, c.step);
        EXPECT_EQ(w, c.budget_width);
        EXPECT_EQ(h, c.budget_height);
        EXPECT_EQ(qv::round_down_to_4(w), c.rounded_width);
        EXPECT_EQ(qv::round_down_to_4(h), c.rounded_height);
    }
}

// ---- job start ----------------------------------------------------------------------

TEST_F(ScreenshotJobs, JobStartReadsTheDelayAndTheRequestText) {
    start();
    const std::string long_request(300, '7');
    const struct {
        const char* name;
        std::string text;
        int32_t length;  // -1: the text's own length
        bool starts;
        int32_t delay_below;  // 1: the delay is 0
        std::string request;
    } cases[] = {
        {"no delay", "0 17 800", -1, true, 1, "17 800"},
        {"three seconds", "3 17 800", -1, true, 3000, "17 800"},
        {"minus signs skipped", "-2 17", -1, true, 2000, "17"},
        {"no number", "x 17", -1, true, 1, "17"},
        {"delay alone", "0", -1, true, 1, ""},
        {"player form", "0", 1, true, 1, ""},
        {"request cut to 255", "0 " + long_request, -1, true, 1, long_request.substr(0, 255)},
        {"blanks kept for the capture stage", "0 \t17 800  ", -1, true, 1, "17 800  "},
        {"empty", "", -1, false, 0, ""},
        {"leading space", " 0 17", -1, false, 0, ""},
        {"no length", "0 17", 0, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_now += 1000;
        std::string copy = c.text;
        const int32_t length = c.length < 0 ? static_cast<int32_t>(copy.size()) : c.length;
        qv::StartScreenshotJob(&host.ctx, length, copy.data());
        EXPECT_EQ(slot(0).stage, c.starts ? qv::kStageCapture : qv::kStageFree);
        if (c.starts) {
            EXPECT_EQ(slot(0).start_tick, g_now);
            EXPECT_GE(slot(0).delay, 0);
            EXPECT_LT(slot(0).delay, c.delay_below);
            EXPECT_EQ(std::string(slot(0).request), c.request);
            EXPECT_EQ(slot(0).image, nullptr);
        }
        EXPECT_EQ(busy_slots(), c.starts ? 1 : 0);
        qv::screenshots_reset();
    }
}

TEST_F(ScreenshotJobs, DelaysAreDrawnBelowTheWindowAndDiffer) {
    start();
    std::set<int32_t> delays;
    for (uint32_t seed = 1; seed <= 50; ++seed) {
        qv::random_seed(seed * 7919u);
        start_job("5 17");
        EXPECT_GE(slot(0).delay, 0);
        EXPECT_LT(slot(0).delay, 5000);
        delays.insert(slot(0).delay);
        qv::screenshots_reset();
    }
    EXPECT_GT(delays.size(), 40u);
}

// No stage runs before the delay has passed; then the capture runs in the
// first pass that finds it due.
TEST_F(ScreenshotJobs, NoStageRunsBeforeTheDelay) {
    start();
    start_job("0 17");
    slot(0).delay = 2000;
    const uint32_t started = slot(0).start_tick;
    screen.calls.clear();
    g_now = started + 1999;
    qv::RunPeriodicWork(&host.ctx);
    EXPECT_EQ(slot(0).stage, qv::kStageCapture);
    EXPECT_TRUE(screen.calls.empty());
    g_now = started + 2000;
    qv::RunPeriodicWork(&host.ctx);
    EXPECT_EQ(slot(0).capture.active, 1) << "the screen is read in the first pass that finds it due";
    compose_passes(0);
    EXPECT_EQ(slot(0).stage, qv::kStageEncode);
    EXPECT_FALSE(screen.calls.empty());
}

// Five jobs fill the slots; a sixth request is dropped until one finishes.
TEST_F(ScreenshotJobs, ASixthRequestIsIgnoredUntilASlotIsFree) {
    start();
    for (int i = 0; i < 5; ++i) server_message("I0 " + std::to_string(17 + i));
    ASSERT_EQ(busy_slots(), 5);
    server_message("I0 99");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(std::string(slot(i).request), std::to_string(17 + i));

    slot(2).stage = 42;  // no stage of that number: the job ends
    for (int i = 0; i < 5; ++i) slot(i).delay = 1000000;
    slot(2).delay = 0;
    pass();
    EXPECT_EQ(slot(2).stage, qv::kStageFree);
    server_message("I0 99");
    EXPECT_EQ(std::string(slot(2).request), "99");
    EXPECT_EQ(busy_slots(), 5);
}

// A finished slot ends the slot loop of its pass; a later due slot runs in
// the next pass.
TEST_F(ScreenshotJobs, AFinishingSlotEndsThePass) {
    start();
    start_job("0 17");
    start_job("0 56");
    slot(0).stage = qv::kStageFinished;
    screen.calls.clear();
    pass();
    EXPECT_EQ(slot(0).stage, qv::kStageFree);
    EXPECT_EQ(slot(1).stage, qv::kStageCapture);
    EXPECT_TRUE(screen.calls.empty());
    pass();
    compose_passes(1);
    EXPECT_EQ(slot(1).stage, qv::kStageEncode);
}

TEST_F(ScreenshotJobs, StageValuesOutsideTheStagesFinishTheJob) {
    start();
    for (int32_t stage : {5, 98, 99, 100, 1000}) {
        SCOPED_TRACE(stage);
        start_job("0 17");
        slot(0).stage = stage;
        slot(0).image = qv::image_create();
        pass();
        EXPECT_EQ(slot(0).stage, qv::kStageFree);
        EXPECT_EQ(slot(0).image, nullptr);
        EXPECT_EQ(slot(0).request[0], '\0');
    }
}

// ---- the capture stage --------------------------------------------------------------

// The capture receives the options after the budget and the rounding to
// multiples of 4; the caption keeps the requested size.
TEST_F(ScreenshotJobs, CaptureStageHandsTheBudgetedRegionToTheCapture) {
    start();
    const struct {
        const char* request;
        uint16_t width, height;
        int8_t step;
        const char* line4;
    } cases[] = {
        {"17", 308, 232, 1, "Requested 640x480 at X=50% Y=50%"},
        {"17 2000 2000 0 100 1 x", 280, 280, 1, "Requested 2000x2000 at X=0% Y=100%"},
        {"17 2000 2000 0 100 2 x", 544, 544, 2, "Requested 2000x2000 at X=0% Y=100%"},
        {"17 800 600 10 20 2 x", 656, 492, 2, "Requested 800x600 at X=10% Y=20%"},
        {"17 10 10 0 0 1 x", 8, 8, 1, "Requested 10x10 at X=0% Y=0%"},
        {"  17 \t", 308, 232, 1, "Requested 640x480 at X=50% Y=50%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        start_job(std::string("0 ") + c.request);
        std::strcpy(slot(0).request, c.request);  // blanks at the ends included
        pass();
        compose_passes(0);
        ASSERT_EQ(slot(0).stage, qv::kStageEncode);
        ASSERT_NE(slot(0).image, nullptr);
        EXPECT_EQ(slot(0).image->captured_width, c.width);
        EXPECT_EQ(slot(0).image->captured_height, c.height);
        EXPECT_EQ(slot(0).image->sample_step, c.step);
        EXPECT_EQ(slot(0).request_number, 17);
        EXPECT_EQ(line(4), c.line4);
        EXPECT_EQ(static_cast<uint8_t>(line(1)[qv::kStatusIndex]), qv::kStatusCaptured);
        qv::screenshots_reset();
    }
}

// A player request takes qv_SsOptions as they are: no limits, no budget.
TEST_F(ScreenshotJobs, PlayerRequestsTakeTheirOptionsAsTheyAre) {
    start();
    const struct {
        qv::ScreenshotOptions options;
        uint16_t width, height;
        int8_t step;
    } cases[] = {
        {{640, 480, 50, 50, 1}, 640, 480, 1},
        {{1000, 700, 0, 100, 1}, 1000, 700, 1},  // beyond the server's budget
        {{200, 100, 10, 10, 3}, 200, 100, 1},    // the capture takes 3 as 1
        {{202, 103, 10, 10, 2}, 200, 100, 2},    // still rounded to multiples of 4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.width);
        qv::settings_mut().ss_options = c.options;
        start_job("0");
        pass();
        compose_passes(0);
        ASSERT_EQ(slot(0).stage, qv::kStageEncode);
        EXPECT_EQ(slot(0).request_number, 0);
        EXPECT_EQ(slot(0).image->captured_width, c.width);
        EXPECT_EQ(slot(0).image->captured_height, c.height);
        EXPECT_EQ(slot(0).image->sample_step, c.step);
        EXPECT_EQ(line(2).rfind("Player: ", 0), 0u) << line(2);
        qv::screenshots_reset();
    }
}

// A request that fails the test ends silently: no capture, no caption, no
// upload and no local record.
TEST_F(ScreenshotJobs, ARequestThatFailsTheTestLeavesNoTrace) {
    start();
    host.ctx.key_params[2] = 13;  // 17 xor 13 = 28, 28 / 7 = 4
    const std::string before = line(1);
    host.packets.clear();
    host.console.clear();
    screen.calls.clear();
    server_message("I0 17 800 600 0 0 1 x");
    for (int i = 0; i < 6; ++i) pass(600);
    EXPECT_EQ(busy_slots(), 0);
    EXPECT_TRUE(screen.calls.empty());
    EXPECT_EQ(line(1), before);
    EXPECT_TRUE(host.packets.empty());
    EXPECT_TRUE(host.console.empty());
    EXPECT_FALSE(fs::exists(client_dir / "qvsslog.htm"));

    host.ctx.key_params[2] = 11;  // 17 xor 11 = 26, 26 / 7 = 3
    server_message("I0 17 800 600 0 0 1 x");
    pass();
    compose_passes(0);
    EXPECT_EQ(slot(0).stage, qv::kStageEncode);
    qv::screenshots_reset();

    // The number is read after the blanks at both ends are gone.
    host.ctx.key_params[2] = 13;
    start_job("0 17");
    std::strcpy(slot(0).request, " \t17 \t");
    screen.calls.clear();
    pass();
    EXPECT_EQ(busy_slots(), 0);
    EXPECT_TRUE(screen.calls.empty());
}

// A failed capture is tried on four passes; a final failure gives up at once.
// The job then goes on with the failure text, the note and the status byte
// of a failed capture.
TEST_F(ScreenshotJobs, FailedCapturesAreRetriedOnLaterPasses) {
    start();
    const std::string marker = qv::capture_final_failure_marker();
    const struct {
        const char* name;
        const char* request;
        void (*setup)(FakeScreen&);
        int passes;
        int32_t attempts;
        bool final_failure;
    } cases[] = {
        {"not in front", "17", [](FakeScreen& s) { s.has_window = false; }, 4, 4, false},
        {"minimized", "17", [](FakeScreen& s) { s.show_state = 2; }, 4, 4, false},
        {"single colour", "17", [](FakeScreen& s) { s.fill(0); }, 4, 4, false},
        // 100000 x 10 shrinks to 55939 x 1, which rounds to no rows at all.
        {"no region", "17 100000 10 0 0 1 x", [](FakeScreen&) {}, 1, 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScreen saved = screen;
        c.setup(screen);
        start_job(std::string("0 ") + c.request);
        for (int p = 1; p < c.passes; ++p) {
            pass();
            convert_passes(0);
            EXPECT_EQ(slot(0).stage, qv::kStageCapture);
            EXPECT_EQ(slot(0).capture_attempts, p);
        }
        pass();
        compose_passes(0);
        ASSERT_EQ(slot(0).stage, qv::kStageEncode);
        EXPECT_EQ(slot(0).capture_attempts, c.attempts);
        EXPECT_EQ(static_cast<uint8_t>(line(1)[qv::kStatusIndex]), qv::kStatusFailed);
        EXPECT_EQ(line(5), qv::capture_failure_note());
        EXPECT_EQ(line(4).find(marker) != std::string::npos, c.final_failure) << line(4);
        EXPECT_EQ(line(4).rfind("Requested", 0), std::string::npos) << "the failure text replaces line 4";
        ASSERT_NE(slot(0).image->canvas, nullptr);
        qv::screenshots_reset();
        screen = saved;
    }
}

// A capture that succeeds after failures shows its picture and counts the
// failed attempts on line 5.
TEST_F(ScreenshotJobs, ASuccessAfterFailuresCountsThem) {
    start();
    screen.has_window = false;
    start_job("0 17");
    pass();
    convert_passes(0);
    pass();
    convert_passes(0);
    ASSERT_EQ(slot(0).capture_attempts, 2);
    screen.has_window = true;
    pass();
    compose_passes(0);
    ASSERT_EQ(slot(0).stage, qv::kStageEncode);
    EXPECT_EQ(static_cast<uint8_t>(line(1)[qv::kStatusIndex]), qv::kStatusCaptured);
    EXPECT_EQ(line(4), "Requested 640x480 at X=50% Y=50%");
    EXPECT_EQ(line(5), "Image 308x232, sample step 1 (2)");
}

// Without memory for the image record the stage simply runs again later.
TEST_F(ScreenshotJobs, NoMemoryForTheImageRecordRetriesLater) {
    start();
    start_job("0 17");
    screen.calls.clear();
    qv::mem_fail_after(1);
    qv::CaptureStage(&host.ctx, slot(0), g_now);
    qv::mem_fail_after(0);
    EXPECT_EQ(slot(0).stage, qv::kStageCapture);
    EXPECT_EQ(slot(0).image, nullptr);
    EXPECT_EQ(slot(0).capture_attempts, 0);
    EXPECT_TRUE(screen.calls.empty());
    pass();
    compose_passes(0);
    EXPECT_EQ(slot(0).stage, qv::kStageEncode);
}

// ---- player command and start-up -----------------------------------------------------

// qv_GetSs prints nothing, starts a job without delay and lets the frame run
// at once, so the screen is read in the same pass; converting and composing
// come after.
TEST_F(ScreenshotJobs, GetSsStartsAPlayerJobAtOnce) {
    start();
    for (int i = 0; i < 3; ++i) {
        g_now += 10;  // well within qv_Sleep
        screen.calls.clear();
        EXPECT_EQ(run("qv_GetSs"), std::vector<std::string>{});
        EXPECT_EQ(busy_slots(), i + 1);
        EXPECT_EQ(slot(i).stage, qv::kStageCapture);
        EXPECT_EQ(slot(i).capture.active, 1) << "captured in the pass that started it";
        EXPECT_EQ(slot(i).request[0], '\0');
        EXPECT_EQ(slot(i).delay, 0);
        EXPECT_FALSE(screen.calls.empty());
        convert_passes(i);
        EXPECT_EQ(slot(i).compose.active, 1);
    }
}

// Start-up takes one capture on slot 0 (the first notify and the fonts come
// with it) and the next pass frees the slot without encoding, sending or
// recording anything.
TEST_F(ScreenshotJobs, StartUpTakesAWarmUpCapture) {
    start(false);
    EXPECT_NE(std::find(screen.calls.begin(), screen.calls.end(), "foreground"), screen.calls.end());
    EXPECT_EQ(qv::screenshot_state().first_capture_done, 1);
    EXPECT_EQ(std::count(host.notifies.begin(), host.notifies.end(), QV_NOTIFY_STARTUP), 2);
    EXPECT_EQ(busy_slots(), 0);
    EXPECT_TRUE(host.packets.empty());
    EXPECT_FALSE(fs::exists(client_dir / "qvsslog.htm"));
    EXPECT_TRUE(fs::is_empty(client_dir / "scrnshot"));
    // The fonts hold pixel values now.
    for (int r = 0; r < qv::kCaptionGlyphRows; ++r)
        for (int c = 0; c < qv::kGlyphWidth; ++c) {
            const uint8_t v = qv::caption_glyph_row('W', r)[c];
            EXPECT_TRUE(v == 0x00 || v == 0xFF);
        }
    // Later captures do not notify again.
    start_job("0");
    pass();
    EXPECT_EQ(std::count(host.notifies.begin(), host.notifies.end(), QV_NOTIFY_STARTUP), 2);
}

// The start-up call leaves the screen alone; the passes after it reach the
// screen a piece at a time, and only the pass that finds nothing left to
// reach reads it.
TEST_F(ScreenshotJobs, TheWarmUpReachesTheScreenInPassesOfTheirOwn) {
    screen.reach_pieces = 2;
    UnitClient::start(false);
    EXPECT_TRUE(screen.calls.empty());
    EXPECT_EQ(screen.reach_calls, 0);
    EXPECT_EQ(slot(0).stage, qv::kStageCapture);
    EXPECT_EQ(std::count(host.notifies.begin(), host.notifies.end(), QV_NOTIFY_STARTUP), 2);
    for (int p = 0; p < 1000 && screen.reach_calls == 0; ++p) pass(1);
    for (int reached = 1; reached <= 2; ++reached) {
        EXPECT_EQ(screen.reach_calls, reached);
        EXPECT_TRUE(screen.calls.empty()) << "a pass that reaches the screen does not read it";
        pass(1);
    }
    EXPECT_EQ(screen.reach_calls, 3);
    EXPECT_EQ(screen.calls.front(), "foreground");
    compose_passes(0);
    EXPECT_EQ(busy_slots(), 0);
}

// A job's pass reads the screen at once when it is reached, or when it
// cannot be (the capture then fails as it always did); one that reached a
// piece of it reads in the next pass.
TEST_F(ScreenshotJobs, AJobReadsInThePassAfterTheScreenIsReached) {
    start();
    const struct {
        int pieces;
        bool fails;
        int passes_before_read;
    } cases[] = {{0, false, 0}, {0, true, 0}, {1, false, 1}, {3, false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieces * 10 + c.fails);
        screen.reach_pieces = c.pieces;
        screen.reach_fails = c.fails;
        screen.calls.clear();
        start_job("0");
        int passes = 0;
        for (; passes < 10 && screen.calls.empty(); ++passes) pass();
        EXPECT_EQ(passes - 1, c.passes_before_read);
        for (int p = 0; p < 1000 && busy_slots() > 0; ++p) pass();
    }
}

// The read pass allocates the captured rows at the composed picture's size,
// and that very buffer becomes the canvas: it never grows or moves.  (A
// fetched copy of the region; a live surface's scratch rows may serve as
// the canvas instead.)
TEST_F(ScreenshotJobs, TheCapturedRowsAreHeldInTheCanvasFromTheStart) {
    screen.fetch_region = true;
    start();
    for (const char* options : {"qv_SsOptions 640 480 50 50 1", "qv_SsOptions 1024 768 0 0 2",
                                "qv_SsOptions 13 11 0 0 4"}) {
        SCOPED_TRACE(options);
        queue_command(options);
        pass();
        start_job("0");
        pass();
        ASSERT_TRUE(slot(0).capture.active);
        const qv::ImageRecord& im = *slot(0).image;
        const uint8_t* rows = im.pixels;
        const uint32_t capacity = im.pixels_capacity;
        EXPECT_GT(capacity, im.captured_size);
        convert_passes(0);
        ASSERT_EQ(slot(0).compose.active, 1);
        EXPECT_EQ(im.canvas, rows);
        EXPECT_EQ(im.canvas_size, capacity);
        EXPECT_EQ(im.pixels, nullptr);
        for (int p = 0; p < 1000 && busy_slots() > 0; ++p) pass();
    }
}

}  // namespace
}  // namespace qvtest
