// fake_screen.h -- a screen for unit tests and benchmarks: a surface in any
// pixel format (8 bits with or without a palette, 15, 16, 24, 32 or any
// other depth), a game window anywhere (partly off the surface too), and
// every step of a capture able to fail or to be busy for a while.  It
// records the calls it receives, so tests can check what a capture touched
// and in which order.
//
//   qvtest::FakeScreen screen;
//   screen.set_surface(64, 32, 32);
//   screen.put(3, 4, 0x00FF0000);
//   qvtest::install_fake_screen(&screen);   // nullptr puts the system's back
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/platform/screen.h"

namespace qvtest {

// How one step behaves: it reports busy for its first `busy` calls, then
// fails or succeeds.
struct FakeStep {
    int busy = 0;
    bool fail = false;
};

struct FakeScreen {
    // The window in front.
    bool has_window = true;
    bool own_process = true;
    bool placement_fails = false;
    uint32_t show_state = 1;  // 1 normal, 3 maximized, 2 minimized, 0 hidden
    qv::plat::ScreenRect normal{0, 0, 64, 32};

    // The primary surface: height rows of pitch bytes.
    uint32_t width = 0;  // pixels per row the helpers below write
    uint32_t height = 0;
    uint32_t pitch = 0;
    uint32_t bit_depth = 32;
    std::vector<uint8_t> bytes;

    // Palettes for 8-bit surfaces.
    bool has_palette = false;
    bool palette_fails = false;
    bool system_palette_fails = false;
    qv::plat::ScreenColour palette[qv::plat::kPaletteEntries]{};
    qv::plat::ScreenColour system[qv::plat::kPaletteEntries]{};

    FakeStep open;
    FakeStep lock;
    // false: the lock hands over the whole live surface (as DirectDraw
    // does); true: a copy of the requested region where it lies on the
    // surface (as the X11 backend does), valid until release.
    bool fetch_region = false;
    // false: screen_size() reports no screen.
    bool knows_size = true;
    // reach(): this many calls report a piece of set-up done, then it is
    // reached (or fails, with reach_fails).
    int reach_pieces = 0;
    bool reach_fails = false;
    int reach_calls = 0;

    // What happened.
    std::vector<std::string> calls;
    int lock_calls = 0;
    bool locked = false;
    bool open_session = false;
    qv::plat::ScreenRect last_region{};
    std::vector<uint8_t> fetched;  // the region copy of fetch_region

    // A surface of width x height pixels at the given depth, all bytes 0.
    // pitch 0 means rows without padding.
    void set_surface(uint32_t w, uint32_t h, uint32_t depth, uint32_t row_pitch = 0) {
        width = w;
        height = h;
        bit_depth = depth;
        pitch = row_pitch ? row_pitch : w * pixel_bytes();
        bytes.assign(static_cast<size_t>(pitch) * h, 0);
    }

    uint32_t pixel_bytes() const {
        const uint32_t b = (bit_depth + 7) / 8;
        return b == 0 ? 1 : b > 4 ? 4 : b;
    }

    // Writes one pixel value in the surface's format, little-endian.
    void put(uint32_t x, uint32_t y, uint32_t value) {
        const size_t at = static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * pixel_bytes();
        for (uint32_t i = 0; i < pixel_bytes(); ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }

    void fill(uint32_t value) {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) put(x, y, value);
    }

    // Every pixel a colour of its own for 32-bit surfaces: red = x, green =
    // y, blue = 0x5A (so no pixel is black).
    void fill_coordinates() {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) put(x, y, (x & 0xFF) << 16 | (y & 0xFF) << 8 | 0x5A);
    }
};

inline FakeScreen* g_fake_screen = nullptr;

