// tests/unit/cvar_eval_test.cpp -- checking the server's cvar rules: number
// texts, the tolerance edges, include/exclude with letter case, the report
// and its summary, qv_CvarList, warnings with their prefix and interval, the
// pace of one rule per pass or per acknowledgement, value answers with the
// password filter and the L form; directly and through cb/ca.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "top/frame_pass.h"
#include "top/periodic.h"
#include "base/record_lists.h"
#include "features/cvarchecks/cvar_checks.h"
#include "protocol/codec.h"
#include "features/serverlink/channel.h"
#include "top/dispatcher.h"
#include "features/serverlink/framing.h"
#include "client_packets.h"
#include "unit_client.h"
#include "base/util/text.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;
using Sent = std::vector<std::string>;

struct Print {
    std::string prefix;
    std::string text;
    bool operator==(const Print&) const = default;
};

void record_print(void* user, const char* prefix, const char* text) {
    static_cast<std::vector<Print>*>(user)->push_back(Print{prefix, text});
}

const char kWarn[] = "*WARNING*";
const char kPrefix[] = "Quorvane Client";

class CvarEval : public UnitClient {
  protected:
    std::vector<Print> prints;

    void SetUp() override {
        UnitClient::SetUp();
        start();
        ASSERT_STREQ(host.ctx.message_prefix, kPrefix);
        host.hooks.on_print = record_print;
        host.hooks.user = &prints;
        clear();
    }
    void TearDown() override {
        host.hooks = qvhost::HostHooks{};
        UnitClient::TearDown();
    }

    void clear() {
        qvhost::reset_records(host);
        prints.clear();
    }

    void batch(const std::string& text) {
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        qv::HandleCheckBatch(&host.ctx, copy.data());
    }
    // A complete batch of these rule lines (the report it prints is cleared).
    void rules(const std::string& lines) {
        qv::cvarchecks_on_server_change();
        batch(lines + "\n");
        ASSERT_EQ(qv::cvar_check_state().batch_state, qv::kBatchComplete);
        clear();
    }
    void dispatch(const std::string& message) {
        std::vector<char> copy(message.begin(), message.end());
        copy.push_back('\0');
        qv::DispatchServerMessage(&host.ctx, static_cast<int32_t>(message.size()), copy.data());
    }
    void evaluate(uint32_t now) { qv::EvaluateCvarChecks(&host.ctx, now); }
    Lines report() {
        host.console.clear();
        qv::ReportCvarChecks(&host.ctx);
        return host.console;
    }
    void set(const char* name, const char* value) { qvhost::add_cvar(host, name, value); }

    // The messages sent, descrambled where needed, without their zero byte.
    Sent sent() {
        Sent out = sent_messages(host.packets);
        host.packets.clear();
        return out;
    }

    // The texts printed under the warning prefix since the last clear.
    Lines warnings() {
        Lines out;
        for (const Print& p : prints)
            if (p.prefix == kWarn) out.push_back(p.text);
        prints.clear();
        host.console.clear();
        return out;
    }

};

// ---- number texts ----------------------------------------------------------------

