// util/md5.h -- MD5 (RFC 1321) and its seeded variant.
//
// SeededMd5 is MD5 whose four initial chaining words are offset by fixed
// multiples of a 32-bit seed (proto::kSeedMultiplier); seed 0 is plain MD5.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvane/host.h"

namespace qv {

struct Md5State {
    uint32_t abcd[4];
    uint32_t bits[2];  // message length in bits: [0] low half, [1] high half
    uint8_t block[64];
};

void md5_init(Md5State& state, uint32_t seed);
void md5_update(Md5State& state, const void* data, size_t length);
void md5_final(Md5State& state, uint8_t digest[16]);

// Two upper-case hexadecimal digits of one byte and a NUL.
void byte_hex(uint8_t byte, char out[3]);
// 32 upper-case hexadecimal digits and a NUL.
void digest_hex(const uint8_t digest[16], char out[33]);

// Digest object: computed in one call.
struct Md5Digest {
    uint8_t digest[16];
    char hex[33];
};
void md5_digest(Md5Digest& out, const void* data, size_t length, uint32_t seed);

}  // namespace qv

// The function the client places in QvGameContext.seeded_md5_hex: upper-case
// hexadecimal SeededMd5 of the data in a static text that each call
// overwrites.  A null pointer or negative length digests the empty message.
extern "C" const char* QV_CDECL qv_seeded_md5_hex(const void* data, int32_t length, uint32_t seed);
