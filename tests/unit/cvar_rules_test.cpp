// tests/unit/cvar_rules_test.cpp -- the server's cvar rules on the client:
// rule line parsing, batches completing, waiting and reopening, the
// acknowledgements and their timing, the record layout and the reset at a
// server change; driven directly and through cb/ca with 'P' packets.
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

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

// A rule as the tests compare it (the record's bounds copied out).
struct Rule {
    std::string name;
    int op = 0;
    std::string pattern;
    double low = 0;
    double high = 0;
};

const std::string kInvalid = "Unable to Add Cvar Check - Invalid Specification: ";

class CvarRules : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
        qvhost::reset_records(host);
    }

    int32_t add(const std::string& line) {
        std::vector<char> copy(line.begin(), line.end());
        copy.push_back('\0');
        const int32_t result = qv::AddCheckLine(&host.ctx, copy.data());
        EXPECT_EQ(std::string(copy.data(), line.size()), line) << "the line is left as it was";
        return result;
    }

    void batch(const std::string& text) {
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        qv::HandleCheckBatch(&host.ctx, copy.data());
    }

    // Through the message table, as either channel hands a message over.
    void dispatch(const std::string& message) {
        std::vector<char> copy(message.begin(), message.end());
        copy.push_back('\0');
        qv::DispatchServerMessage(&host.ctx, static_cast<int32_t>(message.size()), copy.data());
    }

    static std::vector<Rule> rules() {
        std::vector<Rule> out;
        const qv::RecordList& list = qv::record_lists().cvar_checks;
        for (int32_t i = 0; i < list.count; ++i) {
            qv::CvarCheck c;
            std::memcpy(&c, qv::list_at(list, i), sizeof c);
            const double low = c.low;
            const double high = c.high;
            out.push_back(Rule{c.name, c.op, c.pattern, low, high});
        }
        return out;
    }

    static int32_t batch_state() { return qv::cvar_check_state().batch_state; }

    // The messages sent, descrambled where a channel key is set, without
    // the terminating zero byte that each must carry.
    std::vector<std::string> sent() {
        std::vector<std::string> out = sent_messages(host.packets);
        host.packets.clear();
        return out;
    }

    // The server's control message with matching versions: the client
    // derives the channel key and acknowledges it.
    void receive_control() {
        dispatch("Cx 1060 " + kOwn + " 0 11 22 33 44 abcdef");
        EXPECT_EQ(sent(), (std::vector<std::string>{"Dw ready"}));
        host.console.clear();
    }

    void evaluate(uint32_t now) { qv::EvaluateCvarChecks(&host.ctx, now); }

    void connect(const char* address) {
        host.server_address = address;
        frame();
        ASSERT_EQ(qv::is_connected(), std::string(address) != QV_ADDRESS_NOT_CONNECTED);
        host.console.clear();
    }
};

// ---- rule lines ------------------------------------------------------------------

TEST_F(CvarRules, RecordsAreTheListsRecords) {
    EXPECT_EQ(qv::record_lists().cvar_checks.record_size, static_cast<int32_t>(sizeof(qv::CvarCheck)));
    EXPECT_STREQ(qv::record_lists().cvar_checks.tag, "FLCV");
}

