// Tests of MD5 and SeededMd5.
//
// Plain-MD5 expectations are the RFC 1321 test suite and digests computed by
// `openssl md5`; seeded expectations come from an independent MD5 written
// separately with the seeded initial words (multipliers 3, 5, 7, 11).
#include "base/seeded_md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/constants.h"

namespace {

constexpr uint32_t kRfcInit[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

std::string hex_of(const std::string& data, uint32_t seed = 0) {
    qv::Md5Digest d;
    qv::md5_digest(d, data.data(), data.size(), seed);
    return d.hex;
}

std::string words_hex(const uint32_t abcd[4]) {
    uint8_t bytes[16];
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<uint8_t>(abcd[i] >> (8 * k));
    }
    char out[33];
    qv::digest_hex(bytes, out);
    return out;
}

struct Vector {
    std::string data;
    const char* hex;
};

class Md5Rfc : public ::testing::TestWithParam<Vector> {};

TEST_P(Md5Rfc, SeedZeroGivesPlainMd5) {
    const Vector& v = GetParam();
    EXPECT_EQ(hex_of(v.data), v.hex);
    EXPECT_STREQ(qv_seeded_md5_hex(v.data.data(), static_cast<int32_t>(v.data.size()), 0), v.hex);
}

TEST_P(Md5Rfc, IncrementalUpdatesGiveTheSameDigest) {
    const Vector& v = GetParam();
    for (size_t piece : {size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}}) {
        qv::Md5State s;
        qv::md5_init(s);
        for (size_t at = 0; at < v.data.size(); at += piece) {
            qv::md5_update(s, v.data.data() + at, std::min(piece, v.data.size() - at));
        }
        uint8_t digest[16];
        qv::md5_final(s, digest);
        char hex[33];
        qv::digest_hex(digest, hex);
        EXPECT_STREQ(hex, v.hex) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rfc1321Suite, Md5Rfc,
    ::testing::Values(
        Vector{"", "D41D8CD98F00B204E9800998ECF8427E"}, Vector{"a", "0CC175B9C0F1B6A831C399E269772661"},
        Vector{"abc", "900150983CD24FB0D6963F7D28E17F72"},
        Vector{"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        Vector{"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        Vector{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        Vector{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
               "57EDF4A22BE3C955AC49DA2E2107B67A"}));

// Lengths around the block and padding boundaries (`openssl md5` of n 'a's).
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Md5Rfc,
    ::testing::Values(Vector{std::string(55, 'a'), "EF1772B6DFF9A122358552954AD0DF65"},
                      Vector{std::string(56, 'a'), "3B0C8AC703F828B04C6C197006D17218"},
                      Vector{std::string(63, 'a'), "B06521F39153D618550606BE297466D5"},
                      Vector{std::string(64, 'a'), "014842D480B571495A4A0363793F7367"},
                      Vector{std::string(65, 'a'), "C743A45E0D2E6A95CB859ADAE0248435"},
                      Vector{std::string(119, 'a'), "8A7BD0732ED6A28CE75F6DABC90E1613"},
                      Vector{std::string(120, 'a'), "5F61C0CCAD4CAC44C75FF505E1F1E537"}));

TEST(Md5, MillionAs) {
    EXPECT_EQ(hex_of(std::string(1000000, 'a')), "7707D6AE4E027C70EEA2A935C2296F21");
}

// Builds the RFC 1321 padding of a message by hand.
std::string padded(const std::string& msg) {
    std::string p = msg;
    p.push_back(static_cast<char>(0x80));
    while (p.size() % 64 != 56) p.push_back('\0');
    const uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<char>(bits >> (8 * i)));
    return p;
}

// The chaining words after feeding whole blocks through md5_update, which
// runs exactly one transform per 64 bytes.
std::string after_blocks(const std::string& blocks) {
    qv::Md5State s;
    qv::md5_init(s);
    qv::md5_update(s, blocks.data(), blocks.size());
    return words_hex(s.abcd);
}

TEST(Md5, FiftyFiveBytesFitOneBlockFiftySixNeedTwo) {
    const std::string m55(55, 'x');
    const std::string m56(56, 'x');
    ASSERT_EQ(padded(m55).size(), 64u);
    ASSERT_EQ(padded(m56).size(), 128u);
    EXPECT_EQ(hex_of(m55), after_blocks(padded(m55)));
    EXPECT_EQ(hex_of(m56), after_blocks(padded(m56)));
    EXPECT_EQ(hex_of(m55), "04364420E25C512FD958A70738AA8F72");
    EXPECT_EQ(hex_of(m56), "668A72D5BA17F08E62DABCAFAD6DB14B");
}

TEST(Md5, BitCountCarriesIntoHighHalf) {
    qv::Md5State s;
    qv::md5_init(s);
    s.bits[0] = 0xFFFFFFF8u;  // as if 2^29 - 1 bytes had been digested
    s.bits[1] = 0;
    const uint8_t byte = 0;
    qv::md5_update(s, &byte, 1);
    EXPECT_EQ(s.bits[0], 0u);
    EXPECT_EQ(s.bits[1], 1u);
}

TEST(Md5, UpdateWithNothingChangesNothing) {
    qv::Md5State a, b;
    qv::md5_init(a);
    qv::md5_init(b);
    qv::md5_update(a, nullptr, 0);
    qv::md5_update(a, "abc", 0);
    EXPECT_EQ(std::memcmp(a.abcd, b.abcd, sizeof a.abcd), 0);
    EXPECT_EQ(a.bits[0], 0u);
    EXPECT_EQ(a.bits[1], 0u);
}

// The initial chaining words for a table of seeds, written out: the RFC
// words plus 3, 5, 7 and 11 times the seed, modulo 2^32.
TEST(SeededMd5, InitWordsAreOffsetByMultiplesOfTheSeed) {
    const struct {
        uint32_t seed;
        uint32_t words[4];
    } cases[] = {
        {0u, {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u}},
        {1u, {0x67452304u, 0xEFCDAB8Eu, 0x98BADD05u, 0x10325481u}},
        {2u, {0x67452307u, 0xEFCDAB93u, 0x98BADD0Cu, 0x1032548Cu}},
        {1000u, {0x67452EB9u, 0xEFCDBF11u, 0x98BAF856u, 0x10327F6Eu}},
        {0x12345678u, {0x9DE22669u, 0x4AD35BE1u, 0x18293A46u, 0xD8720B9Eu}},
        {0x80000000u, {0xE7452301u, 0x6FCDAB89u, 0x18BADCFEu, 0x90325476u}},
        // All ones subtracts each multiplier once.
        {0xFFFFFFFFu, {0x674522FEu, 0xEFCDAB84u, 0x98BADCF7u, 0x1032546Bu}},
    };
    for (const auto& c : cases) {
        qv::Md5State s;
        std::memset(&s, 0xA5, sizeof s);
        qv::seeded_md5_init(s, c.seed);
        EXPECT_EQ(s.bits[0], 0u);
        EXPECT_EQ(s.bits[1], 0u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(s.abcd[i], c.words[i]) << "seed " << c.seed << " word " << i;
    }
}

TEST(SeededMd5, SeedZeroIsTheRfcInit) {
    qv::Md5State s;
    qv::md5_init(s);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.abcd[i], kRfcInit[i]);
}

TEST(SeededMd5, MultipliersAreSmallPositiveAndDistinct) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_GT(qv::proto::kSeedMultiplier[i], 0u);
        EXPECT_LT(qv::proto::kSeedMultiplier[i], 256u);
        for (int k = 0; k < i; ++k) EXPECT_NE(qv::proto::kSeedMultiplier[i], qv::proto::kSeedMultiplier[k]);
    }
}

