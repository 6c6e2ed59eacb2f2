// features/screenshots/compose.cpp -- the five caption lines and the composed
// picture.
//
// The picture is framed by a grey border with a grey separator under the
// image; the caption lines are drawn in white on black below it.  The frame
// widens symmetrically when the longest caption line needs more room than
// the image.
#include "features/screenshots/compose.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/console.h"
#include "base/game_vars.h"
#include "features/screenshots/fonts.h"
#include "base/util/hidden_text.h"
#include "base/util/memory.h"
#include "base/util/text.h"

namespace qv {

namespace {

using CaptionLine = char[kCaptionLineSize];

// Host items shown on caption line 1.
const char* player_item_name() { return QV_HIDDEN("PlayerName"); }
const char* map_item_name() { return QV_HIDDEN("MapName"); }

void build_identification_line(QvGameContext* ctx, CaptionLine& line) {
    char player[kCaptionLineSize];
    char map[kCaptionLineSize];
    query_host_item(ctx, player_item_name(), player);
    query_host_item(ctx, map_item_name(), map);
    // The game code is padded to three characters, so that the status
    // placeholder always lands at kStatusIndex.
    QV_HIDDEN_FORMAT(format_cut, (line, sizeof line), "Quorvane Client %-3.3s - [?] %s / %s", game_code(), player, map);
}

void build_request_line(QvGameContext* ctx, const TaskSlot& slot, CaptionLine& line) {
    if (slot.request[0] != '\0') {
        char server[kCaptionLineSize];
        query_host_item(ctx, server_item_name(), server);
        format_cut(line, sizeof line, "%06d %s %s", static_cast<int>(slot.request_number),
                   query_server_address(ctx), server);
        return;
    }
    const plat::LocalTime t = plat::local_time_of(slot.capture_time);
    format_cut(line, sizeof line, "Player: %04u.%02u.%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
               t.second);
}

void build_guid_line(QvGameContext* ctx, CaptionLine& line) {
    const char* assigned = server_guid_text();
    if (assigned[0] != '\0') {
        format_cut(line, sizeof line, "*%-32s* ", assigned);
    } else {
        char guid[sizeof ctx->guid_text + 1];
        copy_cut(guid, sizeof guid, ctx->guid_text);  // the host's field need not be terminated
        format_cut(line, sizeof line, "%-32s ", guid);
    }
    char value[kCvarBufferSize];
    copy_cut(value, QV_HIDDEN("r_gamma"));
    read_var(ctx, value);
    append_cut(line, value);
}

void build_success_line(const TaskSlot& slot, const ImageRecord& im, CaptionLine& line) {
    QV_HIDDEN_FORMAT(format_cut, (line, sizeof line), "Image %ux%u, sample step %d",
        static_cast<unsigned>(im.image_width), static_cast<unsigned>(im.image_height),
        static_cast<int>(im.sample_step));
    if (slot.capture_attempts > 0) {
        char attempts[16];
        format_cut(attempts, sizeof attempts, " (%d)", static_cast<int>(slot.capture_attempts));
        append_cut(line, attempts);
    }
}

void grey_pixel(uint8_t* p) { p[0] = p[1] = p[2] = kFrameGrey; }

void grey_row(uint8_t* row, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) grey_pixel(row + 1 + 3 * x);
}

}  // namespace

// ---- host values ----------------------------------------------------------------

void query_host_item(QvGameContext* ctx, const char* name, char (&out)[kCaptionLineSize]) {
    copy_cut(out, name);
    const int32_t result = ctx->query ? ctx->query(QV_QUERY_VALUE, out) : 1;
    out[kCaptionLineSize - 1] = '\0';
    if (result != 0) out[0] = '\0';  // a refused query must not show the item's name as its value
}

const char* query_server_address(QvGameContext* ctx) {
    char probe[QV_QUERY_BUFFER_SIZE] = "";
    const int32_t answer = ctx->query ? ctx->query(QV_QUERY_SERVER_ADDRESS, probe) : 0;
    return answer ? reinterpret_cast<const char*>(static_cast<intptr_t>(answer)) : "";
}

