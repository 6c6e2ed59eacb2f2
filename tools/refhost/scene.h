// refhost/scene.h -- the picture the reference host draws in its window:
// colour bands, a checkerboard, a colour ramp, diagonal stripes, rectangles
// and a disc, all fixed, so a test can tell from any captured region where
// in the window it was taken and whether its pixels arrived unchanged.
//
// Large flat areas keep a screenshot of it small once compressed, which
// keeps uploads short.
#pragma once

#include <cstdint>

namespace qvscene {

inline constexpr int kWidth = 640;
inline constexpr int kHeight = 480;
// Where the window is placed on the screen (it is captured from there).
inline constexpr int kLeft = 40;
inline constexpr int kTop = 30;

// The colour of window pixel (x, y) as 0xRRGGBB; black outside the window.
inline uint32_t pixel(int x, int y) {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return 0;
    // A disc, over everything else.
    const int dx = x - 470, dy = y - 350;
    if (dx * dx + dy * dy <= 70 * 70) return 0xFFEB3B;
    // Two nested rectangles.
    if (x >= 90 && x < 150 && y >= 320 && y < 360) return 0xFF4081;
    if (x >= 60 && x < 220 && y >= 300 && y < 390) return 0x00E676;
    // A checkerboard of 16-pixel cells along the top.
    if (y < 48) return ((x / 16 + y / 16) % 2) ? 0xF0F0F0 : 0x1A237E;
    // Diagonal stripes.
    if (y >= 100 && y < 180 && (x + 2 * y) % 97 < 6) return 0xFFFFFF;
    // A ramp: each column a colour of its own.
    if (y >= 200 && y < 232) {
        const uint32_t r = static_cast<uint32_t>(x) * 255u / (kWidth - 1);
        return r << 16 | (255u - r) << 8 | ((static_cast<uint32_t>(x) * 4u) & 0xFFu);
    }
    // Eight bands of unequal widths.
    static const uint32_t kBands[8] = {0xC62828, 0xEF6C00, 0xF9A825, 0x2E7D32,
                                       0x00838F, 0x1565C0, 0x6A1B9A, 0x4E342E};
    static const int kBandEnds[8] = {60, 150, 220, 310, 380, 470, 560, kWidth};
    int band = 0;
    while (x >= kBandEnds[band]) ++band;
    return kBands[band];
}

}  // namespace qvscene
