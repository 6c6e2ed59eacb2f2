// Tests of the signed decimal reader on a table of texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "base/util/number.h"

namespace {

TEST(ReadSigned, SignDigitsAndSaturation) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"42", 42},
        {"-42", -42},
        {"+7", 7},
        {"007", 7},
        {"12abc", 12},         // the first other character ends it
        {"3.9", 3},
        {"abc", 0},
        {"-", 0},
        {"--5", 0},            // one sign only
        {"+-5", 0},
        {" 5", 0},             // nothing is skipped before the sign
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999", INT32_MAX},
        {"-2147483647", -INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::read_signed(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(qv::read_signed(nullptr), 0);
}

}  // namespace
