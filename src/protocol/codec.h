// protocol/codec.h -- the scrambling, checksum, channel key and challenge
// rules that the client and a server must apply identically.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::proto {

// Scrambles n plain bytes into out (which may be plain itself) with the
// channel key (empty key: copied unchanged) and returns the checksum over the
// plain bytes.
uint32_t scramble(const uint8_t* plain, uint8_t* out, size_t n, const char* key);

// Descrambles n bytes in place and returns the checksum over the result.
uint32_t descramble(uint8_t* bytes, size_t n, const char* key);

// Derives the 13-character channel key from the base text and four numbers
// (only their low bytes count) into out (33 bytes).
void derive_channel_key(char out[33], const char* base, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4);

// The answer to a challenge of the two numbers x and y.
uint32_t challenge_answer(uint32_t x, uint32_t y);

// The screenshot request test: a request number passes for a key number
// (key_params[2] of the control message, taken as unsigned) when bit
// kRequestTestBit of (number xor key) / kRequestTestDivisor is clear.  The
// client answers only requests that pass; the server draws its numbers so.
bool request_number_passes(uint32_t number, uint32_t key);

// Big- and little-endian helpers for packet headers.
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t get_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void put_be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint32_t get_be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t get_le32(const uint8_t* p) {
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace qv::proto
