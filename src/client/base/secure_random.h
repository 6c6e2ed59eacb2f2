// base/secure_random.h -- values that nobody can work out from what the
// client sends.
//
// The seeded generator of base/util/random.h replays its whole sequence for
// anyone who learns one of its values or its start tick; what authenticates
// a peer (the request key) is drawn here instead: libsodium's
// randombytes_uniform over the operating system's cryptographic generator,
// or, when libsodium does not initialise, the platform's generator directly.
// Neither touches the seeded generator.
#pragma once

#include <cstdint>

namespace qv {

// A uniform value from 0 to upper_bound - 1 (0 when upper_bound is below 2)
// into out; false, with out 0, when neither source answers.
bool secure_random_uniform(uint32_t upper_bound, uint32_t& out);

// Tests make libsodium's initialisation fail (a function answering -1);
// nullptr restores sodium_init.
using SodiumInit = int (*)();
void set_sodium_init(SodiumInit init);

}  // namespace qv
