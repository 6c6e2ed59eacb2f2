// base/util/md5.h -- MD5 (RFC 1321), with a start whose chaining words can be
// offset (the seeded variant in base/seeded_md5.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

struct Md5State {
    uint32_t abcd[4];
    uint32_t bits[2];  // message length in bits: [0] low half, [1] high half
    uint8_t block[64];
};

// The RFC 1321 start.
void md5_init(Md5State& state);
// The RFC 1321 start with offsets[i] added to chaining word i.
void md5_init_offset(Md5State& state, const uint32_t offsets[4]);
void md5_update(Md5State& state, const void* data, size_t length);
void md5_final(Md5State& state, uint8_t digest[16]);

// Two upper-case hexadecimal digits of one byte and a NUL.
void byte_hex(uint8_t byte, char out[3]);
// 32 upper-case hexadecimal digits and a NUL.
void digest_hex(const uint8_t digest[16], char out[33]);

}  // namespace qv
