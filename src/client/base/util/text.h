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
size_t format_cut_v(char* dst, size_t size, const char* fmt, va_list args);

// Case-insensitive comparisons of 8-bit text (ASCII letters only fold).
bool equals_nocase(const char* a, const char* b);
bool equals_nocase_n(const char* a, const char* b, size_t n);  // first n characters
bool starts_with_nocase(const char* text, const char* prefix);
char lower_ascii(char c);

// Appends src to the text in dst (size bytes in all), cut and terminated.
char* append_cut(char* dst, size_t size, const char* src);

template <size_t N>
inline char* copy_cut(char (&dst)[N], const char* src) { return copy_cut(dst, N, src); }
template <size_t N>
inline char* append_cut(char (&dst)[N], const char* src) { return append_cut(dst, N, src); }

}  // namespace qv