TEST_F(CvarRules, RuleLinesAreStoredAsReceived) {
    const std::string long_name(100, 'n');
    const std::string long_pattern(90, 'P');
    const struct {
        std::string line;
        Rule rule;
    } cases[] = {
        {"0 v in 0 1", {"v", 1, "", 0, 1}},
        {"0 v IN 0 1", {"v", 1, "", 0, 1}},
        {"7 v oUt 5 1", {"v", 2, "", 1, 5}},  // bounds swapped, the number is not used
        {"0 v in -2.5 1e3", {"v", 1, "", -2.5, 1000}},
        {"0 v in 0.25", {"v", 1, "", 0, 0.25}},  // a missing high reads as 0, then swapped
        {"0 v out", {"v", 2, "", 0, 0}},
        {"0 v in x 2", {"v", 1, "", 0, 2}},
        {"0 v in 0x10 1.5abc", {"v", 1, "", 0, 1.5}},  // decimal only
        {"0 v in inf \"-3\"", {"v", 1, "", -3, 0}},
        {"0 v include ABC", {"v", 21, "ABC", 0, 0}},
        {"0 v Include abc extra words", {"v", 21, "abc", 0, 0}},
        {"0 v EXCLUDE %s", {"v", 22, "%s", 0, 0}},
        {"0 v include", {"v", 21, "", 0, 0}},
        {"0 \"my var\" include \"a b\"", {"my var", 21, "a b", 0, 0}},
        {"\t0  v\tin  1\r", {"v", 1, "", 0, 1}},
        {"0 " + long_name + " exclude " + long_pattern, {long_name.substr(0, 63), 22, long_pattern.substr(0, 63), 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        qv::cvarchecks_on_server_change();
        EXPECT_EQ(add(c.line), qv::kRuleAdded);
        const std::vector<Rule> r = rules();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].name, c.rule.name);
        EXPECT_EQ(r[0].op, c.rule.op);
        EXPECT_EQ(r[0].pattern, c.rule.pattern);
        EXPECT_DOUBLE_EQ(r[0].low, c.rule.low);
        EXPECT_DOUBLE_EQ(r[0].high, c.rule.high);
    }
    EXPECT_TRUE(host.console.empty());
}

