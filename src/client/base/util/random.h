// base/util/random.h -- the client's pseudo-random generator.
//
// A small linear congruential generator that yields 0..32767, the same
// sequence on every platform for the same seed.
#pragma once

#include <cstdint>

namespace qv {

void random_seed(uint32_t seed);
int32_t random_next();  // 0 to 32767

}  // namespace qv
