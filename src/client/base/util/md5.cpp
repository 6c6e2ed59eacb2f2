// base/util/md5.cpp -- MD5 (RFC 1321).
//
// The transform is written out round by round with its constants inline, so
// nothing is computed or built at run time.  md5_init_offset is the one
// departure from RFC 1321 that the seeded variant needs: chosen offsets added
// to the initial chaining words.
#include "base/util/md5.h"

#include <cstring>

namespace qv {

namespace {

constexpr uint32_t kInit[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

#define QV_MD5_STEP(f, a, b, c, d, x, s, t)        \
    do {                                           \
        (a) += f((b), (c), (d)) + (x) + static_cast<uint32_t>(t); \
        (a) = rotl((a), (s)) + (b);                \
    } while (0)

void transform(uint32_t abcd[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        const uint8_t* p = block + 4 * i;
        x[i] = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];

    // Round 1.
    QV_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    QV_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    QV_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    QV_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    QV_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    QV_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    QV_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    QV_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    QV_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    QV_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    QV_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    QV_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    QV_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    QV_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    QV_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    QV_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2.
    QV_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    QV_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    QV_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    QV_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    QV_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    QV_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    QV_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    QV_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    QV_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    QV_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    QV_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    QV_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    QV_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    QV_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    QV_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    QV_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3.
    QV_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    QV_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    QV_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    QV_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    QV_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    QV_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    QV_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    QV_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    QV_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    QV_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    QV_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    QV_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    QV_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    QV_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    QV_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    QV_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4.
    QV_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    QV_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    QV_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    QV_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    QV_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    QV_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    QV_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    QV_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    QV_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    QV_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    QV_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    QV_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    QV_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    QV_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    QV_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    QV_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

#undef QV_MD5_STEP

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

void md5_init(Md5State& state) {
    static constexpr uint32_t kNoOffset[4] = {0, 0, 0, 0};
    md5_init_offset(state, kNoOffset);
}

void md5_init_offset(Md5State& state, const uint32_t offsets[4]) {
    for (int i = 0; i < 4; ++i) state.abcd[i] = kInit[i] + offsets[i];
    state.bits[0] = 0;
    state.bits[1] = 0;
    std::memset(state.block, 0, sizeof state.block);
}

void md5_update(Md5State& state, const void* data, size_t length) {
    if (length == 0 || !data) return;
    const uint8_t* input = static_cast<const uint8_t*>(data);

    size_t index = (state.bits[0] >> 3) & 0x3F;
    // Bit count: low half with carry, high half takes the bits above 2^32.
    const uint32_t low_add = static_cast<uint32_t>(length) << 3;
    state.bits[0] += low_add;
    if (state.bits[0] < low_add) ++state.bits[1];
    state.bits[1] += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29);

    const size_t room = 64 - index;
    size_t i = 0;
    if (length >= room) {
        std::memcpy(state.block + index, input, room);
        transform(state.abcd, state.block);
        for (i = room; i + 63 < length; i += 64) transform(state.abcd, input + i);
        index = 0;
    }
    std::memcpy(state.block + index, input + i, length - i);
}

void md5_final(Md5State& state, uint8_t digest[16]) {
    static constexpr uint8_t kPadding[64] = {0x80};
    uint8_t count[8];
    for (int i = 0; i < 4; ++i) {
        count[i] = static_cast<uint8_t>(state.bits[0] >> (8 * i));
        count[4 + i] = static_cast<uint8_t>(state.bits[1] >> (8 * i));
    }
    const size_t index = (state.bits[0] >> 3) & 0x3F;
    const size_t pad = index < 56 ? 56 - index : 120 - index;
    md5_update(state, kPadding, pad);
    md5_update(state, count, 8);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(state.abcd[i] >> (8 * k));
    }
}

void byte_hex(uint8_t byte, char out[3]) {
    out[0] = kHexDigits[byte >> 4];
    out[1] = kHexDigits[byte & 0x0F];
    out[2] = '\0';
}

void digest_hex(const uint8_t digest[16], char out[33]) {
    for (int i = 0; i < 16; ++i) byte_hex(digest[i], out + 2 * i);
    out[32] = '\0';
}

}  // namespace qv
