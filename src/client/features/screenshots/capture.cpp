// features/screenshots/capture.cpp -- CaptureScreen: one picture of the screen area
// that the game window covers.
//
// The region is first limited to the game window; every buffer is sized
// from that region, never from the request.  The backend then covers only
// the part of the region on the screen: a backend that hands over the live
// surface (DirectDraw) keeps it locked only while the kept rows are copied
// into scratch rows (the record's canvas), and one that fetches a copy (X11)
// is read directly.  Sampling and the conversion to 8-bit red, green and
// blue write the record's pixels as PNG scanlines in one pass; parts of the
// region off the screen come out as a zero pixel would.  Everything reaches
// the screen through platform/screen.h.
#include "features/screenshots/capture.h"

#include <cstdint>
#include <cstring>

#include "base/platform/screen.h"
#include "base/util/hidden_text.h"
#include "base/util/memory.h"
#include "base/util/random.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"
#include "features/screenshots/pixel_rows.h"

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

// The captured rows' buffer released; the record holds none.
void release_pixels(ImageRecord* record) {
    mem_free(record->pixels);
    record->pixels = nullptr;
    record->pixels_capacity = 0;
    record->captured_size = 0;
}

uint8_t* alloc_buffer(uint64_t size) {
    if (size > kLargestBuffer) return nullptr;
    return static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size)));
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

// The kept pixels of one region row: columns 0, step, 2 step, ... below
// width.  Columns visible_begin .. visible_end - 1 are read from source (which
// holds column visible_begin first); the others, and every column when
// source is null, convert as zero bytes would.
struct RowSource {
    const uint8_t* source;
    uint32_t visible_begin, visible_end;
};

// Writes the red, green and blue of the kept pixels at out; returns the end
// of the written bytes.  Every kept pixel is compared with the first kept
// pixel of the picture (*first < 0 until there is one).
uint8_t* convert_row(const RowSource& row, uint32_t width, uint32_t step, uint32_t bit_depth,
                     const plat::ScreenColour* palette, uint8_t* out, int32_t* first_kept, bool* any_varied) {
    // Kept in locals: stores through out could otherwise alias them.
    int32_t first = *first_kept;
    uint32_t differs = 0;
    auto put = [&](uint8_t r, uint8_t g, uint8_t b) {
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out += 3;
        const int32_t colour = (r << 16) | (g << 8) | b;
        if (first < 0) first = colour;
        differs |= static_cast<uint32_t>(colour ^ first);
    };
    struct Finish {  // writes the locals back on every way out
        int32_t& first;
        uint32_t& differs;
        int32_t* first_kept;
        bool* any_varied;
        ~Finish() {
            *first_kept = first;
            if (differs) *any_varied = true;
        }
    } finish{first, differs, first_kept, any_varied};
    // What a pixel of zero bytes shows: palette entry 0 on 8-bit surfaces.
    const plat::ScreenColour zero = bit_depth == 8 ? palette[0] : plat::ScreenColour{0, 0, 0, 0};
    uint32_t begin = row.source ? row.visible_begin : width;
    uint32_t end = row.source ? row.visible_end : width;
    if (end > width) end = width;
    if (begin > end) begin = end;
    // The first kept column at or after begin, and at or after end.
    const uint32_t kept_begin = (begin + step - 1) / step * step;
    const uint32_t kept_end = end > kept_begin ? (end + step - 1) / step * step : kept_begin;

    uint32_t x = 0;
    for (; x < kept_begin && x < width; x += step) put(zero.red, zero.green, zero.blue);
    if (kept_end > kept_begin) {
        const uint8_t* p = row.source + 0;
        const uint32_t skip = kept_begin - begin;
        switch (bit_depth) {
            case 8:
                for (p += skip; x < kept_end; x += step, p += step) {
                    const plat::ScreenColour& c = palette[*p];
                    put(c.red, c.green, c.blue);
                }
                break;
            case 15:
                for (p += 2 * skip; x < kept_end; x += step, p += 2 * step) {
                    const uint32_t v = p[0] | (p[1] << 8);
                    put(static_cast<uint8_t>(((v >> 10) & 31) << 3), static_cast<uint8_t>(((v >> 5) & 31) << 3),
                        static_cast<uint8_t>((v & 31) << 3));
                }
                break;
            case 16:
                for (p += 2 * skip; x < kept_end; x += step, p += 2 * step) {
                    const uint32_t v = p[0] | (p[1] << 8);
                    put(static_cast<uint8_t>((v >> 11) << 3), static_cast<uint8_t>(((v >> 5) & 63) << 2),
                        static_cast<uint8_t>((v & 31) << 3));
                }
                break;
            case 24:
                for (p += 3 * skip; x < kept_end; x += step, p += 3 * step) put(p[2], p[1], p[0]);
                break;
            case 32:
                p += 4 * skip;
                if (step == 1) {  // every pixel kept: the common case, many at a time
                    const uint32_t count = kept_end - x;
                    if (first < 0) first = p[2] << 16 | p[1] << 8 | p[0];
                    differs |= convert_bgrx_pixels(p, count, out, static_cast<uint32_t>(first));
                    out += 3 * count;
                    x = kept_end;
                    break;
                }
                for (; x < kept_end; x += step, p += 4 * step) put(p[2], p[1], p[0]);
                break;
            default:  // a format we cannot read: black
                for (; x < kept_end; x += step) put(0, 0, 0);
                break;
        }
    }
    for (; x < width; x += step) put(zero.red, zero.green, zero.blue);
    return out;
}

