// base/util/random.cpp -- the client's pseudo-random generator.
#include "base/util/random.h"

namespace qv {

namespace {
uint32_t g_random_state = 1;
}

void random_seed(uint32_t seed) { g_random_state = seed; }

int32_t random_next() {
    g_random_state = g_random_state * 214013u + 2531011u;
    return static_cast<int32_t>((g_random_state >> 16) & 0x7FFFu);
}

}  // namespace qv
