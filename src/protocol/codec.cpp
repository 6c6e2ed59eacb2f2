// protocol/codec.cpp -- the scrambling, checksum, channel key and challenge
// rules shared by the client and the server side.
#include "protocol/codec.h"

#include <cstring>

#include "protocol/constants.h"

namespace qv::proto {

namespace {

uint32_t checksum_step(uint32_t sum, uint8_t plain, size_t i) {
    const int32_t p = static_cast<int8_t>(plain);
    return sum + static_cast<uint32_t>(p + kChecksumAddend) * kChecksumMultiplier + static_cast<uint32_t>(i);
}

}  // namespace

uint32_t scramble(const uint8_t* plain, uint8_t* out, size_t n, const char* key) {
    const size_t k = key ? std::strlen(key) : 0;
    uint32_t sum = kChecksumStart;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t p = plain[i];
        sum = checksum_step(sum, p, i);
        out[i] = k ? static_cast<uint8_t>(p ^ static_cast<uint8_t>(key[i % k])) : p;
    }
    return sum;
}

uint32_t descramble(uint8_t* bytes, size_t n, const char* key) {
    const size_t k = key ? std::strlen(key) : 0;
    uint32_t sum = kChecksumStart;
    for (size_t i = 0; i < n; ++i) {
        if (k) bytes[i] = static_cast<uint8_t>(bytes[i] ^ static_cast<uint8_t>(key[i % k]));
        sum = checksum_step(sum, bytes[i], i);
    }
    return sum;
}

void derive_channel_key(char out[33], const char* base, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    size_t n = 0;
    while (base[n] && n < 32) {
        out[n] = base[n];
        ++n;
    }
    out[n] = '\0';
    // Only the low byte of every operand and product counts, so unsigned
    // arithmetic cut to 8 bits at the end gives the same result.
    for (uint32_t i = 0; out[i] != '\0'; ++i) {
        const uint32_t c = static_cast<uint8_t>(out[i]);
        const uint32_t factor = (i + kChannelKeyC1) * (a4 + kChannelKeyC2) + a1;
        uint8_t next = static_cast<uint8_t>(factor * c + (i + kChannelKeyC3) * a3 + a2 * a2);
        if (next == 0) next = static_cast<uint8_t>(i + 1);  // the key never holds a NUL
        out[i] = static_cast<char>(next);
    }
}

uint32_t challenge_answer(uint32_t x, uint32_t y) {
    const uint32_t v = x ^ y;
    return v < kChallengeThreshold ? v + kChallengeAddend : v;
}

bool request_number_passes(uint32_t number, uint32_t key) {
    return (((number ^ key) / kRequestTestDivisor) & kRequestTestBit) == 0;
}

}  // namespace qv::proto