// A capture that ends before the window is known keeps the requested size
// for its (black) picture, but never more than the screen.
void limit_to_screen(ImageRecord* record, const plat::ScreenBackend& screen, plat::ScreenSession* session) {
    uint32_t w = 0, h = 0;
    if (!screen.screen_size(session, &w, &h)) return;
    if (record->captured_width > w) record->captured_width = clamp16(w);
    if (record->captured_height > h) record->captured_height = clamp16(h);
}

// Whether region row r has bytes on the surface that the backend covers.
bool visible_row(const CaptureProgress& p, uint32_t r) {
    const int64_t screen_row = p.region_top + r;
    return p.row_length > 0 && screen_row >= p.rows_begin && screen_row < p.rows_end;
}

// The first read byte of region row r in the backend's bytes.
const uint8_t* surface_row(const CaptureProgress& p, uint32_t r) {
    return p.lock.bits + static_cast<size_t>(p.region_top + r - p.rows_begin) * p.lock.stride +
           static_cast<size_t>(p.read_from - p.lock.first_byte);
}

}  // namespace

const char* capture_final_failure_marker() { return QV_HIDDEN("fatal"); }

namespace {

// The capture whose conversion is pending: the backend's copy of the screen
// belongs to it until its last rows are converted.
CaptureProgress* g_converting = nullptr;
QV_STATE_KEPT("cleared when the screenshots' reset abandons the capture it names", g_converting);

void end_session(CaptureProgress* progress) {
    progress->backend->release(&progress->session);
    if (g_converting == progress) g_converting = nullptr;
    progress->active = 0;
}

}  // namespace

bool capture_converting() { return g_converting != nullptr; }

void CaptureAbandon(CaptureProgress* progress) {
    if (progress && progress->active) end_session(progress);
}

