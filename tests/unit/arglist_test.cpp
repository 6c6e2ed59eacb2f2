// Tests of the tokenizer.
#include "base/util/arglist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qv::ArgList;

// A writable copy of a text that outlives the list.
struct Text {
    explicit Text(const std::string& s) : buf(s.begin(), s.end()) { buf.push_back('\0'); }
    char* p() { return buf.data(); }
    std::vector<char> buf;
};

std::string token(const ArgList& list, int i) {
    return std::string(qv::args_get(list, i), static_cast<size_t>(qv::args_length(list, i)));
}

struct TokenCase {
    const char* name;
    const char* text;
    std::vector<std::string> tokens;
};

class ArgListTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ArgListTokens, SplitsAsSpecified) {
    const TokenCase& c = GetParam();
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "views");
        Text text(c.text);
        ArgList list;
        qv::args_parse(list, text.p(), in_place);
        ASSERT_EQ(list.count, static_cast<int32_t>(c.tokens.size()));
        EXPECT_EQ(list.in_place, in_place ? 1 : 0);
        for (size_t i = 0; i < c.tokens.size(); ++i) {
            EXPECT_EQ(token(list, static_cast<int>(i)), c.tokens[i]) << "token " << i;
            if (in_place) {
                EXPECT_STREQ(qv::args_get(list, static_cast<int>(i)), c.tokens[i].c_str());
            }
        }
        for (int i = list.count; i < qv::kMaxArgs; ++i) {
            EXPECT_EQ(qv::args_length(list, i), 0);
            EXPECT_STREQ(qv::args_get(list, i), "");
        }
        qv::args_release(list);
        EXPECT_EQ(std::string(text.p()), std::string(c.text));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgListTokens,
    ::testing::Values(
        TokenCase{"Empty", "", {}},
        TokenCase{"OnlyWhitespace", " \t\r\n ", {}},
        TokenCase{"OneWord", "qv_Help", {"qv_Help"}},
        TokenCase{"AllWhitespaceKinds", " a\tb\rc\nd ", {"a", "b", "c", "d"}},
        TokenCase{"RunsOfWhitespace", "  a   b  ", {"a", "b"}},
        TokenCase{"QuotedWithSpaces", "qv_Load  \"my file.cfg\"  extra", {"qv_Load", "my file.cfg", "extra"}},
        TokenCase{"EmptyQuotes", "a \"\" b", {"a", "", "b"}},
        TokenCase{"EmptyQuotesAtEnd", "a \"\"", {"a", ""}},
        TokenCase{"LoneQuoteAtEnd", "a b \"", {"a", "b"}},
        TokenCase{"LoneQuoteOnly", "\"", {}},
        TokenCase{"UnclosedQuoteRunsToEnd", "a \"b c", {"a", "b c"}},
        TokenCase{"ClosingQuoteEndsToken", "\"ab\"cd", {"ab", "cd"}},
        TokenCase{"QuoteInsideUnquotedToken", "ab\"cd ef", {"ab\"cd", "ef"}},
        TokenCase{"QuotedWhitespaceKept", "\" x \"", {" x "}},
        TokenCase{"TwoQuotedInARow", "\"a\"\"b\"", {"a", "b"}}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST(ArgList, NullTextGivesEmptyList) {
    ArgList list;
    std::memset(&list, 0x5A, sizeof list);  // parse must zero the list
    qv::args_parse(list, nullptr, true);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.in_place, 1);
    EXPECT_STREQ(qv::args_get(list, 0), "");
    EXPECT_EQ(qv::args_length(list, 0), 0);
    qv::args_release(list);  // nothing to restore
}

TEST(ArgList, ViewsGiveTheRestOfTheLine) {
    const char* line = "qv_Load  \"my file.cfg\"  extra";
    Text text(line);
    ArgList list;
    qv::args_parse(list, text.p(), false);
    ASSERT_EQ(list.count, 3);
    EXPECT_STREQ(qv::args_get(list, 0), line);
    EXPECT_STREQ(qv::args_get(list, 1), "my file.cfg\"  extra");
    EXPECT_EQ(qv::args_length(list, 1), 11);
    EXPECT_STREQ(qv::args_get(list, 2), "extra");
    EXPECT_EQ(list.saved[0], ' ');
    EXPECT_EQ(list.saved[1], '"');
    EXPECT_EQ(list.saved[2], '\0');
    EXPECT_STREQ(text.p(), line);  // untouched
}

