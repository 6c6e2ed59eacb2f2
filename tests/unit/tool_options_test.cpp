// tool_options_test.cpp -- the command-line rules the reference programs
// and qvpack share: which argument is an option, which lacks its value, and
// the numbers an option takes.
#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <vector>

#include "common/options.h"

namespace {

using qvtool::OptionCheck;

constexpr qvtool::OptionName kTable[] = {{"--port", true}, {"--window", false}};

OptionCheck check(std::initializer_list<const char*> words, int i) {
    std::vector<char*> argv;
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    const qvtool::OptionName* found = nullptr;
    const OptionCheck c = qvtool::check_option(kTable, static_cast<int>(argv.size()), argv.data(), i, &found);
    EXPECT_EQ(found != nullptr, c == OptionCheck::known);
    return c;
}

TEST(ToolOptions, EachArgumentIsSortedOut) {
    EXPECT_EQ(check({"prog", "--port", "1"}, 1), OptionCheck::known);
    EXPECT_EQ(check({"prog", "--window"}, 1), OptionCheck::known);
    EXPECT_EQ(check({"prog", "--help"}, 1), OptionCheck::help);
    EXPECT_EQ(check({"prog", "-h"}, 1), OptionCheck::help);
    // An unknown option is unknown even when a value could follow it.
    EXPECT_EQ(check({"prog", "--bogus"}, 1), OptionCheck::unknown);
    EXPECT_EQ(check({"prog", "--bogus", "1"}, 1), OptionCheck::unknown);
    EXPECT_EQ(check({"prog", "--portx", "1"}, 1), OptionCheck::unknown);
    EXPECT_EQ(check({"prog", "--port"}, 1), OptionCheck::needs_value);
    EXPECT_EQ(check({"prog", "file.txt"}, 1), OptionCheck::not_option);
}

TEST(ToolOptions, WholeNumbersWithinTheirBounds) {
    struct Case {
        const char* text;
        long low, high;
        bool ok;
        long value;
    };
    const Case cases[] = {
        {"0", 0, 65535, true, 0},       {"65535", 0, 65535, true, 65535}, {"65536", 0, 65535, false, 0},
        {"-1", 0, 65535, false, 0},     {"-5", -10, 10, true, -5},         {"", 0, 10, false, 0},
        {"12x", 0, 100, false, 0},      {"x12", 0, 100, false, 0},         {" 5", 0, 10, false, 0},
        {"+5", 0, 10, false, 0},        {"-", -10, 10, false, 0},          {"99999999999999999999", 0, LONG_MAX, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        long v = -42;
        EXPECT_EQ(qvtool::read_whole_number(c.text, c.low, c.high, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -42);
    }
}

}  // namespace
