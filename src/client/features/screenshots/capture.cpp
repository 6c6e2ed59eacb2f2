// features/screenshots/capture.cpp -- CaptureScreen: one picture of the screen area
// that the game window covers.
//
// The primary surface is locked only while the region's rows are copied, in
// the surface's own format, into scratch rows (the record's canvas); the
// sampling and the conversion to 8-bit red, green and blue happen on that
// copy after the unlock.  The result is stored as PNG scanlines in the
// record's pixels.  Everything reaches the screen through platform/screen.h.
#include "features/screenshots/capture.h"

#include <cstdint>
#include <cstring>

#include "base/platform/screen.h"
#include "base/util/hidden_text.h"
#include "base/util/memory.h"
#include "base/util/random.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr size_t kFailureTextSize = 256;
// A surface still busy after this many locks is taken as unavailable; the
// capture stage tries again in a later pass.
constexpr int kLockTries = 8;
// Buffer sizes are kept in 32-bit fields and allocated through a 32-bit
// size on the target; larger requests cannot be allocated.
constexpr uint64_t kLargestBuffer = SIZE_MAX < UINT32_MAX ? SIZE_MAX : UINT32_MAX;

uint16_t clamp16(int64_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v); }

// Whole bytes per pixel of the surface, as the row copy reads them (a 15-bit
// pixel takes two bytes); at most 4, the width of a scratch pixel.
uint32_t source_bytes_per_pixel(uint32_t bit_depth) {
    const uint32_t bytes = (bit_depth + 7) / 8;
    return bytes > 4 ? 4 : bytes;
}

uint8_t* alloc_zeroed(uint64_t size) {
    if (size > kLargestBuffer) return nullptr;
    auto* p = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size)));
    if (p) std::memset(p, 0, static_cast<size_t>(size));
    return p;
}

// ---- failure texts ------------------------------------------------------
// Size and memory failures carry the final-failure marker: another attempt
// with the same request cannot do better.  The others may pass on a later
// pass (the player brings the game to the front, the display settles).

void size_text(char* text, int32_t width, int32_t height) {
    QV_HIDDEN_FORMAT(format_cut, (text, kFailureTextSize), "Capture %s: no region in %dx%d",
        capture_final_failure_marker(), static_cast<int>(width), static_cast<int>(height));
}

void memory_text(char* text, int32_t width, int32_t height) {
    QV_HIDDEN_FORMAT(format_cut, (text, kFailureTextSize), "Capture %s: no memory for %dx%d",
        capture_final_failure_marker(), static_cast<int>(width), static_cast<int>(height));
}

void not_in_front_text(char* text) { format_cut(text, kFailureTextSize, "%s", QV_HIDDEN("Capture: game not in front")); }

void not_shown_text(char* text) { format_cut(text, kFailureTextSize, "%s", QV_HIDDEN("Capture: game window not shown")); }

void single_colour_text(char* text) {
    format_cut(text, kFailureTextSize, "%s", QV_HIDDEN("Capture: picture of a single colour"));
}

// ---- conversion ---------------------------------------------------------

