// Tests of the key-binding and game-variable inspection commands, answered
// by the host kit's tables or, for host behaviour the kit never shows, by a
// scripted query callback.
#include <string>
#include <vector>

#include "features/commands/cvar_bind_queries.h"
#include "unit_client.h"
#include "base/util/text.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

// ---- a scripted host ------------------------------------------------------------

// One prepared answer: the code it expects, the result and the buffer text.
struct Reply {
    int32_t code;
    int32_t result;
    const char* text;
};

std::vector<Reply> g_replies;
size_t g_next_reply = 0;
std::vector<qvhost::QueryCall> g_asked;

// Answers the prepared replies in order; anything unexpected is refused.
int32_t QV_CDECL scripted_query(int32_t code, char* buffer) {
    g_asked.push_back(qvhost::QueryCall{code, buffer ? buffer : ""});
    if (g_next_reply >= g_replies.size() || g_replies[g_next_reply].code != code) return 1;
    const Reply& r = g_replies[g_next_reply++];
    if (buffer) qv::copy_cut(buffer, QV_QUERY_BUFFER_SIZE, r.text);
    return r.result;
}

class Inspection : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
        g_replies.clear();
        g_next_reply = 0;
        g_asked.clear();
    }

    void use_script(const std::vector<Reply>& replies) {
        g_replies = replies;
        host.ctx.query = &scripted_query;
    }

    template <typename F>
    Lines capture(F&& f) {
        host.console.clear();
        host.queries.clear();
        f();
        return host.console;
    }

    // The kit's record of one query code's inputs.
    std::vector<std::string> inputs_of(int32_t code) const {
        std::vector<std::string> in;
        for (const auto& q : host.queries)
            if (q.code == code) in.push_back(q.input);
        return in;
    }
};

// ---- key bindings ---------------------------------------------------------------

class BindSearchKit : public Inspection {
  protected:
    void SetUp() override {
        Inspection::SetUp();
        qvhost::add_key(host, 1, "F1", "say hello");
        qvhost::add_key(host, 5, "X", "+attack");
        qvhost::add_key(host, 9, "MOUSE1", "+Attack; say boom");
        qvhost::add_key(host, 12, "Y", "");
    }
};

struct SearchCase {
    const char* name;
    std::string text;
    Lines expected;
};

