// channel_key_test.cpp -- the channel key derived from four numbers, directly
// and through `cb` code 18, and the client token.
#include <cstring>
#include <string>

#include "base/seeded_md5.h"
#include "features/serverlink/channel.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using qvhost::result_text;

// Expected keys are literals worked out from the rule alone, not with this
// code: start from the 13 characters "QvChannelBase"; for i = 0..12,
// k = ((i + 3) * (a4 + 7) + a1) * key[i] + (i + 5) * a3 + a2 * a2 modulo 256,
// and key[i] = k, or i + 1 when k is 0.  Written as hexadecimal bytes.
const char kKey0000[] = "A5E829109110129E7CA87B066D";
const char kKey1234[] = "D5D4C154AD601DF3A378C1D5B5";

std::string derive(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    qv::DeriveChannelKey(a1, a2, a3, a4);
    return qv::channel_key();
}

class ChannelKey : public UnitClient {};

TEST_F(ChannelKey, EmptyAtLoad) { EXPECT_STREQ(qv::channel_key(), ""); }

TEST_F(ChannelKey, DerivedKeyFollowsTheByteRule) {
    struct Case {
        uint32_t a1, a2, a3, a4;
        const char* key;
    };
    const Case cases[] = {
        {0, 0, 0, 0, kKey0000},
        {1, 2, 3, 4, kKey1234},
        {255, 255, 255, 255, "5D9591318129BC3C60411F3A0D"},
        {17, 0, 200, 9, "7906DB28E91EC63594D2F9C3AD"},
        {0x80, 0x10, 0x01, 0xFE, "443E1238CC3A61464186300228"},
        {12345, 678, 90, 4321, "A7C69D1CBF2630A9E2024BEF13"},
    };
    for (const Case& c : cases) {
        const std::string key = derive(c.a1, c.a2, c.a3, c.a4);
        EXPECT_EQ(key.size(), 13u);
        EXPECT_EQ(hex(key), c.key) << c.a1 << " " << c.a2 << " " << c.a3 << " " << c.a4;
        EXPECT_EQ(derive(c.a1, c.a2, c.a3, c.a4), key);  // the same numbers give the same key
    }
}

TEST_F(ChannelKey, NeverHoldsANulAndKeepsItsLength) {
    // Numbers for which one position works out to 0: it holds its position
    // plus 1 instead (01 at position 0, 03 at 2, 08 at 7, 0D at 12).
    struct Case {
        uint32_t a1, a3;
        const char* key;
    };
    const Case zeros[] = {
        {15, 50, "01770AB960776578977B7842F4"},
        {3, 200, "227303891A2BAFC42597B63E2E"},
        {3, 205, "3B9123B1475DE60866DD018E83"},
        {0, 185, "E4B7CED9704BC0E11EFFB2F50D"},
    };
    for (const Case& c : zeros) EXPECT_EQ(hex(derive(c.a1, 7, c.a3, 11)), c.key) << c.a1 << " " << c.a3;

    // A sweep over a1 = 0, 3, ..., 255 and a3 = 0, 5, ..., 255 with a2 = 7 and
    // a4 = 11 (156 of its keys need the replacement): every key keeps 13
    // characters, and the MD5 of all 4472 keys one after the other, a1 in the
    // outer loop, is the literal below (worked out with the rule above and a
    // stock MD5).
    std::string all;
    for (uint32_t a1 = 0; a1 < 256; a1 += 3) {
        for (uint32_t a3 = 0; a3 < 256; a3 += 5) {
            const std::string key = derive(a1, 7, a3, 11);
            ASSERT_EQ(key.size(), 13u) << a1 << " " << a3;
            all += key;
        }
    }
    qv::Md5Digest digest;
    qv::md5_digest(digest, all.data(), all.size(), 0);
    EXPECT_STREQ(digest.hex, "D76B37771547170F9A8A90D88BE552C4");
}

TEST_F(ChannelKey, OnlyTheLowBytesCount) {
    const std::string key = derive(1, 2, 3, 4);
    struct Case {
        uint32_t a1, a2, a3, a4;
    };
    const Case same[] = {
        {0x101, 2, 3, 4},           {1, 0x202, 3, 4}, {1, 2, 0xFFFFFF03u, 4},
        {1, 2, 3, 0x12345604u},     {0xABCDEF01u, 0x7002, 0x10003, 0x80000004u},
    };
    for (const Case& c : same) EXPECT_EQ(derive(c.a1, c.a2, c.a3, c.a4), key) << c.a1;
    EXPECT_NE(derive(2, 2, 3, 4), key);
    EXPECT_NE(derive(1, 2, 3, 5), key);
}

TEST_F(ChannelKey, KeyCanBeCleared) {
    derive(1, 2, 3, 4);
    qv::clear_channel_key();
    EXPECT_STREQ(qv::channel_key(), "");
}

TEST_F(ChannelKey, HostCall18DerivesFromArguments1To4) {
    struct Case {
        const char* text;
        const char* key;
    };
    const Case cases[] = {
        {"key 1 2 3 4", kKey1234},
        {"ignored 257 -2 3 4 5", kKey1234},                       // minus signs are skipped, extra arguments unused
        {"x \"10\" 20x 30 40", "ED8881201198E8586A309F84A5"},  // quoted and trailing letters: 10 20 30 40
        {"x 9", "7E0E84B8FAEEF02B48FAE411FA"},                    // missing arguments read as 0: 9 0 0 0
        {"", kKey0000},
    };
    const char* address = nullptr;
    for (const Case& c : cases) {
        std::string text = c.text;
        std::string copy = text;
        const int32_t result = call(QV_CALL_CHANNEL_KEY, 0, text.data());
        const char* key = result_text(result);
        EXPECT_EQ(text, copy) << c.text;  // the host's text is left as it was
        EXPECT_EQ(hex(key), c.key) << c.text;
        EXPECT_EQ(key, qv::channel_key());
        if (address) {
            EXPECT_EQ(key, address);  // always the same address
        }
        address = key;
    }
    EXPECT_EQ(result_text(call(QV_CALL_CHANNEL_KEY, 0, nullptr)), address);
    EXPECT_EQ(hex(address), kKey0000);
    EXPECT_TRUE(host.console.empty());
}

TEST_F(ChannelKey, ClientTokenIsDrawnOnceAndNeverZero) {
    EXPECT_EQ(qv::client_token(), 0u);
    qv::draw_client_token();
    const uint32_t token = qv::client_token();
    EXPECT_NE(token, 0u);
    qv::draw_client_token();
    EXPECT_EQ(qv::client_token(), token);
}

}  // namespace
}  // namespace qvtest
