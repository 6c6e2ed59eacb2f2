// Tests of the screenshot request test that the client applies and the
// server draws its request numbers by.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/codec.h"

namespace {

// (number xor key) / 7 must have bit 0x4 clear.
TEST(RequestNumberTest, TheQuotientOfNumberXorKeyMustHaveTheBitClear) {
    const struct {
        uint32_t number;
        uint32_t key;
        bool passes;
    } cases[] = {
        {0, 0, true},
        {17, 0, true},                      // 17 / 7 = 2
        {27, 0, true},                      // 3
        {28, 0, false},                     // 4: the bit is set
        {34, 0, false},
        {55, 0, false},                     // 7: set
        {56, 0, true},                      // 8: clear
        {83, 0, true},
        {84, 0, false},
        {28, 28, true},                     // the key cancels the number
        {0, 28, false},                     // and counts as much as the number
        {56, 28, false},
        {17, 13, false},                    // 17 xor 13 = 28
        {999999, 0, true},
        {0xFFFFFFFFu, 0, false},            // 0x24924924: set
        {0xFFFFFFFFu, 0xFFFFFFFFu, true},   // a key of -1 is taken as unsigned
        {0x80000000u, 0, true},             // 0x12492492: clear
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " ^ " + std::to_string(c.key));
        EXPECT_EQ(qv::proto::request_number_passes(c.number, c.key), c.passes);
    }
}

// About half of any run of numbers passes, whatever the key, so that the
// server's search for a passing number is short.
TEST(RequestNumberTest, AboutHalfOfTheNumbersPassForEveryKey) {
    for (uint32_t key : {0u, 33u, 999999u, 0x7FFFFFFFu, 0x80000001u, 0xFFFFFFFFu}) {
        int passing = 0;
        for (uint32_t n = 0; n < 3000; ++n) passing += qv::proto::request_number_passes(n, key);
        EXPECT_GT(passing, 1000) << "key " << key;
        EXPECT_LT(passing, 2000) << "key " << key;
    }
}

}  // namespace