TEST(ArgList, InPlaceTerminatesAndReleaseRestoresByteForByte) {
    const std::string line = "qv_Load  \"my file.cfg\"  extra";
    Text text(line);
    const std::vector<char> before = text.buf;
    ArgList list;
    qv::args_parse(list, text.p(), true);
    ASSERT_EQ(list.count, 3);
    EXPECT_STREQ(qv::args_get(list, 0), "qv_Load");
    EXPECT_STREQ(qv::args_get(list, 1), "my file.cfg");
    EXPECT_STREQ(qv::args_get(list, 2), "extra");
    EXPECT_NE(text.buf, before);
    qv::args_release(list);
    EXPECT_EQ(text.buf, before);
}

TEST(ArgList, ReleaseRestoresEveryWhitespaceKind) {
    const std::string line = "a\tb\rc\nd \"e\"f \"\"";
    Text text(line);
    const std::vector<char> before = text.buf;
    ArgList list;
    qv::args_parse(list, text.p(), true);
    EXPECT_EQ(list.count, 7);
    qv::args_release(list);
    EXPECT_EQ(text.buf, before);
}

TEST(ArgList, ReleaseWithoutInPlaceLeavesTerminatedText) {
    Text text("a b c");
    ArgList list;
    qv::args_parse(list, text.p(), false);
    qv::args_terminate(list, 0);
    qv::args_release(list);  // in_place off: release puts nothing back
    EXPECT_STREQ(text.p(), "a");
    qv::args_restore(list, -1);
    EXPECT_STREQ(text.p(), "a b c");
}

TEST(ArgList, HundredFiftyWordsGiveHundredTokens) {
    std::string line;
    for (int i = 0; i < 150; ++i) line += "w" + std::to_string(i) + " ";
    for (bool in_place : {false, true}) {
        Text text(line);
        ArgList list;
        qv::args_parse(list, text.p(), in_place);
        ASSERT_EQ(list.count, qv::kMaxArgs);
        EXPECT_EQ(token(list, 0), "w0");
        EXPECT_EQ(token(list, 99), "w99");
        EXPECT_STREQ(qv::args_get(list, 100), "");
        qv::args_release(list);
        EXPECT_EQ(std::string(text.p()), line);
    }
}

TEST(ArgList, ExactlyHundredWords) {
    std::string line;
    for (int i = 0; i < 100; ++i) line += (i ? " x" : "x");
    Text text(line);
    ArgList list;
    qv::args_parse(list, text.p(), true);
    EXPECT_EQ(list.count, 100);
}

TEST(ArgList, GetAndLengthOutOfRange) {
    Text text("a b");
    ArgList list;
    qv::args_parse(list, text.p(), false);
    EXPECT_STREQ(qv::args_get(list, -1), "");
    EXPECT_STREQ(qv::args_get(list, 2), "");  // past count
    EXPECT_STREQ(qv::args_get(list, 100), "");
    EXPECT_STREQ(qv::args_get(list, 1 << 30), "");
    EXPECT_EQ(qv::args_length(list, -1), 0);
    EXPECT_EQ(qv::args_length(list, 2), 0);
    EXPECT_EQ(qv::args_length(list, 100), 0);
    EXPECT_EQ(qv::args_length(list, 1), 1);
}

struct MatchCase {
    const char* text;
    bool in_place;
    int i;
    const char* word;
    bool case_sensitive;
    int n;
    bool expected;
};