TEST_F(CvarRules, CountLinesAndRefusedLines) {
    const struct {
        std::string line;
        int32_t result;
        bool message;  // the refusal line is printed
    } cases[] = {
        {"3", 3, false},
        {"  12  ", 12, false},
        {"", 0, false},
        {"abc", 0, false},       // a word that is not a number counts 0
        {"-4", 4, false},        // minus signs are skipped
        {"5 \"\" in 0 1", 5, false},  // an empty name makes a count line
        {"2147483647", 2147483647, false},
        {"2147483648", qv::kRuleRefused, false},  // overflowing into the sign: refused silently
        {"4294967295 v in 0 1", qv::kRuleRefused, false},
        {"0 v between 0 1", qv::kRuleRefused, true},
        {"0 v inside 0 1", qv::kRuleRefused, true},  // the whole word must match
        {"0 v i 0 1", qv::kRuleRefused, true},
        {"0 v includes x", qv::kRuleRefused, true},
        {"0 v", qv::kRuleRefused, true},
        {"0 v \"\" 0 1", qv::kRuleRefused, true},
        {"1 v %s%n", qv::kRuleRefused, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        host.console.clear();
        EXPECT_EQ(add(c.line), c.result);
        EXPECT_EQ(host.console, c.message ? Lines{kInvalid + c.line} : Lines{});
    }
    EXPECT_TRUE(rules().empty());
}

// ---- batches ---------------------------------------------------------------------

TEST_F(CvarRules, BatchWithItsCountCompletesAndIsReportedOnce) {
    qvhost::add_cvar(host, "a", "0.5");
    qvhost::add_cvar(host, "b", "abc");
    qvhost::add_cvar(host, "c", "2");
    batch("0 a in 0 1\n1 b include X\n2 c out 0 1\n3");
    EXPECT_EQ(batch_state(), qv::kBatchComplete);
    EXPECT_EQ(rules().size(), 3u);
    EXPECT_EQ(host.console, (Lines{
                                "a = \"0.5\" : must be INSIDE 0 to 1 (OK)",
                                "b = \"abc\" : must INCLUDE \"X\" (VIOLATION)",
                                "c = \"2\" : must be OUTSIDE 0 to 1 (OK)",
                                "1 Current Cvar Violation",
                            }));
    EXPECT_TRUE(host.packets.empty());
}

TEST_F(CvarRules, BatchesCompleteOrWaitForMore) {
    const struct {
        const char* name;
        std::string text;
        size_t rules;
        int32_t state;
        Lines console;
    } cases[] = {
        {"count above the rules", "0 a in 0 1\n1 b in 0 1\n2 c in 0 1\n5", 3, 0, {}},
        {"count of zero", "0", 0, -1, {"0 Current Cvar Violations"}},
        {"line feed after a rule", "0 a in 0 1\n", 1, -1, {"a = \"\" : must be INSIDE 0 to 1 (OK)", "0 Current Cvar Violations"}},
        {"blanks after the last line feed", "0 a in 0 1\n \r\n\n  ", 1, -1,
         {"a = \"\" : must be INSIDE 0 to 1 (OK)", "0 Current Cvar Violations"}},
        {"carriage returns end lines too", "0 a in 0 1\r\n1", 1, -1,
         {"a = \"\" : must be INSIDE 0 to 1 (OK)", "0 Current Cvar Violations"}},
        {"no line feed: more to come", "0 a in 0 1", 1, 1, {}},
        {"two lines, more to come", "0 a in 0 1\n1 b in 0 1", 2, 2, {}},
        {"what follows a count line is ignored", "0 a in 0 1\n2\n0 z in 0 1\n", 1, 0, {}},
        {"refused lines are counted", "0 a between 0 1\n0 b in 0 1", 1, 2, {kInvalid + "0 a between 0 1"}},
        {"refused line then count", "0 a between 0 1\n1", 0, 0, {kInvalid + "0 a between 0 1"}},
        {"blank lines between lines are skipped", "0 a in 0 1\n\n \r\n0 b in 0 1", 2, 2, {}},
        {"a leading line feed makes an empty count line", "\n\n0 a in 0 1", 0, -1, {"0 Current Cvar Violations"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::cvarchecks_reset();
        qv::cvarchecks_on_server_change();
        host.console.clear();
        batch(c.text);
        EXPECT_EQ(rules().size(), c.rules);
        EXPECT_EQ(batch_state(), c.state);
        EXPECT_EQ(host.console, c.console);
    }
}

TEST_F(CvarRules, BatchGoesOnOverSeveralMessages) {
    batch("0 a in 0 1");
    batch("1 b in 0 1\n");  // completes: nothing follows the line feed
    EXPECT_EQ(batch_state(), qv::kBatchComplete);
    EXPECT_EQ(rules().size(), 2u);
    EXPECT_EQ(host.console.size(), 3u);  // two report lines and the summary

    qv::cvarchecks_on_server_change();
    host.console.clear();
    batch("0 a in 0 1\n");
    batch("0 b in 0 1");  // complete already: taken as one line
    batch("2");           // the count matches
    EXPECT_EQ(batch_state(), qv::kBatchComplete);
    EXPECT_EQ(rules().size(), 2u);
    EXPECT_EQ(host.console.size(), 2u);  // the first report only
}

TEST_F(CvarRules, CompleteBatchTakesSingleLinesAndReopensOnAnotherCount) {
    batch("0 a in 0 1\n1 b in 0 1\n2");
    ASSERT_EQ(batch_state(), qv::kBatchComplete);
    host.console.clear();

    batch("2");  // the same count: nothing changes
    EXPECT_EQ(batch_state(), qv::kBatchComplete);

    // The whole text is one line: its line feeds are blanks.
    batch("0 c in 0 1\n0 d in 0 1");
    EXPECT_EQ(batch_state(), qv::kBatchComplete);
    ASSERT_EQ(rules().size(), 3u);
    EXPECT_EQ(rules()[2].name, "c");
    EXPECT_DOUBLE_EQ(rules()[2].high, 1);

    batch("0 e between 1 2");
    EXPECT_EQ(batch_state(), qv::kBatchComplete);
    EXPECT_EQ(host.console, (Lines{kInvalid + "0 e between 1 2"}));

    batch("2");  // differs from the three rules held: a new batch begins
    EXPECT_EQ(batch_state(), 0);
    EXPECT_EQ(rules().size(), 3u);
    batch("0 f in 0 1\n3");
    EXPECT_EQ(batch_state(), qv::kBatchComplete);
    EXPECT_EQ(rules().size(), 4u);
}

TEST_F(CvarRules, CountedLinesBringTheNextAcknowledgementClose) {
    const struct {
        uint32_t now;
        std::string text;
        int32_t state;
        uint32_t last_counted;
        uint32_t ack_base;
    } steps[] = {
        {20000, "0 a in 0 1", 1, 20000, 12500},
        {25000, "0 b between 0 1", 2, 25000, 17500},
        {35000, "9", 0, 25000, 17500},          // 10000 ms after the last counted line: not counted
        {35001, "0 c in 0 1", 1, 35001, 27501},
        {45002, "9", 0, 45002, 37502},          // more than 10000 ms of quiet: the count line counts
        {45003, "0 d in 0 1\n0 e in 0 1", 2, 45003, 37503},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now);
        g_now = s.now;
        batch(s.text);
        EXPECT_EQ(batch_state(), s.state);
        EXPECT_EQ(qv::cvar_check_state().last_counted, s.last_counted);
        EXPECT_EQ(qv::cvar_check_state().ack_base, s.ack_base);
    }
}

// ---- acknowledgements -----------------------------------------------------------

TEST_F(CvarRules, AcknowledgementsWaitForTheControlMessageAndGoOutEveryEightSeconds) {
    const uint32_t quiet[] = {0, 8000, 20000, 100000};
    for (uint32_t t : quiet) evaluate(t);
    EXPECT_TRUE(host.packets.empty()) << "no control message yet";

    receive_control();
    const struct {
        uint32_t now;
        std::vector<std::string> sent;
    } steps[] = {
        {7999, {}}, {8000, {"BC0"}}, {8001, {}}, {15999, {}}, {16000, {"BC0"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now);
        evaluate(s.now);
        EXPECT_EQ(sent(), s.sent);
    }

    g_now = 20000;
    batch("0 a in 0 1");  // counted: the next acknowledgement 500 ms later
    const struct {
        uint32_t now;
        std::vector<std::string> sent;
    } after_line[] = {
        {20499, {}}, {20500, {"BC1"}}, {28499, {}}, {28500, {"BC1"}},
    };
    for (const auto& s : after_line) {
        SCOPED_TRACE(s.now);
        evaluate(s.now);
        EXPECT_EQ(sent(), s.sent);
    }

    g_now = 30000;
    batch("1 b in 0 1\n2");
    ASSERT_EQ(batch_state(), qv::kBatchComplete);
    for (uint32_t t : {30500u, 38500u, 60000u}) evaluate(t);
    EXPECT_EQ(sent(), std::vector<std::string>{}) << "a complete batch is not acknowledged";

    batch("3");  // reopened
    evaluate(60001);
    EXPECT_EQ(sent(), (std::vector<std::string>{"BC0"}));
}

TEST_F(CvarRules, AcknowledgementRestartsItsInterval) {
    qv::SendCheckAcknowledgement(&host.ctx, 12345);
    EXPECT_EQ(qv::cvar_check_state().ack_base, 12345u);
    EXPECT_EQ(sent(), (std::vector<std::string>{"BC0"}));
}

// ---- through the host -----------------------------------------------------------

TEST_F(CvarRules, BatchOverThePlainChannelIsAcknowledgedUntilComplete) {
    qvhost::add_cvar(host, "rate", "25000");
    g_now = 100000;
    connect("10.0.0.7:27960");
    deliver("Cx 1060 " + kOwn + " 0 11 22 33 44 abcdef");
    EXPECT_EQ(sent(), (std::vector<std::string>{"Dw ready"}));
    host.console.clear();

    // The base starts at 0: the first periodic pass acknowledges at once.
    periodic_pass();
    EXPECT_EQ(sent(), (std::vector<std::string>{"BC0"}));

    deliver("K0 rate in 1000 30000\n");
    EXPECT_EQ(host.console, (Lines{"rate = \"25000\" : must be INSIDE 1000 to 30000 (OK)", "0 Current Cvar Violations"}));
    EXPECT_EQ(batch_state(), qv::kBatchComplete);
    for (int i = 0; i < 200; ++i) frame();
    EXPECT_EQ(sent(), std::vector<std::string>{});

    // Another server: the rules and the batch are forgotten.
    connect("10.0.0.8:27960");
    EXPECT_TRUE(rules().empty());
    EXPECT_EQ(batch_state(), 0);
}

TEST_F(CvarRules, ServerChangeForgetsRulesBatchAndValueAnswers) {
    connect("10.0.0.1:27960");
    batch("0 a in 0 1\n0 b in 0 1\n2");
    qv::AnswerValueQuery(&host.ctx, "a", qv::kAnswerFormL);
    ASSERT_EQ(qv::cvar_check_state().l_query, 1);
    ASSERT_EQ(batch_state(), qv::kBatchComplete);

    connect("10.0.0.1:27960");  // the same server
    EXPECT_EQ(rules().size(), 2u);
    EXPECT_EQ(batch_state(), qv::kBatchComplete);

    const char* next[] = {"10.0.0.2:27960", QV_ADDRESS_NOT_CONNECTED};
    for (const char* address : next) {
        SCOPED_TRACE(address);
        connect(address);
        EXPECT_TRUE(rules().empty());
        EXPECT_EQ(batch_state(), 0);
        EXPECT_EQ(qv::cvar_check_state().l_query, 0);
        batch("0 c in 0 1\n1");
        qv::AnswerValueQuery(&host.ctx, "c", qv::kAnswerFormL);
    }
}

TEST_F(CvarRules, NoRuleWorkWhileNotConnected) {
    connect(QV_ADDRESS_NOT_CONNECTED);
    receive_control();
    for (int i = 0; i < 20; ++i) frame();
    EXPECT_TRUE(host.packets.empty());
}

// ---- the bound on rules held and the long report ------------------------------

const std::string kLimit = "Unable to Add Cvar Check - Limit of 4096 Checks Reached";

// n rule lines "0 rK in 0 1" for K from first, joined by line feeds.
std::string rule_lines(int first, int n) {
    std::string text;
    for (int i = first; i < first + n; ++i) text += "0 r" + std::to_string(i) + " in 0 1\n";
    return text;
}

size_t count_of(const Lines& lines, const std::string& line) {
    size_t n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
}

TEST_F(CvarRules, RulesBeyondTheBoundAreRefusedWithOneLinePerBatch) {
    static_assert(qv::kMaxCvarRules >= 256, "a real server's batch always fits");
    // One batch far above the bound, as a hostile server sends it: the list
    // stops at the bound and the player sees one line, not one per rule.
    batch(rule_lines(0, qv::kMaxCvarRules + 2000) + "4");
    EXPECT_EQ(rules().size(), static_cast<size_t>(qv::kMaxCvarRules));
    EXPECT_EQ(count_of(host.console, kLimit), 1u);
    EXPECT_EQ(rules().back().name, "r" + std::to_string(qv::kMaxCvarRules - 1));
    EXPECT_EQ(batch_state(), qv::kBatchComplete);

    // Later batches from the same server add nothing; each says so once.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        host.console.clear();
        batch("9999");  // reopens the batch
        ASSERT_EQ(batch_state(), 0);
        batch(rule_lines(100000, 300) + "0 more in 0 1");  // no line feed at the end: more to come
        batch(rule_lines(200000, 300) + "1");
        EXPECT_EQ(rules().size(), static_cast<size_t>(qv::kMaxCvarRules));
        EXPECT_EQ(count_of(host.console, kLimit), 1u);
    }
    // Single lines to a complete batch: one notice until the batch reopens.
    host.console.clear();
    batch("0 extra in 0 1");
    batch("0 extra in 0 1");
    EXPECT_EQ(count_of(host.console, kLimit), 1u);

    // Another server starts from nothing and takes rules again.
    connect("10.0.0.9:27960");
    batch(rule_lines(0, 3) + "3");
    EXPECT_EQ(rules().size(), 3u);
    EXPECT_EQ(count_of(host.console, kLimit), 0u);
}

TEST_F(CvarRules, BatchAtTheBoundIsTakenWhole) {
    batch(rule_lines(0, qv::kMaxCvarRules) + std::to_string(qv::kMaxCvarRules));
    EXPECT_EQ(rules().size(), static_cast<size_t>(qv::kMaxCvarRules));
    EXPECT_EQ(count_of(host.console, kLimit), 0u);
    EXPECT_EQ(batch_state(), qv::kBatchComplete);
}

// The report of a long list comes in steps of a bounded number of lines,
// one step per periodic pass, and adds up to the same lines in the same
// order as a report printed at once.
TEST_F(CvarRules, LongReportIsSpreadOverPassesInListOrder) {
    const int n = 5 * qv::kReportLinesPerStep + 7;
    Lines expected;
    for (int i = 0; i < n; ++i) {
        const bool broken = i % 3 == 0;
        qvhost::add_cvar(host, ("r" + std::to_string(i)).c_str(), broken ? "7" : "0.5");
        expected.push_back("r" + std::to_string(i) + " = \"" + (broken ? "7" : "0.5") + "\" : must be INSIDE 0 to 1 " +
                           (broken ? "(VIOLATION)" : "(OK)"));
    }
    expected.push_back(std::to_string((n + 2) / 3) + " Current Cvar Violations");

    batch(rule_lines(0, n) + std::to_string(n));
    ASSERT_EQ(batch_state(), qv::kBatchComplete);
    Lines all = host.console;
    EXPECT_EQ(all.size(), static_cast<size_t>(qv::kReportLinesPerStep));
    EXPECT_TRUE(qv::cvar_report_pending());
    int passes = 0;
    while (qv::cvar_report_pending() && passes < 100) {
        host.console.clear();
        periodic_pass();
        EXPECT_LE(host.console.size(), static_cast<size_t>(qv::kReportLinesPerStep) + 1);
        all.insert(all.end(), host.console.begin(), host.console.end());
        ++passes;
    }
    EXPECT_EQ(passes, 5);
    EXPECT_EQ(all, expected);

    // qv_CvarList prints the same report the same way.
    host.console.clear();
    queue_command("qv_CvarList");
    // A command makes the next pass a full one: its queue run starts the
    // report, its periodic run prints the next step.
    frame();
    Lines listed = host.console;
    EXPECT_EQ(listed.size(), 2u * qv::kReportLinesPerStep);
    for (int i = 0; i < 100 && qv::cvar_report_pending(); ++i) {
        host.console.clear();
        periodic_pass();
        listed.insert(listed.end(), host.console.begin(), host.console.end());
    }
    EXPECT_EQ(listed, expected);
}

TEST_F(CvarRules, ReportUnderWayEndsAtServerChangeAndRestartsOnRequest) {
    const int n = 3 * qv::kReportLinesPerStep;
    batch(rule_lines(0, n) + std::to_string(n));
    ASSERT_TRUE(qv::cvar_report_pending());

    // A second request starts the report again from the first rule.
    host.console.clear();
    qv::ReportCvarChecks(&host.ctx);
    ASSERT_FALSE(host.console.empty());
    EXPECT_EQ(host.console.front(), "r0 = \"\" : must be INSIDE 0 to 1 (OK)");

    connect("10.0.0.5:27960");
    EXPECT_FALSE(qv::cvar_report_pending());
    for (int i = 0; i < 6; ++i) frame();
    EXPECT_EQ(count_of(host.console, "0 Current Cvar Violations"), 0u);
    for (const auto& line : host.console) EXPECT_NE(line.rfind("r", 0), 0u) << line;
}

}  // namespace
}  // namespace qvtest
