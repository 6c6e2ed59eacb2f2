// screenshot_caption_test.cpp -- the caption fonts, glyph and text drawing,
// the five caption lines and the composed picture: margins, frame, picture
// rows and caption placement, the status byte, allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/game_vars.h"
#include "features/screenshots/compose.h"
#include "features/screenshots/fonts.h"
#include "features/screenshots/jobs.h"
#include "unit_client.h"
#include "base/util/memory.h"

namespace qvtest {
namespace {

using Cell = std::vector<std::string>;  // rows of '.' and 'X'

// The 7-pixel cell at column x of `rows` rows from row_start, read back as
// text; a pixel whose three bytes differ, or that is neither black nor
// white, reads '?'.
Cell read_cell(const uint8_t* row_start, uint32_t row_length, int x, int first_row, int rows) {
    Cell cell;
    for (int r = first_row; r < first_row + rows; ++r) {
        std::string text;
        for (int c = 0; c < 7; ++c) {
            const uint8_t* p = row_start + r * row_length + 1 + 3 * (x + c);
            const bool same = p[0] == p[1] && p[1] == p[2];
            text += !same ? '?' : p[0] == 0 ? '.' : p[0] == 0xFF ? 'X' : '?';
        }
        cell.push_back(text);
    }
    return cell;
}

Cell font_cell(const uint8_t* (*row)(int, int), int glyph, int rows) {
    Cell cell;
    for (int r = 0; r < rows; ++r) {
        std::string text;
        for (int c = 0; c < 7; ++c) text += row(glyph, r)[c] ? 'X' : '.';
        cell.push_back(text);
    }
    return cell;
}

const uint8_t* caption_glyph(int c, int r) { return qv::caption_glyph_row(static_cast<uint8_t>(c), r); }
const uint8_t* digit_row(int d, int r) { return qv::digit_glyph_row(d, r); }

// ---- fonts and glyphs ------------------------------------------------------------

class Glyphs : public ::testing::Test {};

TEST_F(Glyphs, EveryCharacterHasAGlyphOfItsOwn) {
    std::set<Cell> caption, digits;
    for (int c = 32; c <= 126; ++c) caption.insert(font_cell(caption_glyph, c, qv::kCaptionGlyphRows));
    for (int d = 0; d < 16; ++d) digits.insert(font_cell(digit_row, d, qv::kDigitGlyphRows));
    EXPECT_EQ(caption.size(), 95u);
    EXPECT_EQ(digits.size(), 16u);
    EXPECT_EQ(font_cell(caption_glyph, ' ', 11), Cell(11, "......."));
    for (int c = 33; c <= 126; ++c) EXPECT_NE(font_cell(caption_glyph, c, 11), Cell(11, ".......")) << c;
    // Every pixel is background or ink.
    for (int c = 32; c <= 126; ++c)
        for (int i = 0; i < qv::kGlyphWidth * qv::kCaptionGlyphRows; ++i) {
            const uint8_t v = caption_glyph(c, 0)[i];
            EXPECT_TRUE(v == 0x00 || v == 0xFF) << c;
        }
    for (int d = 0; d < 16; ++d)
        for (int i = 0; i < qv::kGlyphWidth * qv::kDigitGlyphRows; ++i) {
            const uint8_t v = digit_row(d, 0)[i];
            EXPECT_TRUE(v == 0x00 || v == 0xFF) << d;
        }
}

// Characters 32..126 take their glyph, background included; every other
// byte shows its high digit on rows 0-4 and its low digit on rows 6-10,
// leaving row 5 as it was.
TEST_F(Glyphs, BytesWithoutAGlyphShowTwoHexDigits) {
    const uint32_t width = 20;
    const uint32_t row_length = 3 * width + 1;
    const struct {
        int byte;
        int high, low;  // -1: a caption glyph
    } cases[] = {{0x00, 0, 0}, {0x1F, 1, 15}, {0x7F, 7, 15}, {0x80, 8, 0}, {0xB0, 11, 0},
                 {0xB1, 11, 1}, {0xFF, 15, 15}, {'A', -1, -1}, {' ', -1, -1}, {'~', -1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        std::vector<uint8_t> rows(11 * row_length, 0x33);
        qv::DrawGlyph(rows.data(), row_length, 4, static_cast<uint8_t>(c.byte));
        if (c.high < 0) {
            EXPECT_EQ(read_cell(rows.data(), row_length, 4, 0, 11), font_cell(caption_glyph, c.byte, 11));
        } else {
            EXPECT_EQ(read_cell(rows.data(), row_length, 4, 0, 5), font_cell(digit_row, c.high, 5));
            EXPECT_EQ(read_cell(rows.data(), row_length, 4, 6, 5), font_cell(digit_row, c.low, 5));
            for (int i = 0; i < 21; ++i) EXPECT_EQ(rows[5 * row_length + 1 + 12 + i], 0x33) << "row 5 stays";
        }
        // Nothing outside the cell's 7 columns is written.
        for (int r = 0; r < 11; ++r)
            for (uint32_t b = 0; b < row_length; ++b) {
                const bool in_cell = b >= 1 + 3 * 4 && b < 1 + 3 * 11;
                if (!in_cell) {
                    EXPECT_EQ(rows[r * row_length + b], 0x33) << r << " " << b;
                }
            }
    }
}

// Text advances 8 pixels per character and stops before a glyph whose
// columns would reach the last pixel of the row (x + 7 must stay below the
// width).
TEST_F(Glyphs, TextStopsBeforeTheLastPixelOfTheRow) {
    const struct {
        uint32_t width;
        size_t drawn;
    } cases[] = {
        {22, 0},   // 15..21 would touch pixel 21, the last one
        {23, 1},
        {30, 1},   // 23..29 would touch pixel 29
        {50, 4},   // cells at 15, 23, 31, 39
        {342, 40},
        {343, 41},
        {350, 41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const uint32_t row_length = 3 * c.width + 1;
        std::vector<uint8_t> rows(12 * row_length, 0);
        const std::string text(60, '_');  // '_' inks all 7 columns of its row 9
        qv::DrawText(rows.data(), row_length, 15, text.c_str());
        std::string row9;
        for (uint32_t x = 0; x < c.width; ++x) row9 += rows[9 * row_length + 1 + 3 * x] ? 'X' : '.';
        std::string expected(c.width, '.');
        for (size_t k = 0; k < c.drawn; ++k) expected.replace(15 + 8 * k, 7, "XXXXXXX");
        EXPECT_EQ(row9, expected);
        EXPECT_EQ(rows[11 * row_length], 0) << "nothing below the 11 rows";
    }
}

// ---- the composed picture ------------------------------------------------------------

class Composition : public UnitClient {
  protected:
    qv::TaskSlot& slot = qv::screenshot_slot(1);

    void SetUp() override {
        UnitClient::SetUp();
    }
    void TearDown() override {
        qv::mem_fail_after(0);
        UnitClient::TearDown();
    }

    // A captured picture of width x height kept pixels whose every byte
    // differs from black and white: red = x, green = y, blue = 0x40.
    qv::ImageRecord* captured_picture(uint16_t width, uint16_t height, int8_t step = 1) {
        qv::image_release(slot.image);
        slot.image = qv::image_create();
        qv::ImageRecord* im = slot.image;
        im->sample_step = step;
        im->captured_width = static_cast<uint16_t>(width * step);
        im->captured_height = static_cast<uint16_t>(height * step);
        im->pixels_capacity = (3u * width + 1) * height;
        im->pixels = static_cast<uint8_t*>(qv::mem_alloc(im->pixels_capacity));
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* row = im->pixels + y * (3u * width + 1);
            row[0] = 0;
            for (uint32_t x = 0; x < width; ++x) {
                row[1 + 3 * x] = static_cast<uint8_t>(x + 1);
                row[2 + 3 * x] = static_cast<uint8_t>(y + 1);
                row[3 + 3 * x] = 0x40;
            }
        }
        return im;
    }

    void caption(const std::vector<std::string>& lines) {
        auto& c = qv::screenshot_state().caption;
        for (int k = 0; k < qv::kCaptionLines; ++k)
            std::strcpy(c[k], k < static_cast<int>(lines.size()) ? lines[k].c_str() : "");
    }
    std::string line(int k) { return qv::screenshot_state().caption[k - 1]; }

    uint32_t width() const {
        return static_cast<uint32_t>(slot.image->left_margin) + slot.image->image_width + slot.image->right_margin;
    }
    uint32_t height() const {
        return static_cast<uint32_t>(slot.image->top_margin) + slot.image->image_height + slot.image->bottom_margin;
    }
    uint32_t row_length() const { return 3 * width() + 1; }
    const uint8_t* pixel(uint32_t x, uint32_t y) const { return slot.image->canvas + y * row_length() + 1 + 3 * x; }
    bool is(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) const {
        const uint8_t* p = pixel(x, y);
        return p[0] == r && p[1] == g && p[2] == b;
    }
    bool grey(uint32_t x, uint32_t y) const { return is(x, y, 0x7F, 0x7F, 0x7F); }
    // The first row of caption line k (1..5).
    uint32_t caption_row(int k) const {
        return slot.image->top_margin + slot.image->image_height + 21 + 13 * (k - 1);
    }
};

// A 40-character line needs 8 x 40 + 30 = 350 pixels: a 308-pixel picture
// gets margins of 21; its last glyph covers columns 327 to 333.
TEST_F(Composition, TheLongestLineWidensTheMarginsSymmetrically) {
    const struct {
        uint16_t image_width;
        size_t longest;
        uint16_t margin;
        uint32_t width;
    } cases[] = {
        {308, 40, 21, 350},
        {308, 30, 10, 328},     // 270 pixels fit within the picture
        {100, 255, 985, 2070},
        {101, 255, 985, 2071},  // both margins grow together: one pixel over
        {1, 1, 19, 39},         // 38 pixels for one character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.image_width) + " / " + std::to_string(c.longest));
        captured_picture(c.image_width, 12);
        caption({"a", std::string(c.longest, 'w'), "", "b", "c"});
        ASSERT_TRUE(qv::ComposePicture(&host.ctx, slot, true));
        EXPECT_EQ(slot.image->left_margin, c.margin);
        EXPECT_EQ(slot.image->right_margin, c.margin);
        EXPECT_EQ(slot.image->top_margin, 10);
        EXPECT_EQ(slot.image->bottom_margin, 96);
        EXPECT_EQ(width(), c.width);
        EXPECT_EQ(height(), 10u + 12u + 96u);
        EXPECT_EQ(slot.image->canvas_size, height() * (3 * width() + 1));
    }
}

// Composed in pieces over several calls, the canvas is byte for byte the
// one-call picture, whether the captured rows are moved within their own
// grown buffer or copied into a canvas that is large enough already: every
// row written once (all bytes not holding captured rows start as garbage),
// no call past its share of rows, and the caption the one of the capture
// even when another job rewrites the shared lines in between.
TEST_F(Composition, PiecesMakeTheSamePictureAsOneCall) {
    const std::vector<std::string> lines = {"first", "second line", std::string(60, 'w'), "fourth", "fifth"};
    captured_picture(150, 37);
    caption(lines);
    ASSERT_TRUE(qv::ComposePicture(&host.ctx, slot, true));
    const std::vector<uint8_t> whole(slot.image->canvas, slot.image->canvas + slot.image->canvas_size);
    const uint32_t row_length = 3 * width() + 1;

    for (bool in_place : {true, false}) {
        for (uint32_t budget : {1u, row_length, 7 * row_length + 5, 100 * row_length}) {
            SCOPED_TRACE(std::to_string(in_place) + " / " + std::to_string(budget));
            qv::ImageRecord* im = captured_picture(150, 37);
            const uint32_t captured_bytes = im->pixels_capacity;
            if (!in_place) {
                im->canvas_capacity = static_cast<uint32_t>(whole.size()) + 100;
                im->canvas = static_cast<uint8_t*>(qv::mem_alloc(im->canvas_capacity));
            }
            caption(lines);
            ASSERT_TRUE(qv::ComposeBegin(&host.ctx, slot, true));
            ASSERT_EQ(im->canvas_size, whole.size());
            EXPECT_EQ(slot.compose.in_place, in_place ? 1 : 0);
            const uint32_t kept = in_place ? captured_bytes : 0;
            std::memset(im->canvas + kept, 0xAA, im->canvas_size - kept);
            const uint32_t share = budget / row_length > 0 ? budget / row_length : 1;
            int calls = 0;
            bool done = false;
            while (!done && calls < 1000) {
                caption({"another", "job", "", "", ""});
                const uint32_t before = slot.compose.rows_done;
                done = qv::ComposeRows(slot, budget);
                ++calls;
                EXPECT_LE(slot.compose.rows_done - before, share);
            }
            ASSERT_TRUE(done);
            EXPECT_EQ(calls, static_cast<int>((height() + share - 1) / share));
            EXPECT_EQ(slot.compose.active, 0);
            EXPECT_EQ(im->pixels, nullptr) << "the captured rows are released once composed";
            EXPECT_TRUE(std::equal(whole.begin(), whole.end(), im->canvas));
        }
    }
}

TEST_F(Composition, CaptionLinesStartAtFifteenBelowThePicture) {
    captured_picture(308, 20);
    const std::string forty(40, '_');
    caption({"_", "__", forty, "____", "_____"});
    ASSERT_TRUE(qv::ComposePicture(&host.ctx, slot, true));
    ASSERT_EQ(width(), 350u);
    // '_' inks row 9 of its cell across all 7 columns.
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        const uint32_t ink_row = caption_row(k) + 9;
        const size_t length = k == 3 ? 40 : static_cast<size_t>(k);
        EXPECT_FALSE(is(14, ink_row, 0xFF, 0xFF, 0xFF));
        EXPECT_TRUE(is(15, ink_row, 0xFF, 0xFF, 0xFF));
        const uint32_t last = static_cast<uint32_t>(15 + 8 * (length - 1));
        EXPECT_TRUE(is(last + 6, ink_row, 0xFF, 0xFF, 0xFF));
        EXPECT_TRUE(is(last + 7, ink_row, 0, 0, 0));
        EXPECT_TRUE(is(last + 6, ink_row - 1, 0, 0, 0));
    }
    EXPECT_TRUE(is(333, caption_row(3) + 9, 0xFF, 0xFF, 0xFF));  // columns 327..333
    EXPECT_TRUE(is(327, caption_row(3) + 9, 0xFF, 0xFF, 0xFF));
    EXPECT_TRUE(is(334, caption_row(3) + 9, 0, 0, 0));
    EXPECT_EQ(caption_row(1), 10u + 20u + 21u);
    EXPECT_EQ(caption_row(5), 10u + 20u + 73u);
}

// Frame rows 0, the separator 9 rows under the picture and the last row are
// grey; so are the first and last pixel of every row.  The picture sits in
// the margins as captured; everything else is black; filter bytes are 0.
TEST_F(Composition, FrameAndPictureLayout) {
    captured_picture(64, 30);
    caption({"", "", "", "", "x"});
    ASSERT_TRUE(qv::ComposePicture(&host.ctx, slot, true));
    const uint32_t w = width(), h = height();
    const uint32_t separator = 10 + 30 + 9;
    for (uint32_t y = 0; y < h; ++y) {
        EXPECT_EQ(slot.image->canvas[y * row_length()], 0) << y;
        for (uint32_t x = 0; x < w; ++x) {
            const bool frame = y == 0 || y == separator || y == h - 1 || x == 0 || x == w - 1;
            const bool picture = y >= 10 && y < 40 && x >= slot.image->left_margin &&
                                 x < slot.image->left_margin + 64u;
            const bool caption_area = y >= caption_row(1) && y < caption_row(5) + 11 && x >= 15 && x < 22;
            if (frame) {
                ASSERT_TRUE(grey(x, y)) << x << "," << y;
            } else if (picture) {
                const uint32_t px = x - slot.image->left_margin, py = y - 10;
                ASSERT_TRUE(is(x, y, static_cast<uint8_t>(px + 1), static_cast<uint8_t>(py + 1), 0x40)) << x << "," << y;
            } else if (!caption_area) {
                ASSERT_TRUE(is(x, y, 0, 0, 0)) << x << "," << y;
            }
        }
    }
}

// Without a pixels buffer the picture area stays black; sampled captures
// are shown at their kept size.
TEST_F(Composition, PictureSizesFollowTheCapture) {
    const struct {
        uint16_t captured_width, captured_height;
        int8_t step;
        uint16_t image_width, image_height;
    } cases[] = {{64, 30, 1, 64, 30}, {64, 30, 2, 32, 15}, {64, 30, 4, 16, 7}, {0, 0, 1, 1, 1}, {3, 3, 4, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.captured_width) + "/" + std::to_string(c.step));
        qv::image_release(slot.image);
        slot.image = qv::image_create();
        slot.image->captured_width = c.captured_width;
        slot.image->captured_height = c.captured_height;
        slot.image->sample_step = c.step;
        caption({"a"});
        ASSERT_TRUE(qv::ComposePicture(&host.ctx, slot, false));
        EXPECT_EQ(slot.image->image_width, c.image_width);
        EXPECT_EQ(slot.image->image_height, c.image_height);
        for (uint32_t y = 10; y < 10u + c.image_height; ++y)
            for (uint32_t x = slot.image->left_margin; x < slot.image->left_margin + c.image_width; ++x)
                ASSERT_TRUE(is(x, y, 0, 0, 0));
    }
}

// The status byte at index 23 of line 1 shows as a small B over 1 or 0.
TEST_F(Composition, TheStatusByteShowsTheOutcome) {
    for (bool captured : {true, false}) {
        SCOPED_TRACE(captured);
        captured_picture(64, 30);
        caption({"Quorvane Client REF - [?] Alice / dm1", "b"});
        ASSERT_TRUE(qv::ComposePicture(&host.ctx, slot, captured));
        EXPECT_EQ(static_cast<uint8_t>(line(1)[23]), captured ? 0xB1 : 0xB0);
        const uint8_t* rows = slot.image->canvas + caption_row(1) * row_length();
        const int x = 15 + 8 * 23;
        EXPECT_EQ(read_cell(rows, row_length(), x, 0, 5), font_cell(digit_row, 0xB, 5));
        EXPECT_EQ(read_cell(rows, row_length(), x, 5, 1), Cell{"......."});
        EXPECT_EQ(read_cell(rows, row_length(), x, 6, 5), font_cell(digit_row, captured ? 1 : 0, 5));
        // Its neighbours are ordinary glyphs.
        EXPECT_EQ(read_cell(rows, row_length(), x - 8, 0, 11), font_cell(caption_glyph, '[', 11));
        EXPECT_EQ(read_cell(rows, row_length(), x + 8, 0, 11), font_cell(caption_glyph, ']', 11));
    }
}

// Line 5 is filled with the success form when the capture stage left it
// empty; the number of failed attempts follows when there were any.
TEST_F(Composition, LineFiveDescribesTheKeptImage) {
    const struct {
        uint16_t width, height;
        int8_t step;
        int32_t attempts;
        const char* preset;
        const char* line5;
    } cases[] = {
        {308, 232, 1, 0, "", "Image 308x232, sample step 1"},
        {272, 136, 2, 3, "", "Image 272x136, sample step 2 (3)"},
        {10, 10, 4, 1, "", "Image 10x10, sample step 4 (1)"},
        {10, 10, 1, 2, "kept as it is", "kept as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line5);
        captured_picture(c.width, c.height, c.step);
        slot.capture_attempts = c.attempts;
        caption({"1", "2", "3", "4", c.preset});
        ASSERT_TRUE(qv::ComposePicture(&host.ctx, slot, true));
        EXPECT_EQ(line(5), c.line5);
    }
}

TEST_F(Composition, NoMemoryForTheCanvasPrintsTheNotice) {
    captured_picture(64, 30);
    caption({"a", "b", "c", "d", "e"});
    qv::mem_fail_after(1);
    EXPECT_FALSE(qv::ComposePicture(&host.ctx, slot, true));
    EXPECT_EQ(host.console, std::vector<std::string>{qv::screenshot_memory_notice()});
    EXPECT_EQ(slot.image->canvas, nullptr);
    EXPECT_EQ(slot.image->canvas_capacity, 0u);
}

// A canvas that is large enough already is used as it is.
TEST_F(Composition, ALargeEnoughCanvasIsReused) {
    captured_picture(64, 30);
    slot.image->canvas_capacity = 400000;
    slot.image->canvas = static_cast<uint8_t*>(qv::mem_alloc(slot.image->canvas_capacity));
    std::memset(slot.image->canvas, 0xEE, slot.image->canvas_capacity);
    uint8_t* before = slot.image->canvas;
    caption({"a"});
    ASSERT_TRUE(qv::ComposePicture(&host.ctx, slot, true));
    EXPECT_EQ(slot.image->canvas, before);
    EXPECT_EQ(slot.image->canvas_capacity, 400000u);
    EXPECT_TRUE(is(5, 5, 0, 0, 0)) << "cleared before drawing";
}

// ---- caption lines ---------------------------------------------------------------------

class CaptionLines : public UnitClient {
  protected:
    qv::TaskSlot slot{};
    void SetUp() override {
        UnitClient::SetUp();
        start();
        qvhost::add_answer(host, QV_QUERY_VALUE, "PlayerName", 0, "Alice");
        qvhost::add_answer(host, QV_QUERY_VALUE, "MapName", 0, "dm_tower");
        qvhost::add_answer(host, QV_QUERY_VALUE, "ServerName", 0, "Friday Night");
        qvhost::add_cvar(host, "r_gamma", "1.3");
        host.server_address = "10.0.0.5:27960";
    }
    std::string line(int k) { return qv::screenshot_state().caption[k - 1]; }
    void build(const char* request, int32_t number, qv::CaptureOptions o = {308, 232, 50, 50, 1, 640, 480}) {
        std::strcpy(slot.request, request);
        slot.request_number = number;
        qv::BuildCaptionLines(&host.ctx, slot, o);
    }
};

TEST_F(CaptionLines, ServerRequestLines) {
    std::strcpy(qv::screenshot_state().caption[4], "from an earlier attempt");
    build("17", 17, {308, 232, 0, 100, 1, 640, 480});
    EXPECT_EQ(line(1), "Quorvane Client REF - [?] Alice / dm_tower");
    EXPECT_EQ(line(1)[qv::kStatusIndex], '?');
    EXPECT_EQ(line(2), "000017 10.0.0.5:27960 Friday Night");
    EXPECT_EQ(line(3), "*?" + std::string(31, ' ') + "* 1.3");
    EXPECT_EQ(line(4), "Requested 640x480 at X=0% Y=100%");
    EXPECT_EQ(line(5), "");
}

TEST_F(CaptionLines, PlayerRequestShowsTheLocalCaptureTime) {
    slot.capture_time = 1700000000u;
    build("", 0);
    const std::time_t t = 1700000000;
    const std::tm* parts = std::localtime(&t);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Player: %04d.%02d.%02d %02d:%02d:%02d", parts->tm_year + 1900,
                  parts->tm_mon + 1, parts->tm_mday, parts->tm_hour, parts->tm_min, parts->tm_sec);
    EXPECT_EQ(line(2), expected);
}

// Line 3: the GUID the server assigned between stars, or the host's GUID
// text when the server assigned an empty one; then the game variable.
TEST_F(CaptionLines, GuidLineForms) {
    std::strcpy(host.ctx.guid_text, "0123456789abcdef0123456789abcdef");
    const struct {
        const char* assigned;
        const char* gamma;  // nullptr: the variable is unknown
        std::string line3;
    } cases[] = {
        {"?", "1.3", "*?" + std::string(31, ' ') + "* 1.3"},
        {"FEDCBA9876543210FEDCBA9876543210", "1.3", "*FEDCBA9876543210FEDCBA9876543210* 1.3"},
        {"", "1.3", "0123456789abcdef0123456789abcdef 1.3"},
        {"", nullptr, "0123456789abcdef0123456789abcdef "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line3);
        qvhost::reset_tables(host);
        if (c.gamma) qvhost::add_cvar(host, "r_gamma", c.gamma);
        qv::set_server_guid_text(c.assigned);
        build("17", 17);
        EXPECT_EQ(line(3), c.line3);
    }
}

// Host items the host does not answer show as empty, never as their names.
TEST_F(CaptionLines, UnansweredItemsAreEmpty) {
    qvhost::reset_tables(host);
    build("17", 123456);
    EXPECT_EQ(line(1), "Quorvane Client REF - [?]  / ");
    EXPECT_EQ(line(2), "123456 offline ");
}

}  // namespace
}  // namespace qvtest
