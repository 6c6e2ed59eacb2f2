// base/seeded_md5.h -- SeededMd5: MD5 whose four initial chaining words are
// offset by fixed multiples of a 32-bit seed (proto::kSeedMultiplier, which a
// server shares); seed 0 is plain MD5.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/util/md5.h"
#include "quorvane/host.h"

namespace qv {

void seeded_md5_init(Md5State& state, uint32_t seed);

// Digest object: computed in one call.
struct Md5Digest {
    uint8_t digest[16];
    char hex[33];
};
void md5_digest(Md5Digest& out, const void* data, size_t length, uint32_t seed);

// The text that qv_seeded_md5_hex hands to the host: it must outlive the
// call, so it lives here until the next call.
struct SeededMd5TextState {
    char hex[33];
};
void seeded_md5_reset();  // the text empty (tests, unload)
const char* seeded_md5_text(const void* data, int32_t length, uint32_t seed);

}  // namespace qv

// The function the client places in QvGameContext.seeded_md5_hex: upper-case
// hexadecimal SeededMd5 of the data in the one SeededMd5TextState text, which
// each call overwrites.  A null pointer or negative length digests the empty message.
extern "C" const char* QV_CDECL qv_seeded_md5_hex(const void* data, int32_t length, uint32_t seed);
