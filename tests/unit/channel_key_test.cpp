// channel_key_test.cpp -- the channel key derived from four numbers, directly
// and through `cb` code 18, and the client token.
#include <cstring>
#include <string>

#include "protocol/constants.h"
#include "features/serverlink/channel.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using qvhost::result_text;

// The derivation written out byte by byte: every operand and product is
// taken modulo 256 as it is formed.
std::string reference_key(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    std::string key = qv::proto::kChannelKeyBasePlain;
    auto low = [](uint32_t v) { return static_cast<uint8_t>(v & 0xFF); };
    for (size_t i = 0; i < key.size(); ++i) {
        const uint8_t c = static_cast<uint8_t>(key[i]);
        const uint8_t factor =
            low(low(low(low(static_cast<uint32_t>(i) + qv::proto::kChannelKeyC1) * low(low(a4) + qv::proto::kChannelKeyC2)) +
                    low(a1)));
        const uint8_t left = low(static_cast<uint32_t>(factor) * c);
        const uint8_t middle = low(low(static_cast<uint32_t>(i) + qv::proto::kChannelKeyC3) * low(a3));
        const uint8_t right = low(static_cast<uint32_t>(low(a2)) * low(a2));
        uint8_t next = low(static_cast<uint32_t>(left) + middle + right);
        if (next == 0) next = static_cast<uint8_t>(i + 1);
        key[i] = static_cast<char>(next);
    }
    return key;
}

std::string derive(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    qv::DeriveChannelKey(a1, a2, a3, a4);
    return qv::channel_key();
}

class ChannelKey : public UnitClient {};

TEST_F(ChannelKey, EmptyAtLoad) { EXPECT_STREQ(qv::channel_key(), ""); }

TEST_F(ChannelKey, DerivedKeyFollowsTheByteRule) {
    struct Case {
        uint32_t a1, a2, a3, a4;
    };
    const Case cases[] = {
        {0, 0, 0, 0},           {1, 2, 3, 4},       {255, 255, 255, 255}, {17, 0, 200, 9},
        {0x80, 0x10, 0x01, 0xFE}, {12345, 678, 90, 4321},
    };
    for (const Case& c : cases) {
        const std::string key = derive(c.a1, c.a2, c.a3, c.a4);
        EXPECT_EQ(key.size(), 13u);
        EXPECT_EQ(key, reference_key(c.a1, c.a2, c.a3, c.a4)) << c.a1 << " " << c.a2 << " " << c.a3 << " " << c.a4;
        EXPECT_EQ(derive(c.a1, c.a2, c.a3, c.a4), key);  // the same numbers give the same key
    }
}

TEST_F(ChannelKey, NeverHoldsANulAndKeepsItsLength) {
    // Search the numbers for results that would be 0 at some position; the
    // key stays 13 characters long whatever the numbers.
    int zero_positions = 0;
    for (uint32_t a1 = 0; a1 < 256; a1 += 3) {
        for (uint32_t a3 = 0; a3 < 256; a3 += 5) {
            const std::string reference = reference_key(a1, 7, a3, 11);
            const std::string key = derive(a1, 7, a3, 11);
            ASSERT_EQ(key.size(), 13u) << a1 << " " << a3;
            ASSERT_EQ(key, reference);
            for (size_t i = 0; i < key.size(); ++i) zero_positions += key[i] == static_cast<char>(i + 1);
        }
    }
    EXPECT_GT(zero_positions, 0);  // the replacement rule was exercised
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
        uint32_t a1, a2, a3, a4;
    };
    const Case cases[] = {
        {"key 1 2 3 4", 1, 2, 3, 4},
        {"ignored 257 -2 3 4 5", 257, 2, 3, 4},   // minus signs are skipped, extra arguments unused
        {"x \"10\" 20x 30 40", 10, 20, 30, 40},   // quoted and trailing letters
        {"x 9", 9, 0, 0, 0},                      // missing arguments read as 0
        {"", 0, 0, 0, 0},
    };
    const char* address = nullptr;
    for (const Case& c : cases) {
        std::string text = c.text;
        std::string copy = text;
        const int32_t result = call(QV_CALL_CHANNEL_KEY, 0, text.data());
        const char* key = result_text(result);
        EXPECT_EQ(text, copy) << c.text;  // the host's text is left as it was
        EXPECT_EQ(std::string(key), reference_key(c.a1, c.a2, c.a3, c.a4)) << c.text;
        EXPECT_EQ(key, qv::channel_key());
        if (address) {
            EXPECT_EQ(key, address);  // always the same address
        }
        address = key;
    }
    EXPECT_EQ(result_text(call(QV_CALL_CHANNEL_KEY, 0, nullptr)), address);
    EXPECT_EQ(std::string(address), reference_key(0, 0, 0, 0));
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