const char* server_item_name() { return QV_HIDDEN("ServerName"); }

// ---- caption --------------------------------------------------------------------

const char* capture_failure_note() { return QV_HIDDEN("Screen capture failed"); }
const char* screenshot_memory_notice() { return QV_HIDDEN("Screenshot dropped: not enough memory"); }

void BuildCaptionLines(QvGameContext* ctx, const TaskSlot& slot, const CaptureOptions& options) {
    auto& caption = screenshot_state().caption;
    build_identification_line(ctx, caption[0]);
    build_request_line(ctx, slot, caption[1]);
    build_guid_line(ctx, caption[2]);
    QV_HIDDEN_FORMAT(format_cut, (caption[3], sizeof caption[3]), "Requested %dx%d at X=%d%% Y=%d%%",
        static_cast<int>(options.requested_width), static_cast<int>(options.requested_height),
        static_cast<int>(options.x), static_cast<int>(options.y));
    // Line 5 belongs to this attempt alone: a retry that succeeds shows the
    // success form, not the note of the attempt before.
    caption[4][0] = '\0';
}

// ---- composition ----------------------------------------------------------------

namespace {

struct Layout {
    uint32_t width, height, row_length, separator;
};

Layout layout_of(const ImageRecord& im) {
    Layout l;
    l.width = static_cast<uint32_t>(im.left_margin) + im.image_width + im.right_margin;
    l.height = static_cast<uint32_t>(im.top_margin) + im.image_height + im.bottom_margin;
    l.row_length = 3 * l.width + 1;
    l.separator = static_cast<uint32_t>(im.top_margin) + im.image_height + kSeparatorOffset;
    return l;
}

// One row of the canvas: the captured row where the picture lies (without
// its filter byte), black around it, and the frame (top, separator and
// bottom rows, and the two side columns).  Rows go from the bottom up, so
// that in place every captured row is moved before a row written later
// reaches it: row y of the canvas starts past the end of captured row y.
// Without captured rows (the capture failed early) the picture area stays
// black.
void compose_row(const ImageRecord& im, const ComposeProgress& c, const Layout& l, uint32_t y) {
    uint8_t* row = im.canvas + y * l.row_length;
    const uint8_t* source = c.in_place ? im.canvas : im.pixels;
    const uint32_t source_row = 3u * im.image_width + 1;
    const uint32_t picture_y = y - im.top_margin;
    const bool picture = source && y >= im.top_margin && picture_y < im.image_height &&
                         static_cast<uint64_t>(picture_y + 1) * source_row <= c.source_capacity;
    if (picture) {
        const uint32_t left = 1 + 3u * im.left_margin;
        std::memmove(row + left, source + picture_y * source_row + 1, 3u * im.image_width);
        std::memset(row, 0, left);
        std::memset(row + left + 3u * im.image_width, 0, l.row_length - left - 3u * im.image_width);
    } else {
        std::memset(row, 0, l.row_length);
    }
    if (y == 0 || y == l.separator || y + 1 == l.height) {
        grey_row(row, l.width);
    } else {
        grey_pixel(row + 1);
        grey_pixel(row + 1 + 3 * (l.width - 1));
    }
}

}  // namespace

namespace {

// The image size and the margins of the composed picture (line 5 of the
// caption is the success line when empty), written into im.
void lay_out(ImageRecord& im, const TaskSlot& slot, CaptionLine* caption) {
    const int32_t step = im.sample_step < 1 ? 1 : im.sample_step;
    im.image_width = static_cast<uint16_t>(im.captured_width / step > 0 ? im.captured_width / step : 1);
    im.image_height = static_cast<uint16_t>(im.captured_height / step > 0 ? im.captured_height / step : 1);
    if (caption[4][0] == '\0') build_success_line(slot, im, caption[4]);

    size_t longest = 0;
    for (int k = 0; k < kCaptionLines; ++k) longest = std::max(longest, std::strlen(caption[k]));
    const uint32_t text_width = static_cast<uint32_t>(kGlyphAdvance * longest + 30);
    im.bottom_margin = static_cast<uint16_t>(im.bottom_margin + kCaptionBottomExtra);
    while (text_width > static_cast<uint32_t>(im.left_margin) + im.image_width + im.right_margin) {
        ++im.left_margin;
        ++im.right_margin;
    }
}

uint64_t canvas_bytes(const ImageRecord& im) {
    const Layout l = layout_of(im);
    return static_cast<uint64_t>(l.height) * l.row_length;
}

}  // namespace

