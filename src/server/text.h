// server/text.h -- the reference server's bounded text helpers: every copy
// is cut to its buffer and always terminated.
#pragma once

#include <cstddef>
#include <cstring>

namespace qvsrv {

// Copies n bytes of src into dst (cap bytes), cut and terminated.
inline void copy_cut(char* dst, size_t cap, const char* src, size_t n) {
    if (cap == 0) return;
    if (n > cap - 1) n = cap - 1;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Copies the text src (null: the empty text) into dst, cut and terminated.
inline void copy_cut(char* dst, size_t cap, const char* src) {
    if (cap == 0) return;
    size_t n = 0;
    while (src && src[n] && n + 1 < cap) {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = '\0';
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace qvsrv