namespace fake_screen_detail {

using namespace qv::plat;

inline FakeScreen& fs() { return *g_fake_screen; }

// Runs a step: busy while its busy count lasts, then its outcome.
inline ScreenResult run_step(FakeStep& step) {
    if (step.busy > 0) {
        --step.busy;
        return kScreenBusy;
    }
    return step.fail ? kScreenFailed : kScreenOk;
}

inline bool foreground_window(ScreenSession*, ScreenWindow* window) {
    fs().calls.push_back("foreground");
    fs().open_session = true;
    *window = fs().has_window ? 0x1234 : 0;
    return fs().has_window;
}

inline bool window_is_own(ScreenSession*, ScreenWindow window) {
    fs().calls.push_back("own");
    return window == 0x1234 && fs().own_process;
}

inline bool window_placement(ScreenSession*, ScreenWindow, ScreenPlacement* placement) {
    fs().calls.push_back("placement");
    if (fs().placement_fails) return false;
    placement->show_state = fs().show_state;
    placement->normal = fs().normal;
    return true;
}

inline ScreenResult open_surface(ScreenSession* session) {
    fs().calls.push_back("open");
    const ScreenResult r = run_step(fs().open);
    if (r == kScreenOk) session->surface = &fs();
    return r;
}

inline ScreenResult lock_surface(ScreenSession* session, const ScreenRect* region, ScreenLock* lock) {
    fs().calls.push_back("lock");
    ++fs().lock_calls;
    if (session->surface != &fs()) return kScreenFailed;
    const ScreenResult r = run_step(fs().lock);
    if (r != kScreenOk) return r;
    fs().locked = true;
    fs().last_region = *region;
    const uint32_t pitch = fs().pitch, height = fs().height;
    if (!fs().fetch_region) {
        *lock = ScreenLock{fs().bytes.data(), height, pitch, fs().bit_depth, 0, height, 0, pitch, pitch, 0};
        return kScreenOk;
    }
    // The region clipped to the surface's pixels, copied row by row with a
    // stride of its own (two spare bytes, so that nothing relies on the
    // stride being the row length).
    const int64_t pb = fs().pixel_bytes();
    const int64_t left = std::max<int64_t>(region->left, 0), top = std::max<int64_t>(region->top, 0);
    const int64_t right = std::min<int64_t>(region->right, fs().width);
    const int64_t bottom = std::min<int64_t>(region->bottom, height);
    const bool empty = right <= left || bottom <= top;
    const uint32_t rows = empty ? 0 : static_cast<uint32_t>(bottom - top);
    const uint32_t row_bytes = empty ? 0 : static_cast<uint32_t>((right - left) * pb);
    const uint32_t stride = row_bytes + 2;
    fs().fetched.assign(static_cast<size_t>(stride) * rows + 1, 0xEE);
    for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(fs().fetched.data() + static_cast<size_t>(r) * stride,
                    fs().bytes.data() + static_cast<size_t>(top + r) * pitch + static_cast<size_t>(left * pb), row_bytes);
    *lock = ScreenLock{fs().fetched.data(), height, pitch, fs().bit_depth, empty ? 0 : static_cast<uint32_t>(top), rows,
                       empty ? 0 : static_cast<uint32_t>(left * pb), row_bytes, stride, 1};
    return kScreenOk;
}

inline void unlock_surface(ScreenSession*) {
    fs().calls.push_back("unlock");
    fs().locked = false;
}

inline ScreenResult surface_palette(ScreenSession*, ScreenColour* entries) {
    fs().calls.push_back("palette");
    if (fs().locked) return kScreenFailed;  // palettes are read after the unlock
    if (!fs().has_palette) return kScreenAbsent;
    if (fs().palette_fails) return kScreenFailed;
    for (int i = 0; i < kPaletteEntries; ++i) entries[i] = fs().palette[i];
    return kScreenOk;
}

inline ScreenResult system_palette(ScreenSession*, ScreenColour* entries) {
    fs().calls.push_back("system palette");
    if (fs().system_palette_fails) return kScreenFailed;
    for (int i = 0; i < kPaletteEntries; ++i) entries[i] = fs().system[i];
    return kScreenOk;
}

inline void release(ScreenSession* session) {
    fs().calls.push_back("release");
    fs().open_session = false;
    fs().locked = false;
    *session = ScreenSession{};
}

inline bool screen_size(ScreenSession*, uint32_t* width, uint32_t* height) {
    if (!fs().knows_size || fs().width == 0 || fs().height == 0) return false;
    *width = fs().width;
    *height = fs().height;
    return true;
}

inline ScreenResult reach() {
    ++fs().reach_calls;
    if (fs().reach_pieces > 0) {
        --fs().reach_pieces;
        return qv::plat::kScreenReaching;
    }
    return fs().reach_fails ? qv::plat::kScreenFailed : qv::plat::kScreenOk;
}

inline const ScreenBackend kBackend = {foreground_window, window_is_own,   window_placement,
                                       open_surface,      lock_surface,    unlock_surface,
                                       surface_palette,   system_palette,  release,
                                       screen_size,       reach};

}  // namespace fake_screen_detail

// Makes `screen` the client's screen; nullptr restores the system's.
inline void install_fake_screen(FakeScreen* screen) {
    g_fake_screen = screen;
    qv::plat::set_screen_backend(screen ? &fake_screen_detail::kBackend : nullptr);
}

}  // namespace qvtest
