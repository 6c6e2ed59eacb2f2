// base/util/number.cpp -- the saturating signed decimal reader.
#include "base/util/number.h"

namespace qv {

int32_t read_signed(const char* text) {
    if (!text) return 0;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // The magnitude stops growing one past INT32_MAX, which is all that
    // INT32_MIN needs.
    constexpr int64_t kCap = int64_t{1} << 31;
    int64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + (*text - '0');
        if (v > kCap) v = kCap;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    return static_cast<int32_t>(v);
}

}  // namespace qv