TEST_F(CvarEval, NumbersLoseTrailingZerosAndABarePoint) {
    const struct {
        double value;
        int precision;
        const char* text;
    } cases[] = {
        {1.5, 6, "1.5"},     {2, 6, "2"},           {100, 6, "100"},      {0, 6, "0"},
        {0.0000004, 6, "0"}, {0.0000006, 6, "0.000001"}, {-2.25, 6, "-2.25"}, {10.5, 6, "10.5"},
        {1e6, 6, "1000000"}, {123.456789, 6, "123.456789"}, {0.1234564, 6, "0.123456"},
        {100, 0, "100"},     {2.5, 1, "2.5"},        {3.04, 1, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(qv::FormatNumber(c.value, c.precision).text, c.text);
    }
    EXPECT_EQ(std::strlen(qv::FormatNumber(1e300).text), 49u);  // cut to its buffer
}

// ---- satisfaction ----------------------------------------------------------------

TEST_F(CvarEval, RulesAreMetWithinTheTolerance) {
    const struct {
        const char* rule;
        const char* value;  // nullptr: the host does not know the variable
        bool met;
    } cases[] = {
        {"0 v in 0 1", "1.0000005", true},
        {"0 v in 0 1", "1.000002", false},
        {"0 v in 0 1", "-0.0000005", true},
        {"0 v in 0 1", "-0.000002", false},
        {"0 v in 0 1", "0.5", true},
        {"0 v in 0 1", "\"0.5\"", true},
        {"0 v in 0 1", "\"7\"", false},
        {"0 v in 0 1", "abc", true},  // nothing readable is 0
        {"0 v in 0 1", nullptr, true},
        {"0 v in 1 5", "", false},
        {"0 v in 1 5", "0x3", false},  // decimal only: reads 0
        {"0 v in 1 5", "3e0", true},
        {"0 v in 1 5", " 3", true},
        {"0 v out 0 1", "1.0000005", false},  // too close to the bound
        {"0 v out 0 1", "1.5", true},
        {"0 v out 0 1", "-0.5", true},
        {"0 v out 0 1", "0.5", false},
        {"0 v out 0 1", "-0.0000005", false},
        {"0 v out 0 1", nullptr, false},
        {"0 v in 1 1", "1", true},
        {"0 v in 1 1", "1.0000009", true},
        {"0 v in 1 1", "1.1", false},
        {"0 v out 1 1", "1", false},
        {"0 v out 1 1", "1.1", true},
        {"0 v include ABC", "xabcx", true},
        {"0 v include ABC", "\"abc\"", true},
        {"0 v include ABC", "xyz", false},
        {"0 v include ABC", nullptr, false},
        {"0 v include abc", "abc", false},  // the value is compared in upper case
        {"0 v include", "anything", true},
        {"0 v include", nullptr, true},
        {"0 v exclude abc", "abc", true},
        {"0 v exclude ABC", "xAbCx", false},
        {"0 v exclude ABC", "xyz", true},
        {"0 v exclude ABC", nullptr, true},
        {"0 v exclude", "anything", false},
        {"0 v include B\"", "ab\"", false},      // the trailing quote is removed...
        {"0 v include B\"", "\"b\"\"", true},  // ...but only one, and one leading quote skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " with " + (c.value ? c.value : "(unknown)"));
        qvhost::reset_tables(host);
        if (c.value) set("v", c.value);
        rules(c.rule);
        const Lines lines = report();
        ASSERT_EQ(lines.size(), 2u);
        const std::string state = c.met ? "(OK)" : "(VIOLATION)";
        EXPECT_EQ(lines[0].substr(lines[0].size() - state.size()), state) << lines[0];
        EXPECT_EQ(lines[1], c.met ? "0 Current Cvar Violations" : "1 Current Cvar Violation");
    }
}

// ---- the report ------------------------------------------------------------------

TEST_F(CvarEval, ReportLinesShowTheRuleAndTheValueWithoutQuotes) {
    const struct {
        const char* rule;
        const char* value;
        const char* line;
    } cases[] = {
        {"0 v in 0 1", "0.5", "v = \"0.5\" : must be INSIDE 0 to 1 (OK)"},
        {"0 v out 0 1", "0.5", "v = \"0.5\" : must be OUTSIDE 0 to 1 (VIOLATION)"},
        {"0 v in -2.5 1e3", "7", "v = \"7\" : must be INSIDE -2.5 to 1000 (OK)"},
        {"0 v in 1 1", "1", "v = \"1\" : must be EQUAL to 1 (OK)"},
        {"0 v out 1 1", "1", "v = \"1\" : must NOT be EQUAL to 1 (VIOLATION)"},
        {"0 v include ABC", "abc", "v = \"abc\" : must INCLUDE \"ABC\" (OK)"},
        {"0 v exclude ABC", "abc", "v = \"abc\" : must NOT INCLUDE \"ABC\" (VIOLATION)"},
        {"0 v in 0 1", "\"0.5\"", "v = \"0.5\" : must be INSIDE 0 to 1 (OK)"},
        {"0 v in 0 1", "\"", "v = \"\" : must be INSIDE 0 to 1 (OK)"},
        {"0 v in 0 1", "\"\"\"", "v = \"\"\" : must be INSIDE 0 to 1 (OK)"},
        {"0 v exclude %s%n", "%d", "v = \"%d\" : must NOT INCLUDE \"%s%n\" (OK)"},
        {"0 %s%n include X", "", "%s%n = \"\" : must INCLUDE \"X\" (VIOLATION)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        qvhost::reset_tables(host);
        set("v", c.value);
        rules(c.rule);
        const Lines lines = report();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], c.line);
    }
}

