// base/util/text.cpp -- bounded text helpers.
#include "base/util/text.h"

#include <cstdio>
#include <cstring>

namespace qv {

char* copy_cut(char* dst, size_t size, const char* src) {
    if (size == 0) return dst;
    size_t n = 0;
    if (src) {
        while (n + 1 < size && src[n]) {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = '\0';
    return dst;
}

char* strip_blanks(char* text) {
    while (is_blank(*text)) ++text;
    size_t n = std::strlen(text);
    while (n > 0 && is_blank(text[n - 1])) text[--n] = '\0';
    return text;
}

size_t format_cut_v(char* dst, size_t size, const char* fmt, va_list args) {
    if (size == 0) return 0;
    int n = std::vsnprintf(dst, size, fmt, args);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

size_t format_cut(char* dst, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    size_t n = format_cut_v(dst, size, fmt, args);
    va_end(args);
    return n;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_nocase(const char* a, const char* b) {
    if (!a || !b) return false;
    for (;; ++a, ++b) {
        if (lower_ascii(*a) != lower_ascii(*b)) return false;
        if (*a == '\0') return true;
    }
}

bool equals_nocase_n(const char* a, const char* b, size_t n) {
    if (!a || !b) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

bool starts_with_nocase(const char* text, const char* prefix) {
    return text && prefix && equals_nocase_n(text, prefix, std::strlen(prefix));
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool hex_to_bytes(const char* text, uint8_t* out, size_t size) {
    if (!text) return false;
    for (size_t i = 0; i < size; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = high < 0 ? -1 : hex_value(text[2 * i + 1]);
        if (low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return text[2 * size] == '\0';
}

char* append_cut(char* dst, size_t size, const char* src) {
    size_t used = strnlen(dst, size);
    if (used < size) copy_cut(dst + used, size - used, src);
    return dst;
}

}  // namespace qv
