// base/util/ticks.h -- the tick difference rule every timer of the client uses.
#pragma once

#include <cstdint>

namespace qv {

// Tick difference: elapsed ms from `then` to `now`.  A step back of less than
// 5000 ms counts as 0; a larger one wraps by 2^31.
int32_t tick_elapsed(uint32_t now, uint32_t then);

}  // namespace qv
