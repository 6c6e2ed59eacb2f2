// base/util/ticks.cpp -- the tick difference rule.
#include "base/util/ticks.h"

namespace qv {

int32_t tick_elapsed(uint32_t now, uint32_t then) {
    const int32_t d = static_cast<int32_t>(now - then);
    if (d >= 0) return d;
    if (d > -5000) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(d) + 0x80000000u);
}

}  // namespace qv