// Converts the kept pixels of one scratch row into red, green and blue at
// out; returns the end of the written bytes.  Every kept pixel is compared
// with the first kept pixel of the picture (*first < 0 until there is one).
uint8_t* convert_row(const uint8_t* row, uint32_t width, uint32_t step, uint32_t bit_depth,
                     const plat::ScreenColour* palette, uint8_t* out, int32_t* first, bool* varied) {
    auto put = [&](uint8_t r, uint8_t g, uint8_t b) {
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out += 3;
        const int32_t colour = (r << 16) | (g << 8) | b;
        if (*first < 0)
            *first = colour;
        else if (colour != *first)
            *varied = true;
    };
    switch (bit_depth) {
        case 8:
            for (uint32_t x = 0; x < width; x += step) {
                const plat::ScreenColour& c = palette[row[x]];
                put(c.red, c.green, c.blue);
            }
            break;
        case 15:
            for (uint32_t x = 0; x < width; x += step) {
                const uint32_t p = row[2 * x] | (row[2 * x + 1] << 8);
                put(static_cast<uint8_t>(((p >> 10) & 31) << 3), static_cast<uint8_t>(((p >> 5) & 31) << 3),
                    static_cast<uint8_t>((p & 31) << 3));
            }
            break;
        case 16:
            for (uint32_t x = 0; x < width; x += step) {
                const uint32_t p = row[2 * x] | (row[2 * x + 1] << 8);
                put(static_cast<uint8_t>((p >> 11) << 3), static_cast<uint8_t>(((p >> 5) & 63) << 2),
                    static_cast<uint8_t>((p & 31) << 3));
            }
            break;
        case 24:
            for (uint32_t x = 0; x < width; x += step) put(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
            break;
        case 32:
            for (uint32_t x = 0; x < width; x += step) put(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
            break;
        default:  // a format we cannot read: black
            for (uint32_t x = 0; x < width; x += step) put(0, 0, 0);
            break;
    }
    return out;
}

}  // namespace

const char* capture_final_failure_marker() { return QV_HIDDEN("fatal"); }

int CaptureScreen(ImageRecord* record, int32_t width, int32_t height, int32_t x, int32_t y, int32_t sample_step,
                  char* text, QvGameContext* /*ctx*/) {
    if (width < 1 || height < 1) {
        size_text(text, width, height);
        return 0;
    }

    // Fresh buffers: the picture, and scratch rows whose unread parts stay
    // black.  Sizes in 64 bits: a request too large for the target's
    // address space fails as an allocation instead of wrapping around.
    const uint64_t pixels_size = (3 * static_cast<uint64_t>(width) + 1) * static_cast<uint64_t>(height);
    const uint64_t scratch_size = (static_cast<uint64_t>(height) + 1) * static_cast<uint64_t>(width) * 4;
    mem_free(record->pixels);
    record->pixels = alloc_zeroed(pixels_size);
    record->pixels_capacity = record->pixels ? static_cast<uint32_t>(pixels_size) : 0;
    record->captured_height = clamp16(height);
    record->captured_width = clamp16(width);
    mem_free(record->canvas);
    record->canvas = alloc_zeroed(scratch_size);
    record->canvas_capacity = record->canvas ? static_cast<uint32_t>(scratch_size) : 0;
    if (!record->pixels || !record->canvas) {
        memory_text(text, width, height);
        return 0;
    }

    record->vertical = static_cast<uint16_t>(y);
    record->horizontal = static_cast<uint16_t>(x);
    const uint32_t step = sample_step == 1 || sample_step == 2 || sample_step == 4 ? static_cast<uint32_t>(sample_step) : 1;
    record->sample_step = static_cast<int8_t>(step);

    const plat::ScreenBackend& screen = plat::screen();
    plat::ScreenSession session{};

    plat::ScreenWindow window = 0;
    if (!screen.foreground_window(&session, &window) || !screen.window_is_own(&session, window)) {
        screen.release(&session);
        not_in_front_text(text);
        return 0;
    }

    plat::ScreenPlacement placement{};
    if (!screen.window_placement(&session, window, &placement) || (placement.show_state & 1u) == 0) {
        screen.release(&session);
        not_shown_text(text);
        return 0;
    }
    const plat::ScreenRect& normal = placement.normal;
    record->window_width = clamp16(static_cast<int64_t>(normal.right) - normal.left);
    record->window_height = clamp16(static_cast<int64_t>(normal.bottom) - normal.top);

    // From here on every failure ends as a single-colour picture: nothing
    // of the screen was read.
    if (screen.open_surface(&session) != plat::kScreenOk) {
        screen.release(&session);
        single_colour_text(text);
        return 0;
    }

    // Out-of-range percentages (negative ones included) take a random place.
    if (record->vertical > 100) record->vertical = static_cast<uint16_t>(random_next() % 101);
    if (record->horizontal > 100) record->horizontal = static_cast<uint16_t>(random_next() % 101);

    plat::ScreenLock lock{};
    plat::ScreenResult locked = plat::kScreenBusy;
    for (int i = 0; i < kLockTries && locked == plat::kScreenBusy; ++i) locked = screen.lock_surface(&session, &lock);
    if (locked != plat::kScreenOk) {
        screen.release(&session);
        single_colour_text(text);
        return 0;
    }
    record->bit_depth = lock.bit_depth;
    record->pitch = lock.pitch;

    // The region within the window, then its place on the surface.
    uint32_t cw = record->captured_width < record->window_width ? record->captured_width : record->window_width;
    cw -= cw % step;
    const uint32_t ch = record->captured_height < record->window_height ? record->captured_height : record->window_height;
    record->captured_width = static_cast<uint16_t>(cw);
    record->captured_height = static_cast<uint16_t>(ch);
    record->vertical = static_cast<uint16_t>((record->window_height - ch) * record->vertical / 100);
    record->horizontal = static_cast<uint16_t>((record->window_width - cw) * record->horizontal / 100);

    // Copy the rows, only where they lie on the surface.
    const uint32_t bytes_per_pixel = source_bytes_per_pixel(lock.bit_depth);
    const int64_t first_row = static_cast<int64_t>(normal.top) + record->vertical;
    const int64_t first_byte = (static_cast<int64_t>(normal.left) + record->horizontal) * bytes_per_pixel;
    const int64_t copy_begin = first_byte > 0 ? first_byte : 0;
    const int64_t row_end = first_byte + static_cast<int64_t>(cw) * bytes_per_pixel;
    const int64_t copy_end = row_end < static_cast<int64_t>(lock.pitch) ? row_end : static_cast<int64_t>(lock.pitch);
    const size_t scratch_row = static_cast<size_t>(cw) * 4;
    if (copy_end > copy_begin) {
        const size_t length = static_cast<size_t>(copy_end - copy_begin);
        const size_t into = static_cast<size_t>(copy_begin - first_byte);
        for (uint32_t r = 0; r < ch; ++r) {
            const int64_t screen_row = first_row + r;
            if (screen_row < 0) continue;
            if (screen_row >= static_cast<int64_t>(lock.height)) break;
            std::memcpy(record->canvas + r * scratch_row + into,
                        lock.bits + static_cast<size_t>(screen_row) * lock.pitch + static_cast<size_t>(copy_begin), length);
        }
    }
    screen.unlock_surface(&session);

    // Colours of an 8-bit surface: its own palette, else the system's.  A
    // palette that cannot be read leaves the colours black.
    plat::ScreenColour palette[plat::kPaletteEntries]{};
    if (lock.bit_depth == 8) {
        const plat::ScreenResult own = screen.surface_palette(&session, palette);
        if (own == plat::kScreenAbsent) {
            if (screen.system_palette(&session, palette) != plat::kScreenOk) std::memset(palette, 0, sizeof palette);
        } else if (own != plat::kScreenOk) {
            std::memset(palette, 0, sizeof palette);
        }
    }

    int32_t first = -1;
    bool varied = false;
    uint8_t* out = record->pixels;
    for (uint32_t row = 0; row < ch; row += step) {
        *out++ = 0;  // filter byte
        out = convert_row(record->canvas + row * scratch_row, cw, step, lock.bit_depth, palette, out, &first, &varied);
    }
    screen.release(&session);

    if (!varied) {
        single_colour_text(text);
        return 0;
    }
    return 1;
}

}  // namespace qv
