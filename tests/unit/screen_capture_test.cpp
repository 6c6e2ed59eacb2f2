// screen_capture_test.cpp -- CaptureScreen over the fake screen: pixel
// formats, sampling, the region's place in the window and on the surface,
// the single-colour rule and every failure with its text.  Every test runs
// twice: over a live surface that the capture copies from while it is
// locked (as DirectDraw hands it over), and over a backend that fetches a
// copy of the region alone (as X11 does).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_screen.h"
#include "features/screenshots/capture.h"
#include "base/util/memory.h"
#include "base/util/random.h"

namespace {

using qvtest::FakeScreen;
using Rgb = std::array<uint8_t, 3>;

constexpr Rgb kBlack{0, 0, 0};

// The texts a failed capture leaves for the caption.
const std::string kNotInFront = "Capture: game not in front";
const std::string kNotShown = "Capture: game window not shown";
const std::string kSingleColour = "Capture: picture of a single colour";

// The colour FakeScreen::fill_coordinates gives the surface pixel (x, y).
Rgb coordinate_colour(int x, int y) { return Rgb{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0x5A}; }

class ScreenCapture : public ::testing::TestWithParam<bool> {
  protected:
    FakeScreen screen;
    qv::ImageRecord record{};
    char text[256];

    void SetUp() override {
        screen = FakeScreen{};
        screen.fetch_region = GetParam();
        record = qv::ImageRecord{};
        record.sample_step = 1;
        std::strcpy(text, "untouched");
        qv::mem_fail_after(0);
        qv::random_seed(7);
        qvtest::install_fake_screen(&screen);
    }

    void TearDown() override {
        qvtest::install_fake_screen(nullptr);
        qv::mem_fail_after(0);
        qv::mem_free(record.pixels);
        qv::mem_free(record.canvas);
    }

    int capture(int32_t w, int32_t h, int32_t x, int32_t y, int32_t step) {
        return qv::CaptureScreen(&record, w, h, x, y, step, text, nullptr);
    }

    uint32_t kept_columns() const { return record.captured_width / static_cast<uint32_t>(record.sample_step); }
    uint32_t kept_rows() const {
        const uint32_t s = static_cast<uint32_t>(record.sample_step);
        return (record.captured_height + s - 1) / s;
    }
    size_t row_bytes() const { return 1 + 3 * static_cast<size_t>(kept_columns()); }

    // Kept pixel (column, row) of the picture.
    Rgb pixel(uint32_t column, uint32_t row) const {
        const uint8_t* p = record.pixels + row * row_bytes() + 1 + 3 * column;
        return Rgb{p[0], p[1], p[2]};
    }

    // No picture: nothing allocated, or nothing but zeros.
    bool pixels_all_zero() const {
        if (!record.pixels) return record.pixels_capacity == 0;
        for (uint32_t i = 0; i < record.pixels_capacity; ++i)
            if (record.pixels[i] != 0) return false;
        return true;
    }

