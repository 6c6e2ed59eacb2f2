// base/util/hidden_text.h -- built-in texts kept out of the binary's plain strings.
//
// A text written as QV_HIDDEN("...") is XOR-encoded at compile time; only the
// encoded bytes reach the binary.  The first use decodes it into a static
// buffer of its own, which stays valid for the life of the library.  Every
// text that the client assembles at run time from built-in data (run-time
// keywords, host item names, built-in file names and formats) goes through
// this one helper.
//
// A hidden printf-style format goes through QV_HIDDEN_FORMAT instead, so that
// the compiler checks it against its arguments as it checks a plain literal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/util/state_reset.h"

namespace qv {

inline constexpr uint8_t hidden_key(size_t i) { return static_cast<uint8_t>(0xA5u ^ (i * 29u + 0x3Cu)); }

template <size_t N>
struct HiddenText {
    uint8_t bytes[N];
    consteval HiddenText(const char (&plain)[N]) : bytes{} {
        for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint8_t>(plain[i]) ^ hidden_key(i));
    }
    static constexpr size_t size = N;
};

template <HiddenText H>
const char* reveal() {
    static char plain[H.size];
    static bool decoded = false;
    QV_STATE_KEPT("the decoded text is the same on every load", plain, decoded);
    if (!decoded) {
        for (size_t i = 0; i < H.size; ++i) plain[i] = static_cast<char>(H.bytes[i] ^ hidden_key(i));
        decoded = true;
    }
    return plain;
}

// The same function without its format attribute.  A format-attributed
// function called with a decoded text would draw -Wformat-nonliteral; the
// text is checked in QV_HIDDEN_FORMAT's unevaluated copy of the call instead.
template <typename R, typename... P>
using UncheckedFormatFn = R (*)(P..., ...);
template <typename R, typename... P>
constexpr UncheckedFormatFn<R, P...> without_format_check(R (*function)(P..., ...)) {
    return function;
}

}  // namespace qv

#define QV_HIDDEN(text) (::qv::reveal<::qv::HiddenText(text)>())

#define QV_HIDDEN_UNPAREN(...) __VA_ARGS__

// QV_HIDDEN_FORMAT(function, (leading arguments), "format", arguments...)
// calls the printf-style function with the format hidden as QV_HIDDEN hides
// it.  The same call with the plain literal stands inside sizeof: the
// compiler checks the format against the arguments with the function's own
// format attribute, and nothing of that copy is evaluated or reaches the
// binary.
#define QV_HIDDEN_FORMAT(function, leading, format, ...)                                                   \
    (static_cast<void>(sizeof(function(QV_HIDDEN_UNPAREN leading, format __VA_OPT__(, ) __VA_ARGS__))),    \
     ::qv::without_format_check(&function)(QV_HIDDEN_UNPAREN leading, QV_HIDDEN(format) __VA_OPT__(, ) __VA_ARGS__))