TEST_F(CvarEval, SummaryCountsTheViolations) {
    const struct {
        const char* a;
        const char* b;
        const char* summary;
    } cases[] = {
        {"0", "0", "2 Current Cvar Violations"},
        {"0", "5", "1 Current Cvar Violation"},
        {"5", "5", "0 Current Cvar Violations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        set("a", c.a);
        set("b", c.b);
        set("c", "5");
        rules("0 a in 1 9\n0 b in 1 9\n0 c in 1 9");
        const Lines lines = report();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[3], c.summary);
    }
}

TEST_F(CvarEval, CvarListPrintsTheReport) {
    EXPECT_EQ(run("qv_CvarList"), (Lines{"0 Current Cvar Violations"}));

    set("a", "3");
    rules("0 a in 0 1\n0 b exclude X\n0 a in 2 4");
    // A record without a name is neither shown nor checked.
    const qv::CvarCheck nameless{};
    ASSERT_NE(qv::list_append(qv::record_lists().cvar_checks, &nameless), 0);
    const Lines expected = {
        "a = \"3\" : must be INSIDE 0 to 1 (VIOLATION)",
        "b = \"\" : must NOT INCLUDE \"X\" (OK)",
        "a = \"3\" : must be INSIDE 2 to 4 (OK)",
        "1 Current Cvar Violation",
    };
    EXPECT_EQ(run("qv_CvarList"), expected);
    EXPECT_EQ(report(), expected);
    EXPECT_TRUE(host.packets.empty());
    for (const Print& p : prints) EXPECT_EQ(p.prefix, kPrefix);
}

// ---- warnings --------------------------------------------------------------------

TEST_F(CvarEval, WarningPrintsUnderItsPrefixAndRestoresTheCallers) {
    qv::copy_cut(host.ctx.message_prefix, "Caller Prefix");
    qv::PrintWarning(&host.ctx, "50% %s %d%n");
    EXPECT_EQ(prints, (std::vector<Print>{{kWarn, "50% %s %d%n"}}));
    EXPECT_STREQ(host.ctx.message_prefix, "Caller Prefix");
}

