// base/util/number.h -- the signed decimal reader of settings values and
// screenshot request options.
//
// The argument-list number reader (args_number: every minus sign skipped,
// wrapping modulo 2^32) is the other rule the client reads numbers by; it
// lives with the tokenizer.
#pragma once

#include <cstdint>

namespace qv {

// One optional leading sign, then decimal digits up to the first other
// character; no digits read 0.  Values beyond the 32-bit range saturate at
// INT32_MIN or INT32_MAX.  Nothing is skipped before the sign.
int32_t read_signed(const char* text);

}  // namespace qv
