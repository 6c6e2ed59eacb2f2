// pixel_rows_test.cpp -- the 32-bit pixel conversion: both ways of doing it
// give the picture bytes and the colour check of a pixel-by-pixel reference,
// for runs of every length around the 16-pixel blocks, at every alignment,
// without writing past the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "features/screenshots/pixel_rows.h"

namespace {

using Convert = uint32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t);

struct Way {
    const char* name;
    Convert convert;
    bool available;
};

std::vector<Way> ways() {
    return {{"one at a time", qv::convert_bgrx_pixels_plain, true},
            {"SSSE3 shuffles", qv::convert_bgrx_pixels_ssse3, qv::cpu_has_ssse3()},
            {"chosen at run time", qv::convert_bgrx_pixels, true}};
}

uint32_t colour_at(const std::vector<uint8_t>& source, size_t at, uint32_t i) {
    const uint8_t* p = source.data() + at + 4 * i;
    return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

constexpr uint8_t kGuard = 0xA5;

TEST(PixelRows, EveryWayMatchesThePixelByPixelResult) {
    const uint32_t counts[] = {0, 1, 2, 3, 4, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 640, 1921};
    uint32_t seed = 99;
    for (const Way& way : ways()) {
        if (!way.available) continue;
        for (uint32_t count : counts) {
            for (size_t misalign = 0; misalign < 4; ++misalign) {
                SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(count) + " pixels, offset " +
                             std::to_string(misalign));
                std::vector<uint8_t> source(misalign + 4 * count + 1);
                for (uint8_t& b : source) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
                std::vector<uint8_t> out(misalign + 3 * count + 16, kGuard);
                const uint32_t first = count ? colour_at(source, misalign, 0) : 0x123456;
                uint32_t expected_differs = 0;
                for (uint32_t i = 0; i < count; ++i) expected_differs |= colour_at(source, misalign, i) ^ first;

                const uint32_t differs = way.convert(source.data() + misalign, count, out.data() + misalign, first);
                EXPECT_EQ(differs, expected_differs);
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t* p = source.data() + misalign + 4 * i;
                    const uint8_t* q = out.data() + misalign + 3 * i;
                    ASSERT_EQ(q[0], p[2]) << "red of pixel " << i;
                    ASSERT_EQ(q[1], p[1]) << "green of pixel " << i;
                    ASSERT_EQ(q[2], p[0]) << "blue of pixel " << i;
                }
                for (size_t k = 0; k < out.size(); ++k) {
                    const bool outside = k < misalign || k >= misalign + 3 * count;
                    if (outside) {
                        ASSERT_EQ(out[k], kGuard) << "byte " << k;
                    }
                }
            }
        }
    }
}

// One colour throughout, then one pixel changed in one channel at every
// place of the run (inside the 16-pixel blocks and in the rest after them);
// the unused byte never counts.
TEST(PixelRows, TheColourCheckSeesOneChangedChannelAnywhere) {
    const uint32_t count = 37;
    const uint32_t colour = 0x405060;
    for (const Way& way : ways()) {
        if (!way.available) continue;
        SCOPED_TRACE(way.name);
        std::vector<uint8_t> source(4 * count);
        for (uint32_t i = 0; i < count; ++i) {
            source[4 * i] = 0x60;
            source[4 * i + 1] = 0x50;
            source[4 * i + 2] = 0x40;
            source[4 * i + 3] = static_cast<uint8_t>(i * 7);  // unused, and varied
        }
        std::vector<uint8_t> out(3 * count);
        EXPECT_EQ(way.convert(source.data(), count, out.data(), colour), 0u);
        EXPECT_NE(way.convert(source.data(), count, out.data(), colour ^ 1), 0u) << "against another first colour";
        for (uint32_t i = 0; i < count; ++i) {
            for (uint32_t channel = 0; channel < 3; ++channel) {
                SCOPED_TRACE("pixel " + std::to_string(i) + ", byte " + std::to_string(channel));
                source[4 * i + channel] ^= 0x80;
                EXPECT_EQ(way.convert(source.data(), count, out.data(), colour), 0x80u << (8 * channel));
                source[4 * i + channel] ^= 0x80;
            }
        }
    }
}

}  // namespace