int CaptureBegin(ImageRecord* record, int32_t width, int32_t height, int32_t x, int32_t y, int32_t sample_step,
                 char* text, CaptureProgress* progress, const CaptureRoom* room) {
    *progress = CaptureProgress{};
    if (width < 1 || height < 1) {
        size_text(text, width, height);
        return kCaptureFailed;
    }
    // Another capture still converts out of the backend's copy.
    if (g_converting) {
        single_colour_text(text);
        return kCaptureFailed;
    }
    // No buffer yet: both are sized from the region once it is known.
    release_pixels(record);
    mem_free(record->canvas);
    record->canvas = nullptr;
    record->canvas_capacity = 0;
    record->captured_height = clamp16(height);
    record->captured_width = clamp16(width);

    record->vertical = static_cast<uint16_t>(y);
    record->horizontal = static_cast<uint16_t>(x);
    const uint32_t step = sample_step == 1 || sample_step == 2 || sample_step == 4 ? static_cast<uint32_t>(sample_step) : 1;
    record->sample_step = static_cast<int8_t>(step);

    const plat::ScreenBackend& screen = plat::screen();
    progress->backend = &screen;
    plat::ScreenSession& session = progress->session;

    plat::ScreenWindow window = 0;
    if (!screen.foreground_window(&session, &window) || !screen.window_is_own(&session, window)) {
        limit_to_screen(record, screen, &session);
        screen.release(&session);
        not_in_front_text(text);
        return kCaptureFailed;
    }

    plat::ScreenPlacement placement{};
    if (!screen.window_placement(&session, window, &placement) || (placement.show_state & 1u) == 0) {
        limit_to_screen(record, screen, &session);
        screen.release(&session);
        not_shown_text(text);
        return kCaptureFailed;
    }
    const plat::ScreenRect& normal = placement.normal;
    record->window_width = clamp16(static_cast<int64_t>(normal.right) - normal.left);
    record->window_height = clamp16(static_cast<int64_t>(normal.bottom) - normal.top);

    // From here on every failure ends as a single-colour picture: nothing
    // of the screen was read.
    if (screen.open_surface(&session) != plat::kScreenOk) {
        limit_to_screen(record, screen, &session);
        screen.release(&session);
        single_colour_text(text);
        return kCaptureFailed;
    }

    // Out-of-range percentages (negative ones included) take a random place.
    if (record->vertical > 100) record->vertical = static_cast<uint16_t>(random_next() % 101);
    if (record->horizontal > 100) record->horizontal = static_cast<uint16_t>(random_next() % 101);

    // The region within the window, then its place on the surface.
    uint32_t cw = record->captured_width < record->window_width ? record->captured_width : record->window_width;
    cw -= cw % step;
    const uint32_t ch = record->captured_height < record->window_height ? record->captured_height : record->window_height;
    record->captured_width = static_cast<uint16_t>(cw);
    record->captured_height = static_cast<uint16_t>(ch);
    record->vertical = static_cast<uint16_t>((record->window_height - ch) * record->vertical / 100);
    record->horizontal = static_cast<uint16_t>((record->window_width - cw) * record->horizontal / 100);
    const int64_t region_left = static_cast<int64_t>(normal.left) + record->horizontal;
    const int64_t region_top = static_cast<int64_t>(normal.top) + record->vertical;

    // The picture: one filter byte and the kept pixels of every kept row.
    const uint32_t kept_rows = (ch + step - 1) / step;
    const uint64_t picture_row = 3 * static_cast<uint64_t>(cw / step) + 1;
    const uint64_t pixels_size = picture_row * kept_rows;
    // Room for what the rows become later (the canvas), when that is more:
    // asked for once, so the buffer never moves to grow.
    uint64_t buffer_size = pixels_size;
    if (room && room->bytes) {
        const uint64_t wanted = room->bytes(*record, room->context);
        if (wanted > buffer_size && wanted <= kLargestBuffer) buffer_size = wanted;
    }
    record->pixels = alloc_buffer(buffer_size);
    if (!record->pixels) {
        screen.release(&session);
        memory_text(text, width, height);
        return kCaptureFailed;
    }
    record->pixels_capacity = static_cast<uint32_t>(buffer_size);
    record->captured_size = static_cast<uint32_t>(pixels_size);

    const plat::ScreenRect region{static_cast<int32_t>(region_left), static_cast<int32_t>(region_top),
                                  static_cast<int32_t>(region_left + cw), static_cast<int32_t>(region_top + ch)};
    plat::ScreenLock& lock = progress->lock;
    plat::ScreenResult locked = plat::kScreenBusy;
    for (int i = 0; i < kLockTries && locked == plat::kScreenBusy; ++i)
        locked = screen.lock_surface(&session, &region, &lock);
    if (locked != plat::kScreenOk) {
        // Nothing was read: no picture, so the caption's frame stays black.
        release_pixels(record);
        screen.release(&session);
        single_colour_text(text);
        return kCaptureFailed;
    }
    record->bit_depth = lock.bit_depth;
    record->pitch = lock.pitch;

    // The bytes of each region row that lie on the surface and that the
    // backend covers, and the rows likewise.
    const int64_t bytes_per_pixel = lock.bit_depth >= 8 ? source_bytes_per_pixel(lock.bit_depth) : 1;
    const int64_t first_byte = region_left * bytes_per_pixel;
    const int64_t row_end = first_byte + static_cast<int64_t>(cw) * bytes_per_pixel;
    int64_t copy_begin = first_byte > 0 ? first_byte : 0;
    if (copy_begin < lock.first_byte) copy_begin = lock.first_byte;
    int64_t copy_end = row_end < static_cast<int64_t>(lock.pitch) ? row_end : static_cast<int64_t>(lock.pitch);
    const int64_t covered_end = static_cast<int64_t>(lock.first_byte) + lock.row_bytes;
    if (copy_end > covered_end) copy_end = covered_end;
    // The first and the end column read from the surface.  A live surface
    // may end within a pixel (a pitch that is no multiple of the pixel
    // size): that pixel takes the bytes there are and zeros for the rest.
    const int64_t visible_begin = (copy_begin - first_byte + bytes_per_pixel - 1) / bytes_per_pixel;
    int64_t visible_end = lock.copy ? (copy_end - first_byte) / bytes_per_pixel
                                    : (copy_end - first_byte + bytes_per_pixel - 1) / bytes_per_pixel;
    if (visible_end < visible_begin) visible_end = visible_begin;
    const size_t row_length = static_cast<size_t>((visible_end - visible_begin) * bytes_per_pixel);
    progress->region_top = region_top;
    progress->read_from = first_byte + visible_begin * bytes_per_pixel;
    progress->rows_begin = lock.first_row;
    progress->rows_end = static_cast<int64_t>(lock.first_row) + lock.rows;
    if (progress->rows_end > static_cast<int64_t>(lock.height)) progress->rows_end = lock.height;
    progress->visible_begin = static_cast<uint32_t>(visible_begin);
    progress->visible_end = static_cast<uint32_t>(visible_end);
    progress->row_length = static_cast<uint32_t>(row_length);
    progress->width = cw;
    progress->height = ch;
    progress->step = step;
    progress->first_kept = -1;

    // The live surface: copy the kept rows' visible bytes, then let go.
    if (!lock.copy && row_length > 0) {
        uint32_t scratch_rows = 0;
        for (uint32_t r = 0; r < ch; r += step) scratch_rows += visible_row(*progress, r) ? 1 : 0;
        record->canvas = alloc_buffer(static_cast<uint64_t>(scratch_rows) * row_length);
        if (!record->canvas) {
            release_pixels(record);
            screen.release(&session);
            memory_text(text, width, height);
            return kCaptureFailed;
        }
        record->canvas_capacity = static_cast<uint32_t>(scratch_rows * row_length);
        const int64_t available = copy_end - progress->read_from;
        const size_t on_surface = available > 0 ? static_cast<size_t>(available) : 0;
        uint8_t* into = record->canvas;
        for (uint32_t r = 0; r < ch; r += step) {
            if (!visible_row(*progress, r)) continue;
            std::memcpy(into, surface_row(*progress, r), on_surface);
            if (on_surface < row_length) std::memset(into + on_surface, 0, row_length - on_surface);
            into += row_length;
        }
    }
    screen.unlock_surface(&session);

    // Colours of an 8-bit surface: its own palette, else the system's.  A
    // palette that cannot be read leaves the colours black.
    plat::ScreenColour* palette = progress->palette;
    if (lock.bit_depth == 8) {
        const plat::ScreenResult own = screen.surface_palette(&session, palette);
        if (own == plat::kScreenAbsent) {
            if (screen.system_palette(&session, palette) != plat::kScreenOk)
                std::memset(palette, 0, sizeof progress->palette);
        } else if (own != plat::kScreenOk) {
            std::memset(palette, 0, sizeof progress->palette);
        }
    }
    progress->active = 1;
    g_converting = progress;
    return kCaptureConverting;
}