class ArgListMatches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ArgListMatches, AsSpecified) {
    const MatchCase& c = GetParam();
    Text text(c.text);
    ArgList list;
    qv::args_parse(list, text.p(), c.in_place);
    EXPECT_EQ(qv::args_matches(list, c.i, c.word, c.case_sensitive, c.n), c.expected)
        << "text '" << c.text << "' i " << c.i << " word '" << (c.word ? c.word : "(null)") << "' n " << c.n;
    qv::args_release(list);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgListMatches,
    ::testing::Values(
        // n = 0: whole token, same length.
        MatchCase{"qv_Load x", false, 0, "qv_Load", false, 0, true},
        MatchCase{"qv_Load x", false, 0, "qv_Loa", false, 0, false},
        MatchCase{"qv_Load x", false, 0, "qv_Loads", false, 0, false},
        MatchCase{"qv_Load x", true, 0, "qv_Loa", false, 0, false},
        MatchCase{"qv_Load x", false, 0, "QV_LOAD", false, 0, true},
        MatchCase{"qv_Load x", false, 0, "QV_LOAD", true, 0, false},
        MatchCase{"qv_Load x", false, 0, "qv_Load", true, 0, true},
        MatchCase{"a \"\" b", false, 1, "", false, 0, true},
        MatchCase{"a \"\" b", false, 1, "b", false, 0, false},
        // n > 0: first n characters from token i.
        MatchCase{"qv_Load x", false, 0, "qv_Loa", false, 6, true},
        MatchCase{"qv_Load x", true, 0, "qv_Loa", false, 6, true},
        MatchCase{"qv_Load x", false, 0, "QV_LOA", false, 6, true},
        MatchCase{"qv_Load x", false, 0, "QV_LOA", true, 6, false},
        MatchCase{"qv_Load x", false, 0, "qv_Lox", false, 6, false},
        // Views: the compared characters may run past the token.
        MatchCase{"ab cd", false, 0, "ab c", false, 4, true},
        MatchCase{"ab cd", true, 0, "ab c", false, 4, false},
        // Word shorter than n: the text must end where the word ends.
        MatchCase{"ab", false, 0, "ab", false, 5, true},
        MatchCase{"abc", false, 0, "ab", false, 5, false},
        // Null word, missing token.
        MatchCase{"qv_Load", false, 0, nullptr, false, 0, false},
        MatchCase{"qv_Load", false, 0, nullptr, false, 3, false},
        MatchCase{"qv_Load", false, 1, "", false, 0, false},
        MatchCase{"qv_Load", false, -1, "qv_Load", false, 0, false},
        MatchCase{"qv_Load", false, 100, "qv_Load", false, 0, false}));

TEST(ArgList, TerminateMakesSingleTokens) {
    Text text("qv_Cmd one two three");
    ArgList list;
    qv::args_parse(list, text.p(), false);
    qv::args_terminate(list, -1);
    EXPECT_STREQ(qv::args_get(list, 0), "qv_Cmd one two three");
    qv::args_terminate(list, 1);
    EXPECT_STREQ(qv::args_get(list, 0), "qv_Cmd");
    EXPECT_STREQ(qv::args_get(list, 1), "one");
    EXPECT_STREQ(qv::args_get(list, 2), "two three");
    qv::args_terminate(list, 50);  // only existing tokens
    EXPECT_STREQ(qv::args_get(list, 2), "two");
    EXPECT_STREQ(qv::args_get(list, 3), "three");
    qv::args_restore(list, 1);
    EXPECT_STREQ(qv::args_get(list, 1), "one two");
    qv::args_restore(list, -1);
    EXPECT_STREQ(text.p(), "qv_Cmd one two three");
}

TEST(ArgList, RestoreOnEmptyListDoesNothing) {
    ArgList list;
    qv::args_parse(list, nullptr, false);
    qv::args_restore(list, -1);
    qv::args_restore(list, 0);
    qv::args_terminate(list, 5);
    EXPECT_EQ(list.count, 0);
}

struct NumberCase {
    const char* text;
    uint32_t expected;
};

class ArgListNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ArgListNumber, Reads) {
    EXPECT_EQ(qv::args_number(GetParam().text), GetParam().expected) << "'" << GetParam().text << "'";
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgListNumber,
                         ::testing::Values(NumberCase{"", 0u}, NumberCase{"0", 0u}, NumberCase{"12", 12u},
                                           NumberCase{"-12", 12u}, NumberCase{"1-2", 12u},
                                           NumberCase{"12abc", 12u}, NumberCase{"--5", 5u},
                                           NumberCase{"4294967297", 1u}, NumberCase{"4294967295", 4294967295u},
                                           NumberCase{"abc", 0u}, NumberCase{" 12", 0u}, NumberCase{"12 34", 12u},
                                           NumberCase{"+7", 0u}, NumberCase{"---", 0u}));

TEST(ArgList, NumberOfNullIsZero) { EXPECT_EQ(qv::args_number(nullptr), 0u); }

TEST(ArgList, NumberWithGetReadsToken) {
    Text text("qv_Sleep -60 rest");
    ArgList list;
    qv::args_parse(list, text.p(), false);
    EXPECT_EQ(qv::args_number(qv::args_get(list, 1)), 60u);
    EXPECT_EQ(qv::args_number(qv::args_get(list, 5)), 0u);
}

}  // namespace