class BindSearchCases : public BindSearchKit, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(BindSearchCases, PrintsEveryMatchAndTheCount) {
    const SearchCase& c = GetParam();
    EXPECT_EQ(capture([&] { qv::BindSearch(&host.ctx, c.text.c_str()); }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindSearchCases,
    ::testing::Values(
        SearchCase{"Several", "attack", {"X = +attack", "MOUSE1 = +Attack; say boom", "\"attack\" found in 2 key bindings"}},
        SearchCase{"One", "hello", {"F1 = say hello", "\"hello\" found in 1 key binding"}},
        SearchCase{"None", "nothing", {"\"nothing\" found in 0 key bindings"}},
        SearchCase{"EmptyTextLeftToTheHost",
                   "",
                   {"F1 = say hello", "X = +attack", "MOUSE1 = +Attack; say boom", "\"\" found in 3 key bindings"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BindSearchKit, AsksForEachBindingAndContinuesAfterIt) {
    capture([&] { qv::BindSearch(&host.ctx, "attack"); });
    std::vector<std::pair<int32_t, std::string>> asked;
    for (const auto& q : host.queries) asked.emplace_back(q.code, q.input);
    EXPECT_EQ(asked, (std::vector<std::pair<int32_t, std::string>>{{106, "0 attack"},
                                                                    {108, "5"},
                                                                    {107, "5"},
                                                                    {106, "6 attack"},
                                                                    {108, "9"},
                                                                    {107, "9"},
                                                                    {106, "10 attack"}}));
}

struct ScriptedCase {
    const char* name;
    std::vector<Reply> replies;
    Lines expected;
};

class BindSearchScripted : public Inspection, public ::testing::WithParamInterface<ScriptedCase> {};

// A binding is counted before its key and command are fetched, so a refused
// detail query still counts it.
TEST_P(BindSearchScripted, EndsOnRefusalOrNegativeIndex) {
    const ScriptedCase& c = GetParam();
    use_script(c.replies);
    EXPECT_EQ(capture([&] { qv::BindSearch(&host.ctx, "t"); }), c.expected);
    EXPECT_EQ(g_next_reply, c.replies.size()) << "every prepared reply is asked for";
    EXPECT_EQ(g_asked.size(), c.replies.size()) << "nothing is asked after the end";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindSearchScripted,
    ::testing::Values(
        ScriptedCase{"FirstSearchRefused", {{106, 1, "3"}}, {"\"t\" found in 0 key bindings"}},
        ScriptedCase{"FirstIndexNegative", {{106, 0, "-5"}}, {"\"t\" found in 0 key bindings"}},
        ScriptedCase{"NegativeIndexEnds",
                     {{106, 0, "7"}, {108, 0, "K"}, {107, 0, "say hi"}, {106, 0, "-1"}},
                     {"K = say hi", "\"t\" found in 1 key binding"}},
        ScriptedCase{"KeyQueryRefused", {{106, 0, "7"}, {108, 1, "K"}}, {"\"t\" found in 1 key binding"}},
        ScriptedCase{"CommandQueryRefused",
                     {{106, 0, "7"}, {108, 0, "K"}, {107, 2, "cmd"}},
                     {"\"t\" found in 1 key binding"}},
        ScriptedCase{"NextSearchRefused",
                     {{106, 0, "2"}, {108, 0, "A"}, {107, 0, "a"}, {106, 0, "3"}, {108, 0, "B"}, {107, 0, "b"}, {106, 1, ""}},
                     {"A = a", "B = b", "\"t\" found in 2 key bindings"}},
        ScriptedCase{"RefusedAfterOneCounted",
                     {{106, 0, "2"}, {108, 0, "A"}, {107, 0, "a"}, {106, 0, "3"}, {108, 1, ""}},
                     {"A = a", "\"t\" found in 2 key bindings"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- variable search ------------------------------------------------------------

class CvarSearchKit : public Inspection {
  protected:
    void SetUp() override {
        Inspection::SetUp();
        qvhost::add_cvar(host, "sv_gravity", "800");
        qvhost::add_cvar(host, "name", "Player");
        qvhost::add_cvar(host, "cl_GravityScale", "1");
        qvhost::add_cvar(host, "r_mode", "4");
    }
};

class CvarSearchCases : public CvarSearchKit, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(CvarSearchCases, PrintsEveryLineTheHostGivesAndTheCount) {
    const SearchCase& c = GetParam();
    EXPECT_EQ(capture([&] { qv::CvarSearch(&host.ctx, c.text.c_str()); }), c.expected);
    for (const auto& input : inputs_of(QV_QUERY_CVAR_SEARCH)) EXPECT_EQ(input, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CvarSearchCases,
    ::testing::Values(SearchCase{"Several", "grav", {"sv_gravity", "cl_GravityScale", "\"grav\" found in 2 cvars"}},
                      SearchCase{"One", "name", {"name", "\"name\" found in 1 cvar"}},
                      SearchCase{"None", "zzz", {"\"zzz\" found in 0 cvars"}},
                      SearchCase{"EmptyTextLeftToTheHost",
                                 "",
                                 {"sv_gravity", "name", "cl_GravityScale", "r_mode", "\"\" found in 4 cvars"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CvarSearchKit, SearchesRunOneAfterAnother) {
    capture([&] { qv::CvarSearch(&host.ctx, "grav"); });
    EXPECT_EQ(capture([&] { qv::CvarSearch(&host.ctx, "grav"); }),
              (Lines{"sv_gravity", "cl_GravityScale", "\"grav\" found in 2 cvars"}));
}

TEST_F(CvarSearchKit, SearchTextIsKeptTo255Characters) {
    const std::string text(300, 'q');
    Lines lines = capture([&] { qv::CvarSearch(&host.ctx, text.c_str()); });
    EXPECT_EQ(lines, Lines{"\"" + std::string(255, 'q') + "\" found in 0 cvars"});
}

class CvarSearchScripted : public Inspection, public ::testing::WithParamInterface<ScriptedCase> {};

TEST_P(CvarSearchScripted, EndsOnRefusalOrEmptyAnswer) {
    const ScriptedCase& c = GetParam();
    use_script(c.replies);
    EXPECT_EQ(capture([&] { qv::CvarSearch(&host.ctx, "t"); }), c.expected);
    EXPECT_EQ(g_asked.size(), c.replies.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CvarSearchScripted,
    ::testing::Values(ScriptedCase{"FirstRefusedDespiteText", {{109, 1, "ignored"}}, {"\"t\" found in 0 cvars"}},
                      ScriptedCase{"FirstEmpty", {{109, 0, ""}}, {"\"t\" found in 0 cvars"}},
                      ScriptedCase{"RefusalEndsAfterOne", {{109, 0, "a"}, {109, 1, "b"}}, {"a", "\"t\" found in 1 cvar"}},
                      ScriptedCase{"EmptyEndsAfterTwo",
                                   {{109, 0, "a = 1"}, {109, 0, "b = 2"}, {109, 0, ""}},
                                   {"a = 1", "b = 2", "\"t\" found in 2 cvars"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- user-created variables -----------------------------------------------------

struct FlagCase {
    const char* name;
    int32_t flags;
    bool shown;
};

class CvarUserFlags : public Inspection, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(CvarUserFlags, ShowsOnlyUserFlagWithoutExcludedBits) {
    const FlagCase& c = GetParam();
    qvhost::add_cvar(host, "my_var", "1", c.flags, true);
    Lines expected = c.shown ? Lines{"my_var", "1 User-defined cvar found"} : Lines{"0 User-defined cvars found"};
    EXPECT_EQ(capture([&] { qv::CvarUser(&host.ctx); }), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CvarUserFlags,
                         ::testing::Values(FlagCase{"Plain80", 0x80, true}, FlagCase{"With02", 0x82, true},
                                           FlagCase{"HigherBit", 0x180, true}, FlagCase{"With01", 0x81, false},
                                           FlagCase{"With10", 0x90, false}, FlagCase{"With40", 0xC0, false},
                                           FlagCase{"No80", 0x02, false}, FlagCase{"Zero", 0, false},
                                           FlagCase{"MinusSkipped", -128, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Inspection, CvarUserListsInHostOrderAndSkipsEmptyNames) {
    qvhost::add_cvar(host, "first_user", "a", 0x80, true);
    qvhost::add_cvar(host, "not_user", "b", 0x80, false);
    qvhost::add_cvar(host, "", "c", 0x80, true);
    qvhost::add_cvar(host, "hidden_user", "d", 0xC0, true);
    qvhost::add_cvar(host, "second_user", "e", 0x82, true);
    EXPECT_EQ(capture([&] { qv::CvarUser(&host.ctx); }),
              (Lines{"first_user", "second_user", "2 User-defined cvars found"}));
    // Every question starts with a cleared buffer, not the last flags.
    std::vector<std::string> inputs = inputs_of(QV_QUERY_USER_CVAR);
    EXPECT_EQ(inputs.size(), 5u);
    for (const auto& input : inputs) EXPECT_EQ(input, "");
}

// ---- changed variables ----------------------------------------------------------

TEST_F(Inspection, CvarChangedListsNameAndValueAndSkipsEmptyValues) {
    qvhost::add_cvar(host, "sensitivity", "5", 0, false, true);
    qvhost::add_cvar(host, "r_mode", "4", 0, false, false);
    qvhost::add_cvar(host, "cl_empty", "", 0, false, true);
    qvhost::add_cvar(host, "", "orphan", 0, false, true);
    qvhost::add_cvar(host, "name", "Some Player", 0, false, true);
    EXPECT_EQ(capture([&] { qv::CvarChanged(&host.ctx); }),
              (Lines{"sensitivity 5", "name Some Player", "2 Changed cvars found"}));
    std::vector<std::string> inputs = inputs_of(QV_QUERY_CHANGED_CVAR);
    EXPECT_EQ(inputs.size(), 5u);
    for (const auto& input : inputs) EXPECT_EQ(input, "");
}

struct CountCase {
    const char* name;
    int changed;
    const char* summary;
};

class CvarChangedCounts : public Inspection, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CvarChangedCounts, SummaryTakesThePluralExceptForOne) {
    const CountCase& c = GetParam();
    for (int i = 0; i < c.changed; ++i)
        qvhost::add_cvar(host, ("v" + std::to_string(i)).c_str(), "x", 0, false, true);
    Lines lines = capture([&] { qv::CvarChanged(&host.ctx); });
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.changed) + 1);
    EXPECT_EQ(lines.back(), c.summary);
}

INSTANTIATE_TEST_SUITE_P(Cases, CvarChangedCounts,
                         ::testing::Values(CountCase{"None", 0, "0 Changed cvars found"},
                                           CountCase{"One", 1, "1 Changed cvar found"},
                                           CountCase{"Two", 2, "2 Changed cvars found"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a host without queries -----------------------------------------------------

TEST_F(Inspection, HostWithoutQueryCallbackGivesEmptySummaries) {
    host.ctx.query = nullptr;
    Lines lines = capture([&] {
        qv::BindSearch(&host.ctx, "a");
        qv::CvarSearch(&host.ctx, "b");
        qv::CvarUser(&host.ctx);
        qv::CvarChanged(&host.ctx);
    });
    EXPECT_EQ(lines, (Lines{"\"a\" found in 0 key bindings", "\"b\" found in 0 cvars", "0 User-defined cvars found",
                            "0 Changed cvars found"}));
}

}  // namespace
}  // namespace qvtest