TEST(SeededMd5, DifferentSeedsGiveDifferentDigests) {
    const std::string data = "The same data under different seeds";
    const uint32_t seeds[] = {0u, 1u, 2u, 3u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    std::vector<std::string> seen;
    for (uint32_t seed : seeds) {
        const std::string h = hex_of(data, seed);
        for (const std::string& other : seen) EXPECT_NE(h, other) << "seed " << seed;
        seen.push_back(h);
    }
}

TEST(SeededMd5, SeedIsAppliedOnlyAtInit) {
    // A two-block message digested with a seed equals an unseeded digest of
    // its second part started from the chaining words after the first block.
    std::string data(100, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    const uint32_t seed = 0xDEADBEEFu;

    qv::Md5State first;
    qv::seeded_md5_init(first, seed);
    qv::md5_update(first, data.data(), 64);

    qv::Md5State resumed;
    qv::md5_init(resumed);
    std::memcpy(resumed.abcd, first.abcd, sizeof resumed.abcd);
    resumed.bits[0] = 512;
    qv::md5_update(resumed, data.data() + 64, data.size() - 64);
    uint8_t digest[16];
    qv::md5_final(resumed, digest);
    char hex[33];
    qv::digest_hex(digest, hex);
    EXPECT_EQ(hex_of(data, seed), hex);
}

struct SeededVector {
    uint32_t seed;
    std::string data;
    const char* hex;
};

class SeededMd5Vectors : public ::testing::TestWithParam<SeededVector> {};

std::string bytes_0_to_255_times3() {
    std::string s;
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    }
    return s;
}

TEST_P(SeededMd5Vectors, MatchIndependentComputation) {
    // These digests are shared with the server: they pin the multipliers.
    ASSERT_EQ(qv::proto::kSeedMultiplier[0], 3u);
    ASSERT_EQ(qv::proto::kSeedMultiplier[1], 5u);
    ASSERT_EQ(qv::proto::kSeedMultiplier[2], 7u);
    ASSERT_EQ(qv::proto::kSeedMultiplier[3], 11u);
    const SeededVector& v = GetParam();
    EXPECT_EQ(hex_of(v.data, v.seed), v.hex);
    EXPECT_STREQ(qv_seeded_md5_hex(v.data.data(), static_cast<int32_t>(v.data.size()), v.seed), v.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeededMd5Vectors,
    ::testing::Values(SeededVector{1u, "", "96C2B52100D9943558EC5A81D62CEBB6"},
                      SeededVector{1u, "abc", "4AA6BB083AF3C72FADECEFEF65FCB2E0"},
                      SeededVector{1u, std::string(56, 'a'), "E160F2B5598DB7C5EAC7F1A8DA62F080"},
                      SeededVector{2u, "abc", "A53CC31CC1A22F105BCDA73011F319B0"},
                      SeededVector{0xFFFFFFFFu, "", "63B6985BB9728372BA48A2C8AB6C3954"},
                      SeededVector{0xFFFFFFFFu, "abc", "81A29C26BD2D59B8F7C6D136FD34EFB2"},
                      SeededVector{0xFFFFFFFFu, std::string(56, 'a'), "2FA73E295F665A09B4A79D0F04677767"},
                      SeededVector{0xFFFFFFFFu, bytes_0_to_255_times3(), "A92B7029D3E2A027C45595B3C2E4F211"},
                      SeededVector{0x80000000u, "abc", "4142874F61CB3D9ED788A2F6B5F10257"},
                      SeededVector{0x12345678u, std::string(56, 'a'), "9A1871A1597506407C8429CE7A72CFB4"},
                      SeededVector{0x12345678u, bytes_0_to_255_times3(), "4160815FEBB9C9961A7234EE2A50644B"}));

TEST(Md5Hex, ByteHexIsUpperCase) {
    char out[3] = {'x', 'x', 'x'};
    const struct {
        uint8_t byte;
        const char* hex;
    } cases[] = {{0x00, "00"}, {0x09, "09"}, {0x0A, "0A"}, {0x0F, "0F"}, {0xF0, "F0"}, {0xAB, "AB"}, {0xFF, "FF"}};
    for (const auto& c : cases) {
        qv::byte_hex(c.byte, out);
        EXPECT_STREQ(out, c.hex);
    }
}

TEST(Md5Hex, DigestHexHighNibbleFirst) {
    uint8_t digest[16];
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(i * 0x11 + (i == 0 ? 0x01 : 0));
    char out[34];
    std::memset(out, 'z', sizeof out);
    qv::digest_hex(digest, out);
    EXPECT_EQ(std::string(out), "01112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(out[33], 'z');
}

TEST(Md5Hex, StaticTextIsReusedAndOverwritten) {
    const char* a = qv_seeded_md5_hex("abc", 3, 0);
    EXPECT_STREQ(a, "900150983CD24FB0D6963F7D28E17F72");
    const char* b = qv_seeded_md5_hex("a", 1, 0);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "0CC175B9C0F1B6A831C399E269772661");
    EXPECT_EQ(std::strlen(a), 32u);
}

TEST(Md5Hex, NullOrNegativeDigestsTheEmptyMessage) {
    EXPECT_STREQ(qv_seeded_md5_hex(nullptr, 5, 0), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_STREQ(qv_seeded_md5_hex("abc", -1, 0), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_STREQ(qv_seeded_md5_hex("abc", 0, 0), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_STREQ(qv_seeded_md5_hex(nullptr, 0, 1), "96C2B52100D9943558EC5A81D62CEBB6");
}

TEST(Md5Hex, GameContextFunctionType) {
    QvSeededMd5HexFn fn = &qv_seeded_md5_hex;
    EXPECT_STREQ(fn("abc", 3, 0), "900150983CD24FB0D6963F7D28E17F72");
}

}  // namespace
