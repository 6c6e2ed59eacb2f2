// base/util/text.h -- bounded text helpers: every copy and format is cut to the
// buffer and always terminated.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace qv {

// Copies at most size-1 bytes of src into dst and terminates it.  A null src
// copies the empty text.  Returns dst.
char* copy_cut(char* dst, size_t size, const char* src);

// printf-style format into dst, cut to size-1 characters, always terminated.
// Returns the length written.
size_t format_cut(char* dst, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
size_t format_cut_v(char* dst, size_t size, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

// Case-insensitive comparisons of 8-bit text (ASCII letters only fold).
bool equals_nocase(const char* a, const char* b);
bool equals_nocase_n(const char* a, const char* b, size_t n);  // first n characters
bool starts_with_nocase(const char* text, const char* prefix);
char lower_ascii(char c);

// Exactly 2 * size hexadecimal digits (either case) and the end of text,
// read into size bytes; false, with out unspecified, for anything else.
bool hex_to_bytes(const char* text, uint8_t* out, size_t size);

// Blanks are spaces and tabs; white space adds CR and LF (the separators of
// the argument-list tokenizer).
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_space(char c) { return is_blank(c) || c == '\r' || c == '\n'; }

// Cuts spaces and tabs off the end of text in place and returns its first
// character that is not a blank.
char* strip_blanks(char* text);

// A text address handed to the host as a 32-bit call result (the library
// is 32-bit only: addresses fit).
inline int32_t result_of(const char* text) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(text)); }

// Appends src to the text in dst (size bytes in all), cut and terminated.
char* append_cut(char* dst, size_t size, const char* src);

template <size_t N>
inline char* copy_cut(char (&dst)[N], const char* src) { return copy_cut(dst, N, src); }
template <size_t N>
inline char* append_cut(char (&dst)[N], const char* src) { return append_cut(dst, N, src); }

}  // namespace qv