uint64_t PlannedCanvasSize(const TaskSlot& slot, const ImageRecord& captured) {
    ImageRecord im = captured;
    CaptionLine caption[kCaptionLines];
    std::memcpy(caption, screenshot_state().caption, sizeof caption);
    lay_out(im, slot, caption);
    return canvas_bytes(im);
}

bool ComposeBegin(QvGameContext* ctx, TaskSlot& slot, bool captured) {
    ImageRecord& im = *slot.image;
    auto& caption = screenshot_state().caption;
    caption[0][kStatusIndex] = static_cast<char>(captured ? kStatusCaptured : kStatusFailed);
    lay_out(im, slot, caption);

    const uint64_t size = canvas_bytes(im);
    ComposeProgress& c = slot.compose;
    // The captured rows: those the capture wrote, else the whole buffer.
    c.source_capacity = !im.pixels ? 0 : im.captured_size ? im.captured_size : im.pixels_capacity;
    c.in_place = 0;
    if (size > im.canvas_capacity) {
        // The captured rows' own buffer becomes the canvas: the job never
        // holds the capture and the picture side by side.  The capture
        // stage gives it the canvas's size from the start; otherwise it
        // grows here.
        mem_free(im.canvas);
        im.canvas = nullptr;
        im.canvas_capacity = 0;
        // A picture beyond 32-bit sizes cannot be held: treated as out of memory.
        uint8_t* grown = size > UINT32_MAX             ? nullptr
                         : im.pixels_capacity >= size ? im.pixels
                                                      : static_cast<uint8_t*>(mem_resize(im.pixels, static_cast<size_t>(size)));
        if (!grown) {
            ConsolePrint(ctx, 0, "%s", screenshot_memory_notice());
            return false;
        }
        const uint32_t held = im.pixels_capacity >= size ? im.pixels_capacity : static_cast<uint32_t>(size);
        c.in_place = im.pixels ? 1 : 0;
        im.pixels = nullptr;
        im.pixels_capacity = 0;
        im.captured_size = 0;
        im.canvas = grown;
        im.canvas_capacity = held;
    }
    im.canvas_size = static_cast<uint32_t>(size);
    std::memcpy(c.caption, caption, sizeof c.caption);
    c.rows_done = 0;
    c.active = 1;
    return true;
}

bool ComposeRows(TaskSlot& slot, uint32_t max_bytes) {
    ImageRecord& im = *slot.image;
    ComposeProgress& c = slot.compose;
    const Layout l = layout_of(im);
    const uint32_t rows = max_bytes / l.row_length > 0 ? max_bytes / l.row_length : 1;
    const uint32_t end = l.height - c.rows_done > rows ? c.rows_done + rows : l.height;
    for (; c.rows_done < end; ++c.rows_done) compose_row(im, c, l, l.height - 1 - c.rows_done);
    if (c.rows_done < l.height) return false;

    const uint32_t first_line = static_cast<uint32_t>(im.top_margin) + im.image_height + kCaptionOffset;
    for (int k = 0; k < kCaptionLines; ++k)
        DrawText(im.canvas + (first_line + kCaptionLineSpacing * k) * l.row_length, l.row_length, kCaptionX,
                 c.caption[k]);
    // The captured rows, when they had a buffer of their own, are not needed again.
    mem_free(im.pixels);
    im.pixels = nullptr;
    im.pixels_capacity = 0;
    im.captured_size = 0;
    c.active = 0;
    return true;
}

bool ComposePicture(QvGameContext* ctx, TaskSlot& slot, bool captured) {
    if (!ComposeBegin(ctx, slot, captured)) return false;
    ComposeRows(slot, UINT32_MAX);
    return true;
}

}  // namespace qv
