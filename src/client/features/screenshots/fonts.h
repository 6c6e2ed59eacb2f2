// features/screenshots/fonts.h -- the two built-in bitmap fonts of the caption and
// the glyph drawing into raw PNG scanlines.
//
// The caption font has 95 glyphs (characters 32 to 126), 7 x 11 pixels; the
// digit font has 16 glyphs (0-9, A-F), 7 x 5 pixels.  Both are designed as
// text ('.' background, 'X' ink) and turned into constant pixel values
// (0x00, 0xFF) when the client is built.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int kGlyphWidth = 7;
inline constexpr int kCaptionGlyphRows = 11;
inline constexpr int kDigitGlyphRows = 5;
inline constexpr int kGlyphAdvance = 8;  // pixels from one character to the next

// The pixel row r (0..10) of the caption glyph of c (32..126): 7 bytes.
const uint8_t* caption_glyph_row(uint8_t c, int r);
// The pixel row r (0..4) of the digit glyph of d (0..15): 7 bytes.
const uint8_t* digit_glyph_row(int d, int r);

// Draws character c into the 7-pixel cell at column x of the 11 rows that
// begin at row_start (the filter byte of the first row); each row is
// row_length bytes.  Characters 32 to 126 take their caption glyph, every
// other byte its two hexadecimal digits, the high one on rows 0-4 and the low
// one on rows 6-10 (row 5 is left alone).  The cell must lie within the rows.
void DrawGlyph(uint8_t* row_start, uint32_t row_length, int32_t x, uint8_t c);

// Draws text from column x, 8 pixels per character, stopping before a glyph
// that would reach the row's last pixel.
void DrawText(uint8_t* row_start, uint32_t row_length, int32_t x, const char* text);

}  // namespace qv
