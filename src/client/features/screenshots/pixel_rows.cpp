// features/screenshots/pixel_rows.cpp -- 32-bit pixels to red, green and blue.
//
// A capture of a 640x480 window converts 307,200 pixels; one at a time that
// costs several times the fetch of the region itself.  With SSSE3 a shuffle
// turns four pixels into their twelve picture bytes, and the colour check
// compares four pixels at once.  The shuffle path is compiled for SSSE3
// alone and chosen at run time, so the library still runs on a processor
// without it.  The host may call with a stack aligned to 4 bytes only (the
// 32-bit Windows convention), so that function realigns its own.
#include "features/screenshots/pixel_rows.h"

#include "base/util/state_reset.h"

#include <cpuid.h>
#include <tmmintrin.h>

namespace qv {

uint32_t convert_bgrx_pixels_plain(const uint8_t* source, uint32_t count, uint8_t* out, uint32_t first) {
    uint32_t differs = 0;
    for (uint32_t i = 0; i < count; ++i, source += 4, out += 3) {
        out[0] = source[2];
        out[1] = source[1];
        out[2] = source[0];
        const uint32_t colour = static_cast<uint32_t>(source[2]) << 16 | static_cast<uint32_t>(source[1]) << 8 | source[0];
        differs |= colour ^ first;
    }
    return differs;
}

__attribute__((target("ssse3"), force_align_arg_pointer)) uint32_t convert_bgrx_pixels_ssse3(const uint8_t* source,
                                                                                              uint32_t count,
                                                                                              uint8_t* out,
                                                                                              uint32_t first) {
    // Pixel i's bytes 4i+2, 4i+1, 4i become picture bytes 3i .. 3i+2; the
    // last four bytes of each shuffle come out zero.
    const __m128i to_rgb = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    // In a pixel's little-endian word the colour is its low 24 bits, laid
    // out as red << 16 | green << 8 | blue.
    const __m128i colour_bits = _mm_set1_epi32(0x00FFFFFF);
    const __m128i expected = _mm_set1_epi32(static_cast<int>(first));
    __m128i differs = _mm_setzero_si128();
    uint32_t done = 0;
    for (; done + 16 <= count; done += 16, source += 64, out += 48) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 48));
        differs = _mm_or_si128(differs, _mm_xor_si128(_mm_and_si128(a, colour_bits), expected));
        differs = _mm_or_si128(differs, _mm_xor_si128(_mm_and_si128(b, colour_bits), expected));
        differs = _mm_or_si128(differs, _mm_xor_si128(_mm_and_si128(c, colour_bits), expected));
        differs = _mm_or_si128(differs, _mm_xor_si128(_mm_and_si128(d, colour_bits), expected));
        const __m128i ra = _mm_shuffle_epi8(a, to_rgb);  // 12 bytes each
        const __m128i rb = _mm_shuffle_epi8(b, to_rgb);
        const __m128i rc = _mm_shuffle_epi8(c, to_rgb);
        const __m128i rd = _mm_shuffle_epi8(d, to_rgb);
        // 48 picture bytes in three stores: a's 12 and b's first 4, b's
        // other 8 and c's first 8, c's last 4 and d's 12.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(ra, _mm_slli_si128(rb, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_or_si128(_mm_srli_si128(rb, 4), _mm_slli_si128(rc, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_or_si128(_mm_srli_si128(rc, 8), _mm_slli_si128(rd, 4)));
    }
    differs = _mm_or_si128(differs, _mm_srli_si128(differs, 8));
    differs = _mm_or_si128(differs, _mm_srli_si128(differs, 4));
    const uint32_t rest = static_cast<uint32_t>(_mm_cvtsi128_si32(differs));
    return rest | convert_bgrx_pixels_plain(source, count - done, out, first);
}

bool cpu_has_ssse3() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
}

uint32_t convert_bgrx_pixels(const uint8_t* source, uint32_t count, uint8_t* out, uint32_t first) {
    // Asked once: cpuid is slow to execute, and under a hypervisor it traps.
    static const bool shuffles = cpu_has_ssse3();
    QV_STATE_KEPT("the processor's answer does not change", shuffles);
    return shuffles ? convert_bgrx_pixels_ssse3(source, count, out, first)
                    : convert_bgrx_pixels_plain(source, count, out, first);
}

}  // namespace qv
