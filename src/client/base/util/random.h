// base/util/random.h -- the client's pseudo-random generator.
//
// A small linear congruential generator that yields 0..32767, the same
// sequence on every platform for the same seed.
#pragma once

#include <cstdint>

namespace qv {

// The generator's whole state.  Start-up seeds it with its start tick and
// every capture stage with the tick of its pass.
struct RandomState {
    uint32_t value;
};

void random_seed(uint32_t seed);
int32_t random_next();  // 0 to 32767

const RandomState& random_state();
void random_reset();  // the load-time seed, 1 (tests, unload)

}  // namespace qv