int CaptureContinue(ImageRecord* record, CaptureProgress* progress, uint32_t max_bytes, char* text) {
    if (!progress->active) {
        single_colour_text(text);
        return kCaptureFailed;
    }
    CaptureProgress& p = *progress;
    const uint32_t picture_row = 3 * (p.width / p.step) + 1;
    uint32_t rows = max_bytes / picture_row > 0 ? max_bytes / picture_row : 1;
    bool varied = p.varied != 0;
    uint8_t* out = record->pixels + p.written;
    for (; p.next_row < p.height && rows > 0; p.next_row += p.step, --rows) {
        const uint32_t r = p.next_row;
        RowSource source{nullptr, p.visible_begin, p.visible_end};
        if (visible_row(p, r)) {
            if (p.lock.copy) {
                source.source = surface_row(p, r);
            } else {
                source.source = record->canvas + p.scratch_read;
                p.scratch_read += p.row_length;
            }
        }
        *out++ = 0;  // filter byte
        out = convert_row(source, p.width, p.step, p.lock.bit_depth, p.palette, out, &p.first_kept, &varied);
    }
    p.written = static_cast<uint32_t>(out - record->pixels);
    p.varied = varied ? 1 : 0;
    if (p.next_row < p.height) return kCaptureConverting;
    end_session(progress);

    if (!varied) {
        single_colour_text(text);
        return kCaptureFailed;
    }
    return kCaptureDone;
}

int CaptureScreen(ImageRecord* record, int32_t width, int32_t height, int32_t x, int32_t y, int32_t sample_step,
                  char* text, QvGameContext* /*ctx*/) {
    CaptureProgress progress;
    const int begun = CaptureBegin(record, width, height, x, y, sample_step, text, &progress);
    if (begun != kCaptureConverting) return begun;
    return CaptureContinue(record, &progress, UINT32_MAX, text);
}

}  // namespace qv