TEST_F(CvarEval, BrokenRulesWarnAtMostEveryTenSeconds) {
    const struct {
        const char* rule;
        const char* value;
        const char* warning;
    } cases[] = {
        {"0 v in 1 1", "2", "Cvar v = \"2\" must be EQUAL to 1"},
        {"0 v in 0.5 1.25", "\"2\"", "Cvar v = \"2\" must be INSIDE 0.5 to 1.25"},
        {"0 v out 1 1", "1", "Cvar v = \"1\" must NOT be EQUAL to 1"},
        {"0 v out 0 10", "5", "Cvar v = \"5\" must be OUTSIDE 0 to 10"},
        {"0 v include ABC", "xyz", "Cvar v = \"xyz\" must INCLUDE \"ABC\""},
        {"0 v exclude ABC", "%sabc%n", "Cvar v = \"%sabc%n\" must NOT INCLUDE \"ABC\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        qvhost::reset_tables(host);
        set("v", c.value);
        rules(c.rule);
        const struct {
            uint32_t now;
            bool warns;
        } checks[] = {
            {50000, true}, {50001, false}, {55000, false}, {60000, false}, {60001, true}, {70001, false}, {70002, true},
        };
        for (const auto& k : checks) {
            SCOPED_TRACE(k.now);
            evaluate(k.now);
            EXPECT_EQ(warnings(), k.warns ? Lines{c.warning} : Lines{});
            EXPECT_STREQ(host.ctx.message_prefix, kPrefix);
        }
        EXPECT_TRUE(host.packets.empty());
    }
}

TEST_F(CvarEval, RulesMetOrNamelessNeverWarn) {
    set("v", "0.5");
    rules("0 v in 0 1\n0 v exclude X");
    const qv::CvarCheck nameless{};
    ASSERT_NE(qv::list_append(qv::record_lists().cvar_checks, &nameless), 0);
    for (uint32_t t = 20000; t < 20030; ++t) evaluate(t);
    EXPECT_EQ(warnings(), Lines{});
}

TEST_F(CvarEval, CompleteBatchChecksOneRulePerCallInListOrder) {
    set("a", "9");
    set("b", "9");
    set("c", "9");
    rules("0 a in 0 1\n0 b in 0 2\n0 c in 0 3");
    const struct {
        uint32_t now;
        Lines warned;
    } steps[] = {
        {20000, {"Cvar a = \"9\" must be INSIDE 0 to 1"}},
        {20001, {"Cvar b = \"9\" must be INSIDE 0 to 2"}},
        {20002, {"Cvar c = \"9\" must be INSIDE 0 to 3"}},
        {20003, {}},  // round again: a warned 3 ms ago
        {30001, {}},  // b: exactly 10000 ms after its warning
        {30003, {"Cvar c = \"9\" must be INSIDE 0 to 3"}},
        {30004, {"Cvar a = \"9\" must be INSIDE 0 to 1"}},
        {30005, {"Cvar b = \"9\" must be INSIDE 0 to 2"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now);
        evaluate(s.now);
        EXPECT_EQ(warnings(), s.warned);
    }
}

TEST_F(CvarEval, RulesForOneVariableAreCheckedApartAndANewRuleWarnsAtOnce) {
    set("v", "5");
    rules("0 v in 0 1");
    evaluate(20000);
    EXPECT_EQ(warnings(), (Lines{"Cvar v = \"5\" must be INSIDE 0 to 1"}));

    batch("0 v out 4 6");  // the batch is complete: added without reopening
    ASSERT_EQ(qv::cvar_check_state().batch_state, qv::kBatchComplete);
    evaluate(20001);
    EXPECT_EQ(warnings(), (Lines{"Cvar v = \"5\" must be OUTSIDE 4 to 6"}));
    evaluate(20002);
    EXPECT_EQ(warnings(), Lines{});
}

TEST_F(CvarEval, IncompleteBatchChecksOneRulePerAcknowledgementAfterTheControlMessage) {
    set("a", "9");
    set("b", "9");
    g_now = 40000;
    batch("0 a in 0 1\n0 b in 0 1\n5");
    ASSERT_EQ(qv::cvar_check_state().batch_state, 0);
    clear();
    for (uint32_t t = 40000; t < 200000; t += 1000) evaluate(t);
    EXPECT_EQ(warnings(), Lines{}) << "nothing before the control message";
    EXPECT_TRUE(host.packets.empty());

    dispatch("Cx 1060 " + kOwn + " 0 11 22 33 44 abcdef");
    ASSERT_EQ(sent(), (Sent{"Dw ready"}));
    clear();
    const struct {
        uint32_t now;
        Sent sent;
        Lines warned;
    } steps[] = {
        {200000, {"BC0"}, {"Cvar a = \"9\" must be INSIDE 0 to 1"}},
        {200001, {}, {}},
        {207999, {}, {}},
        {208000, {"BC0"}, {"Cvar b = \"9\" must be INSIDE 0 to 1"}},
        {216000, {"BC0"}, {"Cvar a = \"9\" must be INSIDE 0 to 1"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now);
        evaluate(s.now);
        EXPECT_EQ(sent(), s.sent);
        EXPECT_EQ(warnings(), s.warned);
    }

    g_now = 217000;
    batch("2");  // the count line that completes the batch (two rules held)
    ASSERT_EQ(qv::cvar_check_state().batch_state, qv::kBatchComplete);
    clear();
    evaluate(226001);
    evaluate(226002);
    EXPECT_EQ(warnings(), (Lines{"Cvar b = \"9\" must be INSIDE 0 to 1", "Cvar a = \"9\" must be INSIDE 0 to 1"}));
    EXPECT_TRUE(host.packets.empty());
}

// ---- value answers ---------------------------------------------------------------

TEST_F(CvarEval, ValueAnswersQuoteNamesWithSpacesAndSkipSecrets) {
    set("r_gamma", "1.2");
    set("my var", "x y");
    set("quoted", "a\"b");
    set("my_password", "hunter2");
    set("CDKEY_ROOT", "1234");
    const std::string long_name(300, 'n');
    const struct {
        std::string name;
        int form;
        Sent answer;
    } cases[] = {
        {"r_gamma", qv::kAnswerFormM, {"Mr_gamma = \"1.2\""}},
        {"R_GAMMA", qv::kAnswerFormM, {"MR_GAMMA = \"1.2\""}},
        {"r_gamma", qv::kAnswerFormL, {"Lr_gamma = \"1.2\""}},
        {"my var", qv::kAnswerFormM, {"M\"my var\" = \"x y\""}},
        {"quoted", qv::kAnswerFormM, {"Mquoted = \"a\"b\""}},
        {"nothere", qv::kAnswerFormM, {"Mnothere = \"\""}},
        {"", qv::kAnswerFormL, {"L = \"\""}},
        {long_name, qv::kAnswerFormM, {"M" + long_name.substr(0, 255) + " = \"\""}},
        {"my_password", qv::kAnswerFormM, {}},
        {"CDKEY_ROOT", qv::kAnswerFormL, {}},
        {"xPaSsx", qv::kAnswerFormM, {}},
        {"a CdKeY", qv::kAnswerFormM, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::AnswerValueQuery(&host.ctx, c.name.c_str(), c.form);
        EXPECT_EQ(sent(), c.answer);
    }
    EXPECT_TRUE(host.console.empty());
}

TEST_F(CvarEval, OnlyAnLFormQueryMakesWarningsSendTheValue) {
    set("a", "9");
    set("sv_password", "hunter2");
    rules("0 a in 0 1\n0 sv_password include X");

    dispatch("BAa");  // the M form does not set the flag
    EXPECT_EQ(sent(), (Sent{"Ma = \"9\""}));
    evaluate(20000);
    EXPECT_EQ(warnings().size(), 1u);
    EXPECT_EQ(sent(), Sent{});

    dispatch("BBother");
    EXPECT_EQ(sent(), (Sent{"Lother = \"\""}));
    EXPECT_EQ(qv::cvar_check_state().l_query, 1);
    const struct {
        uint32_t now;
        Sent sent;
    } steps[] = {
        {20001, {}},  // sv_password warns, but its value never leaves
        {20002, {}},  // a: within its interval, no warning and no answer
        {30001, {}},
        {30002, {"La = \"9\""}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now);
        evaluate(s.now);
        EXPECT_EQ(sent(), s.sent);
    }
    EXPECT_EQ(warnings().size(), 2u);

    qv::cvarchecks_on_server_change();
    EXPECT_EQ(qv::cvar_check_state().l_query, 0);
}

// ---- through the host -----------------------------------------------------------

TEST_F(CvarEval, ServerRulesThroughThePlainChannel) {
    set("cl_maxfps", "333");
    set("name", "Player One");
    g_now = 100000;
    host.server_address = "10.1.2.3:27960";
    frame();
    ASSERT_TRUE(qv::is_connected());
    deliver("Cx 1060 " + kOwn + " 0 5 6 7 8 g");
    ASSERT_EQ(sent(), (Sent{"Dw ready"}));
    periodic_pass();  // the first acknowledgement of the empty batch
    EXPECT_EQ(sent(), (Sent{"BC0"}));
    deliver("BBname");  // from now on each warning sends the warned value
    EXPECT_EQ(sent(), (Sent{"Lname = \"Player One\""}));
    clear();
    deliver("K0 cl_maxfps in 30 125\n1 name exclude ONE\n2");
    EXPECT_EQ(host.console, (Lines{
                                "cl_maxfps = \"333\" : must be INSIDE 30 to 125 (VIOLATION)",
                                "name = \"Player One\" : must NOT INCLUDE \"ONE\" (VIOLATION)",
                                "2 Current Cvar Violations",
                            }));
    clear();

    // One rule per periodic pass, round and round in list order.
    const Lines warning = {"Cvar cl_maxfps = \"333\" must be INSIDE 30 to 125",
                           "Cvar name = \"Player One\" must NOT INCLUDE \"ONE\""};
    const Sent answer = {"Lcl_maxfps = \"333\"", "Lname = \"Player One\""};
    periodic_pass();
    const Lines first = warnings();
    ASSERT_EQ(first.size(), 1u);
    const size_t k = first[0] == warning[0] ? 0 : 1;
    EXPECT_EQ(first[0], warning[k]);
    EXPECT_EQ(sent(), Sent{answer[k]});
    periodic_pass();
    EXPECT_EQ(warnings(), Lines{warning[1 - k]});
    EXPECT_EQ(sent(), Sent{answer[1 - k]});
    periodic_pass();
    EXPECT_EQ(warnings(), Lines{});
    EXPECT_EQ(sent(), Sent{});
    deliver("BAcl_maxfps");
    EXPECT_EQ(sent(), (Sent{"Mcl_maxfps = \"333\""}));

    EXPECT_EQ(run("qv_CvarList").back(), "2 Current Cvar Violations");
}

}  // namespace
}  // namespace qvtest
