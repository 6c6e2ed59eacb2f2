// base/util/random.cpp -- the client's pseudo-random generator.
#include "base/util/random.h"

#include "base/util/state_reset.h"

namespace qv {

namespace {
constexpr RandomState kLoadTimeRandom = {1};
RandomState g_random = kLoadTimeRandom;
QV_STATE_RESET(base, random_reset, g_random);
}  // namespace

void random_seed(uint32_t seed) { g_random.value = seed; }

int32_t random_next() {
    g_random.value = g_random.value * 214013u + 2531011u;
    return static_cast<int32_t>((g_random.value >> 16) & 0x7FFFu);
}

const RandomState& random_state() { return g_random; }
void random_reset() { g_random = kLoadTimeRandom; }

}  // namespace qv
