// base/util/ticks.h -- the tick difference rule every timer of the client uses.
#pragma once

#include <cstdint>

namespace qv {

// Tick difference: elapsed ms from `then` to `now`.  A step back of less than
// 5000 ms counts as 0; a larger one wraps by 2^31.  Inline: every timer of
// every frame pass asks it.
inline int32_t tick_elapsed(uint32_t now, uint32_t then) {
    const int32_t d = static_cast<int32_t>(now - then);
    if (d >= 0) return d;
    if (d > -5000) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(d) + 0x80000000u);
}

}  // namespace qv
