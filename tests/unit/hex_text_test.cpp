// hex_text_test.cpp -- hex_to_bytes, the one reader of the digests, keys and
// signatures that arrive as hexadecimal text.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/util/text.h"

namespace {

TEST(HexText, ReadsExactlyTheDigitsAskedForInEitherCase) {
    uint8_t out[3] = {};
    ASSERT_TRUE(qv::hex_to_bytes("0aFf7C", out, sizeof out));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x7C);
    EXPECT_TRUE(qv::hex_to_bytes("", out, 0));
}

TEST(HexText, RefusesEveryOtherText) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"0aFf7", "one digit short"},
        {"0aFf7C0", "one digit over"},
        {"0aFf7C00", "a byte over"},
        {"0aFg7C", "a letter past f"},
        {"0a f7C", "a blank inside"},
        {"0x0aFf", "a prefix"},
        {"", "empty"},
    };
    for (const auto& c : cases) {
        uint8_t out[3] = {};
        EXPECT_FALSE(qv::hex_to_bytes(c.text, out, sizeof out)) << c.why;
    }
    uint8_t out[1] = {};
    EXPECT_FALSE(qv::hex_to_bytes(nullptr, out, sizeof out)) << "no text";
}

}  // namespace