    // Filter bytes are 0 and nothing after the last kept row was written.
    void expect_layout() const {
        for (uint32_t r = 0; r < kept_rows(); ++r) EXPECT_EQ(record.pixels[r * row_bytes()], 0) << "filter byte of row " << r;
        for (size_t i = kept_rows() * row_bytes(); i < record.pixels_capacity; ++i)
            ASSERT_EQ(record.pixels[i], 0) << "byte " << i << " past the picture";
    }
};

// ---- pixel formats ----------------------------------------------------------

struct FormatCase {
    const char* name;
    uint32_t depth;
    uint32_t values[4];
    Rgb expected[4];
    bool surface_palette;  // 8-bit: the surface has a palette of its own
};

// Palettes for the 8-bit cases: the surface's and the system's differ.
void set_palettes(FakeScreen& s, bool surface_palette) {
    s.has_palette = surface_palette;
    for (int i = 0; i < qv::plat::kPaletteEntries; ++i) {
        s.palette[i] = {static_cast<uint8_t>(i), 0x11, 0x22, 0};
        s.system[i] = {0x33, static_cast<uint8_t>(i), 0x44, 0};
    }
    s.palette[5] = {10, 20, 30, 0};
    s.palette[255] = {250, 251, 252, 0};
    s.system[5] = {40, 50, 60, 0};
    s.system[255] = {1, 2, 3, 0};
}

TEST_P(ScreenCapture, ConvertsEveryPixelFormatAtEverySampleStep) {
    const FormatCase cases[] = {
        {"32 bits: bytes 2, 1, 0", 32, {0x00112233, 0xFFA0B0C0, 0x00000000, 0x00FFFFFF},
         {Rgb{0x11, 0x22, 0x33}, Rgb{0xA0, 0xB0, 0xC0}, Rgb{0, 0, 0}, Rgb{0xFF, 0xFF, 0xFF}}, false},
        {"24 bits: bytes 2, 1, 0", 24, {0x112233, 0xA0B0C0, 0x000001, 0x010000},
         {Rgb{0x11, 0x22, 0x33}, Rgb{0xA0, 0xB0, 0xC0}, Rgb{0, 0, 1}, Rgb{1, 0, 0}}, false},
        {"16 bits: 5-6-5", 16, {0xFFFF, 0xF800, 0x07E0, 0x0821},
         {Rgb{248, 252, 248}, Rgb{248, 0, 0}, Rgb{0, 252, 0}, Rgb{8, 4, 8}}, false},
        {"15 bits: 5-5-5, top bit ignored", 15, {0x7FFF, 0x7C00, 0x03E0, 0x8421},
         {Rgb{248, 248, 248}, Rgb{248, 0, 0}, Rgb{0, 248, 0}, Rgb{8, 8, 8}}, false},
        {"8 bits: the surface's palette", 8, {0, 5, 255, 5},
         {Rgb{0, 0x11, 0x22}, Rgb{10, 20, 30}, Rgb{250, 251, 252}, Rgb{10, 20, 30}}, true},
        {"8 bits: the system palette", 8, {0, 5, 255, 5},
         {Rgb{0x33, 0, 0x44}, Rgb{40, 50, 60}, Rgb{1, 2, 3}, Rgb{40, 50, 60}}, false},
    };
    for (const FormatCase& c : cases) {
        for (uint32_t step : {1u, 2u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
            TearDown();
            SetUp();
            // The four values sit on the kept columns of row 0; every other
            // pixel holds a value that would show if it were read instead.
            const uint32_t width = 4 * step;
            screen.set_surface(width, step, c.depth);
            screen.fill(c.depth == 8 ? 7u : 0x5555u);
            for (uint32_t i = 0; i < 4; ++i) screen.put(i * step, 0, c.values[i]);
            set_palettes(screen, c.surface_palette);
            screen.normal = {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(step)};

            ASSERT_EQ(capture(static_cast<int32_t>(width), static_cast<int32_t>(step), 0, 0, static_cast<int32_t>(step)), 1) << text;
            EXPECT_STREQ(text, "untouched");
            EXPECT_EQ(record.bit_depth, c.depth);
            EXPECT_EQ(record.pitch, screen.pitch);
            ASSERT_EQ(kept_columns(), 4u);
            ASSERT_EQ(kept_rows(), 1u);
            for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(pixel(i, 0), c.expected[i]) << "pixel " << i;
            expect_layout();
        }
    }
}

TEST_P(ScreenCapture, UnknownDepthGivesABlackPictureAndFails) {
    for (uint32_t depth : {0u, 4u, 12u, 48u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        TearDown();
        SetUp();
        screen.set_surface(8, 4, depth);
        for (uint8_t& b : screen.bytes) b = static_cast<uint8_t>(0x80 + (&b - screen.bytes.data()));
        screen.normal = {0, 0, 8, 4};
        EXPECT_EQ(capture(8, 4, 0, 0, 1), 0);
        EXPECT_EQ(text, kSingleColour);
        EXPECT_EQ(record.bit_depth, depth);
        EXPECT_TRUE(pixels_all_zero());
    }
}

// ---- sampling -----------------------------------------------------------------

TEST_P(ScreenCapture, KeepsEveryNthPixelOfEveryNthRow) {
    struct Case {
        int32_t window_width, width, height, step;
        uint32_t captured_width, kept_columns, kept_rows;
        int8_t recorded_step;
    };
    const Case cases[] = {
        {8, 8, 5, 1, 8, 8, 5, 1},
        {8, 8, 5, 2, 8, 4, 3, 2},    // rows 0, 2, 4
        {8, 8, 5, 4, 8, 2, 2, 4},    // rows 0, 4
        {10, 10, 5, 4, 8, 2, 2, 4},  // the width shrinks to a multiple of the step
        {10, 10, 5, 2, 10, 5, 3, 2},
        {8, 8, 5, 3, 8, 8, 5, 1},    // steps other than 1, 2 and 4 become 1
        {8, 8, 5, 0, 8, 8, 5, 1},
        {8, 8, 5, -2, 8, 8, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("window " + std::to_string(c.window_width) + ", " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " step " + std::to_string(c.step));
        TearDown();
        SetUp();
        screen.set_surface(16, 8, 32);
        screen.fill_coordinates();
        screen.normal = {0, 0, c.window_width, 5};
        ASSERT_EQ(capture(c.width, c.height, 0, 0, c.step), 1) << text;
        EXPECT_EQ(record.sample_step, c.recorded_step);
        EXPECT_EQ(record.captured_width, c.captured_width);
        EXPECT_EQ(record.captured_height, 5);
        ASSERT_EQ(kept_columns(), c.kept_columns);
        ASSERT_EQ(kept_rows(), c.kept_rows);
        const int s = c.recorded_step;
        for (uint32_t row = 0; row < c.kept_rows; ++row)
            for (uint32_t col = 0; col < c.kept_columns; ++col)
                ASSERT_EQ(pixel(col, row), coordinate_colour(static_cast<int>(col) * s, static_cast<int>(row) * s))
                    << "kept pixel " << col << "," << row;
        expect_layout();
    }
}

TEST_P(ScreenCapture, EightByFiveAtStepTwoKeepsFourPixelsInRowsZeroTwoFour) {
    screen.set_surface(8, 5, 32);
    screen.fill_coordinates();
    screen.normal = {0, 0, 8, 5};
    ASSERT_EQ(capture(8, 5, 0, 0, 2), 1);
    const Rgb expected[3][4] = {
        {Rgb{0, 0, 0x5A}, Rgb{2, 0, 0x5A}, Rgb{4, 0, 0x5A}, Rgb{6, 0, 0x5A}},
        {Rgb{0, 2, 0x5A}, Rgb{2, 2, 0x5A}, Rgb{4, 2, 0x5A}, Rgb{6, 2, 0x5A}},
        {Rgb{0, 4, 0x5A}, Rgb{2, 4, 0x5A}, Rgb{4, 4, 0x5A}, Rgb{6, 4, 0x5A}},
    };
    for (uint32_t row = 0; row < 3; ++row)
        for (uint32_t col = 0; col < 4; ++col) EXPECT_EQ(pixel(col, row), expected[row][col]);
    // 3 rows of a filter byte and 4 pixels, and nothing more.
    EXPECT_EQ(record.pixels_capacity, (3u * 4 + 1) * 3);
    expect_layout();
}

// ---- the region within the window ---------------------------------------------

TEST_P(ScreenCapture, PlacesTheRegionWithinTheWindow) {
    struct Case {
        const char* name;
        qv::plat::ScreenRect window;
        int32_t width, height, x, y, step;
        uint16_t captured_width, captured_height, horizontal, vertical;
        uint32_t show_state = 1;
    };
    const Case cases[] = {
        {"top left", {10, 20, 110, 70}, 40, 20, 0, 0, 1, 40, 20, 0, 0},
        {"bottom right", {10, 20, 110, 70}, 40, 20, 100, 100, 1, 40, 20, 60, 30},
        {"centre", {10, 20, 110, 70}, 40, 20, 50, 50, 1, 40, 20, 30, 15},
        {"offsets truncate", {10, 20, 110, 70}, 40, 20, 37, 33, 1, 40, 20, 22, 9},
        {"wider than the window", {10, 20, 110, 70}, 120, 40, 50, 50, 1, 100, 40, 0, 5},
        {"taller than the window", {10, 20, 110, 70}, 40, 80, 50, 70, 1, 40, 50, 30, 0},
        {"as wide as the window, X 0", {10, 20, 110, 70}, 100, 10, 0, 0, 1, 100, 10, 0, 0},
        {"as wide as the window, X 100", {10, 20, 110, 70}, 100, 10, 100, 0, 1, 100, 10, 0, 0},
        {"cut to the window, then to the step", {0, 0, 102, 50}, 200, 10, 50, 0, 4, 100, 10, 1, 0},
        {"maximized: the normal rectangle counts", {30, 5, 90, 45}, 20, 20, 100, 0, 1, 20, 20, 40, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        screen.set_surface(200, 100, 32);
        screen.fill_coordinates();
        screen.normal = c.window;
        screen.show_state = c.show_state;
        ASSERT_EQ(capture(c.width, c.height, c.x, c.y, c.step), 1) << text;
        EXPECT_EQ(record.window_width, c.window.right - c.window.left);
        EXPECT_EQ(record.window_height, c.window.bottom - c.window.top);
        EXPECT_EQ(record.captured_width, c.captured_width);
        EXPECT_EQ(record.captured_height, c.captured_height);
        EXPECT_EQ(record.horizontal, c.horizontal);
        EXPECT_EQ(record.vertical, c.vertical);
        // The first and the last kept pixel come from the region's corners.
        const int left = c.window.left + c.horizontal, top = c.window.top + c.vertical;
        EXPECT_EQ(pixel(0, 0), coordinate_colour(left, top));
        const uint32_t last_col = kept_columns() - 1, last_row = kept_rows() - 1;
        EXPECT_EQ(pixel(last_col, last_row),
                  coordinate_colour(left + static_cast<int>(last_col) * c.step, top + static_cast<int>(last_row) * c.step));
    }
}

TEST_P(ScreenCapture, PercentagesOutOfRangeTakeARandomPlace) {
    for (int32_t x : {101, 150, -5}) {
        std::set<int> offsets;
        for (uint32_t seed = 1; seed <= 40; ++seed) {
            TearDown();
            SetUp();
            qv::random_seed(seed);
            screen.set_surface(200, 100, 32);
            screen.fill_coordinates();
            screen.normal = {0, 0, 140, 50};
            ASSERT_EQ(capture(40, 50, x, 0, 1), 1);
            ASSERT_LE(record.horizontal, 100) << "offset within the free 100 columns";
            EXPECT_EQ(pixel(0, 0), coordinate_colour(record.horizontal, 0));
            offsets.insert(record.horizontal);
        }
        EXPECT_GE(offsets.size(), 10u) << "X " << x << " should land in many places";
    }
}

// ---- the region on the surface ---------------------------------------------------

TEST_P(ScreenCapture, ReadsOnlyWhatLiesOnTheSurface) {
    struct Case {
        const char* name;
        qv::plat::ScreenRect window;
    };
    const Case cases[] = {
        {"off the left and top edges", {-10, -5, 30, 15}},
        {"off the right and bottom edges", {50, 20, 90, 40}},
        {"off the left edge only", {-39, 0, 1, 20}},
        {"off every edge", {-3, -2, 67, 34}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        screen.set_surface(64, 32, 32);
        screen.fill_coordinates();
        screen.normal = c.window;
        const int w = c.window.right - c.window.left, h = c.window.bottom - c.window.top;
        ASSERT_EQ(capture(w, h, 0, 0, 1), 1) << text;
        for (int row = 0; row < h; ++row) {
            for (int col = 0; col < w; ++col) {
                const int sx = c.window.left + col, sy = c.window.top + row;
                const bool on_surface = sx >= 0 && sx < 64 && sy >= 0 && sy < 32;
                ASSERT_EQ(pixel(static_cast<uint32_t>(col), static_cast<uint32_t>(row)),
                          on_surface ? coordinate_colour(sx, sy) : kBlack)
                    << "region pixel " << col << "," << row;
            }
        }
    }
}

TEST_P(ScreenCapture, RowsAreReadUpToThePitchAndNoFurther) {
    // 24-bit rows of 10 pixels with 4 padding bytes each, filled 0xEE.
    screen.set_surface(10, 6, 24, 34);
    std::fill(screen.bytes.begin(), screen.bytes.end(), 0xEE);
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 10; ++x) screen.put(x, y, x << 16 | y << 8 | 0x5A);
    screen.normal = {8, 1, 14, 4};  // 6 x 3, from column 8 on
    ASSERT_EQ(capture(6, 3, 0, 0, 1), 1);
    for (uint32_t row = 0; row < 3; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        EXPECT_EQ(pixel(0, row), coordinate_colour(8, static_cast<int>(row) + 1));
        EXPECT_EQ(pixel(1, row), coordinate_colour(9, static_cast<int>(row) + 1));
        if (GetParam()) {
            // A fetched region holds the screen's pixels only, no padding.
            EXPECT_EQ(pixel(2, row), kBlack);
            EXPECT_EQ(pixel(3, row), kBlack);
            continue;
        }
        EXPECT_EQ(pixel(2, row), (Rgb{0xEE, 0xEE, 0xEE}));  // padding bytes 30..32
        EXPECT_EQ(pixel(3, row), (Rgb{0, 0, 0xEE}));        // byte 33, then past the pitch
        EXPECT_EQ(pixel(4, row), kBlack);
        EXPECT_EQ(pixel(5, row), kBlack);
    }
}

TEST_P(ScreenCapture, WindowEntirelyOffTheSurfaceIsASingleColour) {
    screen.set_surface(64, 32, 32);
    screen.fill_coordinates();
    screen.normal = {100, 50, 140, 70};
    EXPECT_EQ(capture(40, 20, 50, 50, 1), 0);
    EXPECT_EQ(text, kSingleColour);
    EXPECT_TRUE(pixels_all_zero());
}

// ---- the single-colour rule ---------------------------------------------------------

TEST_P(ScreenCapture, APictureOfOneColourFails) {
    struct Case {
        const char* name;
        uint32_t background;
        int odd_x, odd_y;  // one pixel of another colour, or -1
        int32_t step;
        int expected;
    };
    const Case cases[] = {
        {"all black", 0x000000, -1, -1, 1, 0},
        {"all one grey", 0x123456, -1, -1, 1, 0},
        {"one other pixel", 0x123456, 1, 0, 1, 1},
        {"the other pixel is not kept", 0x123456, 1, 0, 2, 0},
        {"the other pixel is in a skipped row", 0x123456, 0, 3, 2, 0},
        {"the other pixel is kept", 0x123456, 2, 2, 2, 1},
        {"the last kept pixel differs", 0x123456, 6, 4, 2, 1},
        {"only the first pixel differs", 0x123456, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        screen.set_surface(8, 5, 32);
        screen.fill(c.background);
        if (c.odd_x >= 0) screen.put(static_cast<uint32_t>(c.odd_x), static_cast<uint32_t>(c.odd_y), 0x123457);
        screen.normal = {0, 0, 8, 5};
        EXPECT_EQ(capture(8, 5, 0, 0, c.step), c.expected);
        EXPECT_EQ(std::string(text), c.expected ? "untouched" : kSingleColour);
        // Either way the picture was read.
        const Rgb bg{static_cast<uint8_t>(c.background >> 16), static_cast<uint8_t>(c.background >> 8),
                     static_cast<uint8_t>(c.background)};
        EXPECT_EQ(pixel(kept_columns() - 1, 0), bg);
    }
}

// ---- failures before the surface ------------------------------------------------------

TEST_P(ScreenCapture, EarlyFailuresLeaveTheSurfaceUntouched) {
    struct Case {
        const char* name;
        void (*setup)(FakeScreen&);
        int32_t width, height;
        int fail_allocation;  // 0: none, else the n-th allocation fails
        const char* expected_text;
        bool final_failure;
        std::vector<std::string> calls;
    };
    auto none = [](FakeScreen&) {};
    const Case cases[] = {
        {"width 0", none, 0, 480, 0, "Capture fatal: no region in 0x480", true, {}},
        {"negative height", none, 640, -3, 0, "Capture fatal: no region in 640x-3", true, {}},
        // The buffers are sized once the region within the window is known.
        {"no memory for the picture", none, 40, 20, 1, "Capture fatal: no memory for 40x20", true,
         {"foreground", "own", "placement", "open", "release"}},
        {"another process in front", [](FakeScreen& s) { s.own_process = false; }, 40, 20, 0, kNotInFront.c_str(),
         false, {"foreground", "own", "release"}},
        {"no window in front", [](FakeScreen& s) { s.has_window = false; }, 40, 20, 0, kNotInFront.c_str(), false,
         {"foreground", "release"}},
        {"minimized", [](FakeScreen& s) { s.show_state = 2; }, 40, 20, 0, kNotShown.c_str(), false,
         {"foreground", "own", "placement", "release"}},
        {"hidden", [](FakeScreen& s) { s.show_state = 0; }, 40, 20, 0, kNotShown.c_str(), false,
         {"foreground", "own", "placement", "release"}},
        {"placement unreadable", [](FakeScreen& s) { s.placement_fails = true; }, 40, 20, 0, kNotShown.c_str(), false,
         {"foreground", "own", "placement", "release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        screen.set_surface(64, 32, 32);
        screen.fill_coordinates();
        c.setup(screen);
        qv::mem_fail_after(c.fail_allocation);
        EXPECT_EQ(capture(c.width, c.height, 50, 50, 1), 0);
        qv::mem_fail_after(0);
        EXPECT_EQ(std::string(text), c.expected_text);
        EXPECT_EQ(std::strstr(text, qv::capture_final_failure_marker()) != nullptr, c.final_failure);
        EXPECT_EQ(screen.calls, c.calls);
        EXPECT_FALSE(screen.open_session) << "every session is released";
        // Nothing was read: no buffer is held (the picture stays black).
        EXPECT_EQ(record.pixels, nullptr);
        EXPECT_EQ(record.canvas, nullptr);
        EXPECT_EQ(record.pixels_capacity + record.canvas_capacity, 0u);
    }
}

// Over a live surface the kept rows are copied out while it is locked; no
// memory for that copy fails the capture with the surface let go and no
// buffer held.  A fetched region needs no copy.
TEST_P(ScreenCapture, NoMemoryForTheScratchRowsLetsTheSurfaceGo) {
    screen.set_surface(64, 32, 32);
    screen.fill_coordinates();
    qv::mem_fail_after(2);
    const int result = capture(40, 20, 50, 50, 1);
    qv::mem_fail_after(0);
    if (GetParam()) {
        EXPECT_EQ(result, 1);
        return;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(text), "Capture fatal: no memory for 40x20");
    const std::vector<std::string> calls = {"foreground", "own", "placement", "open", "lock", "release"};
    EXPECT_EQ(screen.calls, calls);
    EXPECT_FALSE(screen.locked);
    EXPECT_EQ(record.pixels, nullptr);
    EXPECT_EQ(record.canvas, nullptr);
}

TEST_P(ScreenCapture, FailingSurfaceStepsEndAsASingleColour) {
    struct Case {
        const char* name;
        qvtest::FakeStep open, lock;
        int expected;
        int lock_calls;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> opened = {"foreground", "own", "placement", "open"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> v = opened;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    const Case cases[] = {
        {"open fails", {0, true}, {}, 0, 0, with({"release"})},
        {"open busy", {1, false}, {}, 0, 0, with({"release"})},
        {"lock fails", {}, {0, true}, 0, 1, with({"lock", "release"})},
        {"lock busy for good", {}, {1000, false}, 0, 8, with({"lock", "lock", "lock", "lock", "lock", "lock", "lock", "lock", "release"})},
        {"lock busy, then free", {}, {3, false}, 1, 4, with({"lock", "lock", "lock", "lock", "unlock", "release"})},
        {"lock busy, then failing", {}, {2, true}, 0, 3, with({"lock", "lock", "lock", "release"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        screen.set_surface(64, 32, 32);
        screen.fill_coordinates();
        screen.open = c.open;
        screen.lock = c.lock;
        EXPECT_EQ(capture(40, 20, 50, 50, 1), c.expected);
        EXPECT_EQ(screen.lock_calls, c.lock_calls);
        EXPECT_EQ(screen.calls, c.calls);
        EXPECT_FALSE(screen.open_session);
        if (c.expected == 0) {
            EXPECT_EQ(text, kSingleColour);
            EXPECT_EQ(std::strstr(text, qv::capture_final_failure_marker()), nullptr) << "worth another attempt";
            EXPECT_TRUE(pixels_all_zero());
        } else {
            EXPECT_STREQ(text, "untouched");
        }
    }
}

TEST_P(ScreenCapture, EightBitPalettesAreReadAfterTheUnlock) {
    struct Case {
        const char* name;
        bool has_palette, palette_fails, system_fails;
        int expected;
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        {"the surface's palette", true, false, false, 1, {"palette", "release"}},
        {"the system palette", false, false, false, 1, {"palette", "system palette", "release"}},
        {"surface palette unreadable: black", true, true, false, 0, {"palette", "release"}},
        {"system palette unreadable: black", false, false, true, 0, {"palette", "system palette", "release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        screen.set_surface(16, 8, 8);
        for (uint32_t x = 0; x < 16; ++x) screen.put(x, 0, x);
        set_palettes(screen, c.has_palette);
        screen.palette_fails = c.palette_fails;
        screen.system_palette_fails = c.system_fails;
        screen.normal = {0, 0, 16, 8};
        EXPECT_EQ(capture(16, 8, 0, 0, 1), c.expected);
        std::vector<std::string> calls = {"foreground", "own", "placement", "open", "lock", "unlock"};
        calls.insert(calls.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(screen.calls, calls);
        if (c.expected == 0) {
            EXPECT_EQ(text, kSingleColour);
            EXPECT_EQ(pixel(5, 0), kBlack);
        }
    }
}

TEST_P(ScreenCapture, OtherDepthsFetchNoPalette) {
    screen.set_surface(16, 8, 16);
    screen.put(3, 3, 0xFFFF);
    screen.normal = {0, 0, 16, 8};
    ASSERT_EQ(capture(16, 8, 0, 0, 1), 1);
    const std::vector<std::string> calls = {"foreground", "own", "placement", "open", "lock", "unlock", "release"};
    EXPECT_EQ(screen.calls, calls);
}

// ---- the record ----------------------------------------------------------------------

TEST_P(ScreenCapture, SizesTheBuffersFromTheRegionAndReplacesOldOnes) {
    screen.set_surface(200, 100, 24);
    screen.fill(0x000000);
    screen.put(4, 4, 0xFFFFFF);  // a kept pixel at step 2
    screen.normal = {0, 0, 100, 50};
    ASSERT_EQ(capture(40, 20, 0, 0, 2), 1);
    // 10 kept rows of a filter byte and 20 pixels; scratch only for the kept
    // rows of a live surface (a fetched region is read where it lies).
    EXPECT_EQ(record.pixels_capacity, (3u * 20 + 1) * 10);
    EXPECT_EQ(record.canvas_capacity, GetParam() ? 0u : 10u * 40 * 3);
    EXPECT_EQ(record.pitch, 600u);
    EXPECT_EQ(record.bit_depth, 24u);

    // A second capture into the same record: new sizes, a fresh picture.
    screen.fill(0x010203);
    screen.put(0, 1, 0x040506);
    ASSERT_EQ(capture(8, 4, 0, 0, 1), 1);
    EXPECT_EQ(record.pixels_capacity, (3u * 8 + 1) * 4);
    EXPECT_EQ(record.canvas_capacity, GetParam() ? 0u : 4u * 8 * 3);
    EXPECT_EQ(pixel(0, 0), (Rgb{1, 2, 3}));
    EXPECT_EQ(pixel(0, 1), (Rgb{4, 5, 6}));
    expect_layout();
}

// However large the request, the buffers cost no more than the part of the
// window on the screen; a capture that fails before the window is known
// keeps a picture no larger than the screen.
TEST_P(ScreenCapture, AHugeRequestCostsNoMoreThanTheScreen) {
    struct Case {
        const char* name;
        int32_t width, height;
        qv::plat::ScreenRect window;
        uint32_t captured_width, captured_height;
    };
    const Case cases[] = {
        {"20000 x 20000 over a 64 x 32 window", 20000, 20000, {0, 0, 64, 32}, 64, 32},
        {"32 x 22314748", 32, 22314748, {8, 4, 48, 30}, 32, 26},
        {"70000 x 70000, window partly off the screen", 70000, 70000, {40, 20, 100, 60}, 60, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        screen.set_surface(64, 32, 32);
        screen.fill_coordinates();
        screen.normal = c.window;
        ASSERT_EQ(capture(c.width, c.height, 0, 0, 1), 1) << text;
        EXPECT_EQ(record.captured_width, c.captured_width);
        EXPECT_EQ(record.captured_height, c.captured_height);
        EXPECT_EQ(record.pixels_capacity, (3u * c.captured_width + 1) * c.captured_height);
        EXPECT_LE(record.canvas_capacity, 64u * 32 * 4) << "scratch for the screen's part at most";
        EXPECT_EQ(pixel(0, 0), coordinate_colour(c.window.left, c.window.top));
    }

    // Game not in front: no buffer, and a picture of at most the screen.
    TearDown();
    SetUp();
    screen.set_surface(64, 32, 32);
    screen.own_process = false;
    EXPECT_EQ(capture(20000, 20000, 0, 0, 1), 0);
    EXPECT_EQ(record.pixels, nullptr);
    EXPECT_EQ(record.captured_width, 64u);
    EXPECT_EQ(record.captured_height, 32u);
    // A request within the screen keeps its size.
    EXPECT_EQ(capture(40, 20, 0, 0, 1), 0);
    EXPECT_EQ(record.captured_width, 40u);
    EXPECT_EQ(record.captured_height, 20u);
}

#if !defined(_WIN32)
// Without a display the system's screen finds no game in front.
TEST_P(ScreenCapture, TheSystemScreenWithoutADisplayFindsNoGameInFront) {
    qvtest::install_fake_screen(nullptr);
    const char* saved = std::getenv("DISPLAY");
    const std::string display = saved ? saved : "";
    unsetenv("DISPLAY");
    const int result = capture(40, 20, 50, 50, 1);
    if (saved) setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text, kNotInFront);
}
#endif

INSTANTIATE_TEST_SUITE_P(Backends, ScreenCapture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "FetchedRegion" : "LiveSurface";
                         });

}  // namespace
