// server/key_guess.h -- what a hostile server can learn from a client token:
// the request keys of a client that drew its key and then its token from
// one 15-bit linear congruential generator re-seeded with the same tick
// count.  The reference server's hostile commands forge '1' packets and 'C'
// transfers under these keys; a client that draws its key from the
// operating system's generator is not among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsrv {

// The generator such a client used: state * 214013 + 2531011, bits 16 to 30.
inline constexpr uint32_t kGuessMultiplier = 214013u;
inline constexpr uint32_t kGuessAddend = 2531011u;

// At most this many keys are returned; a token leaves about four.
inline constexpr size_t kMaxGuessedKeys = 64;

// Every request key consistent with the token, without repeats: the token
// is the first two draws after the seed, the key was drawn from the same
// seed (its length from the first draw, 8 to 15 characters from '!' on, a
// double quote written as 'X').  Empty for token 0, which no client holds.
std::vector<std::string> guess_request_keys(uint32_t token);

}  // namespace qvsrv
