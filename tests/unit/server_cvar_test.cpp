// server_cvar_test.cpp -- the server's cvar rules: reading the rules file,
// splitting a batch over 'K' messages with its count lines, answering the
// client's acknowledgements, checking reported values, and the round trip
// with the client's own batch handling, value answers and warnings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/record_lists.h"
#include "features/cvarchecks/cvar_checks.h"
#include "server/client_messages.h"
#include "server/cvar_rules.h"
#include "server/packets.h"
#include "server/server_messages.h"
#include "top/dispatcher.h"
#include "unit_client.h"
#include "base/util/record_list.h"

namespace qvtest {
namespace {

using qvsrv::CvarRule;
using qvsrv::CvarRules;
using qvsrv::RuleOperator;

std::unique_ptr<CvarRules> read_rules(const std::string& text, qvsrv::RuleFileReport& report) {
    auto rules = std::make_unique<CvarRules>();
    qvsrv::read_rules_text(text.data(), text.size(), *rules, report);
    return rules;
}

// Rules from lines that must all be taken.
std::unique_ptr<CvarRules> rules_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    qvsrv::RuleFileReport report;
    auto rules = read_rules(text, report);
    EXPECT_EQ(report.errors, 0) << (report.kept ? report.problems[0].why : "");
    EXPECT_EQ(rules->count, static_cast<int32_t>(lines.size()));
    return rules;
}

// Every message of a send, as bytes.
std::vector<std::string> messages_of(const CvarRules& rules, qvsrv::RuleSend send) {
    std::vector<std::string> out;
    qvsrv::Message m;
    while (qvsrv::next_rule_message(rules, send, m)) {
        EXPECT_EQ(m.bytes[m.length], '\0');
        out.emplace_back(m.bytes, static_cast<size_t>(m.length));
        if (out.size() > 1000) break;  // a send that never ends
    }
    return out;
}

std::vector<std::string> split_lines(const std::string& body) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t feed = body.find('\n', start);
        out.push_back(body.substr(start, feed == std::string::npos ? std::string::npos : feed - start));
        if (feed == std::string::npos) return out;
        start = feed + 1;
    }
}

// Lines of distinct rules, each long enough that a batch of them needs
// several messages.
std::vector<std::string> long_rule_lines(int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
        const std::string name = "cvar_" + std::to_string(i) + std::string(50, 'n');
        lines.push_back(std::to_string(i + 1) + " " + name + " exclude \"" + std::string(60, 'A' + i % 26) + "\"");
    }
    return lines;
}

// ---- reading rules ------------------------------------------------------------------

TEST(ServerCvarRules, ParsesRuleLines) {
    struct Row {
        const char* line;
        const char* name;
        RuleOperator op;
        const char* pattern;
        double low;
        double high;
        const char* sent;  // the line as it goes to the client
    };
    const Row rows[] = {
        {"1 r_gamma in 0.5 1", "r_gamma", RuleOperator::in, "", 0.5, 1, "1 r_gamma in 0.5 1"},
        {"0 v out 5 1", "v", RuleOperator::out, "", 1, 5, "0 v out 5 1"},
        {"7 rate IN -1e3 +2.5E1", "rate", RuleOperator::in, "", -1000, 25, "7 rate IN -1e3 +2.5E1"},
        {"2 cg_fov Out 90 90", "cg_fov", RuleOperator::out, "", 90, 90, "2 cg_fov Out 90 90"},
        {"3 name include \"BAD WORD\"", "name", RuleOperator::include, "BAD WORD", 0, 0,
         "3 name include \"BAD WORD\""},
        {"  4\tversion  EXCLUDE XYZ \r", "version", RuleOperator::exclude, "XYZ", 0, 0, "4\tversion  EXCLUDE XYZ"},
        {"5 \"my cvar\" exclude \"\"", "my cvar", RuleOperator::exclude, "", 0, 0, "5 \"my cvar\" exclude \"\""},
        {"2147483647 x in .5 5.", "x", RuleOperator::in, "", 0.5, 5, "2147483647 x in .5 5."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        CvarRule r;
        char why[160] = "";
        ASSERT_EQ(qvsrv::parse_rule_line(row.line, &r, why, sizeof why), 1) << why;
        EXPECT_STREQ(r.name, row.name);
        EXPECT_EQ(r.op, row.op);
        EXPECT_STREQ(r.pattern, row.pattern);
        EXPECT_DOUBLE_EQ(r.low, row.low);
        EXPECT_DOUBLE_EQ(r.high, row.high);
        EXPECT_STREQ(r.line, row.sent);
    }
}

TEST(ServerCvarRules, RefusesLinesTheClientWouldNotTakeAsWritten) {
    const std::string long_name(64, 'n');
    const std::string long_pattern(64, 'P');
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"3", "a count line"},
        {"3 \"\" in 0 1", "a count line"},
        {"r_gamma in 0 1", "does not begin with a number"},
        {"x1 r_gamma in 0 1", "does not begin with a number"},
        {"2147483648 r_gamma in 0 1", "does not begin with a number"},
        {"1 r_gamma between 0 1", "the operator"},
        {"1 r_gamma", "the operator"},
        {"1 r_gamma inside 0 1", "the operator"},
        {"1 " + long_name + " in 0 1", "name is longer than 63"},
        {"1 name include " + long_pattern, "pattern is longer than 63"},
        {"1 name include", "the pattern is missing"},
        {"1 name include BAD WORD", "more than one pattern"},
        {"1 name include \"BAD", "not closed"},
        {"1 r_gamma in 0", "two bounds"},
        {"1 r_gamma in 0 1 2", "more than two bounds"},
        {"1 r_gamma in 0,5 1", "not a decimal number"},
        {"1 r_gamma in 0 1x", "not a decimal number"},
        {"1 r_gamma in 0 \"\"", "not a decimal number"},
        {"1 r_gamma in 0 1e999", "not a decimal number"},
        {"1 r_gamma in 0 0x10", "not a decimal number"},
        {"1 name include A\x01" "B", "control character"},
        {"1 name include " + std::string(250, 'A'), "longer than 255"},
    };
    for (const auto& [line, reason] : rows) {
        SCOPED_TRACE(line);
        CvarRule r;
        char why[160] = "";
        EXPECT_EQ(qvsrv::parse_rule_line(line.c_str(), &r, why, sizeof why), 0);
        EXPECT_NE(std::string(why).find(reason), std::string::npos) << why;
    }
}

TEST(ServerCvarRules, ReadsARulesFile) {
    const std::string text =
        "# demo rules\r\n"
        "\r\n"
        "1 sensitivity in 1 10\r\n"
        "   # an indented comment\n"
        "2 r_gamma between 0 1\n"
        "3 name exclude cheat\n"
        "\t\n"
        "4 cg_fov out 100 130";  // the last line without a line end
    qvsrv::RuleFileReport report;
    auto rules = read_rules(text, report);
    ASSERT_EQ(rules->count, 3);
    EXPECT_STREQ(rules->rules[0].line, "1 sensitivity in 1 10");
    EXPECT_EQ(rules->rules[0].file_line, 3);
    EXPECT_STREQ(rules->rules[1].name, "name");
    EXPECT_EQ(rules->rules[1].file_line, 6);
    EXPECT_STREQ(rules->rules[2].line, "4 cg_fov out 100 130");
    EXPECT_EQ(rules->rules[2].file_line, 8);

    EXPECT_EQ(report.errors, 1);
    EXPECT_EQ(report.remarks, 1);
    ASSERT_EQ(report.kept, 2);
    EXPECT_EQ(report.problems[0].line, 5);
    EXPECT_EQ(report.problems[0].error, 1);
    EXPECT_EQ(report.problems[1].line, 6);  // a lower-case pattern never occurs
    EXPECT_EQ(report.problems[1].error, 0);
    EXPECT_NE(std::string(report.problems[1].why).find("always met"), std::string::npos);
}

TEST(ServerCvarRules, RefusesRulesBeyondTheLimitAndUnreadableFiles) {
    std::string text;
    for (int i = 0; i < qvsrv::kMaxRules + 2; ++i) text += std::to_string(i) + " v" + std::to_string(i) + " in 0 1\n";
    qvsrv::RuleFileReport report;
    auto rules = read_rules(text, report);
    EXPECT_EQ(rules->count, qvsrv::kMaxRules);
    EXPECT_EQ(report.errors, 2);
    EXPECT_EQ(report.problems[0].line, qvsrv::kMaxRules + 1);

    auto from_file = std::make_unique<CvarRules>();
    EXPECT_EQ(qvsrv::load_rules_file("/nonexistent/qv-rules.txt", *from_file, report), 1);
    EXPECT_EQ(from_file->count, 0);
    EXPECT_EQ(report.problems[0].line, 0);

    const fs::path path = fs::temp_directory_path() / ("qv-server-cvar-rules-" + unique_suffix() + ".txt");
    write_file(path, "1 r_gamma in 0.5 1\r\n# comment\r\n2 rate in 3000 90000\r\n");
    EXPECT_EQ(qvsrv::load_rules_file(path.string().c_str(), *from_file, report), 0);
    EXPECT_EQ(from_file->count, 2);
    EXPECT_STREQ(from_file->rules[1].line, "2 rate in 3000 90000");
    fs::remove(path);
}

// ---- values against rules -----------------------------------------------------------

TEST(ServerCvarRules, ChecksValuesAsTheClientDoes) {
    struct Row {
        const char* rule;
        const char* value;
        bool met;
    };
    const Row rows[] = {
        {"0 v in 0 1", "1.0000005", true},   // inside the tolerance
        {"0 v in 0 1", "1.000002", false},
        {"0 v in 0 1", "-0.0000005", true},
        {"0 v in 0 1", "\"0.5\"", true},     // one leading quote skipped
        {"0 v in 0 1", "", true},            // nothing readable reads 0
        {"0 v in 1 2", "abc", false},
        {"0 v in 1 2", " 1.5xyz", true},
        {"0 v out 0 1", "1.0000005", false},  // too close to the bound
        {"0 v out 0 1", "1.5", true},
        {"0 v out 0 1", "-0.5", true},
        {"0 v out 1 1", "1", false},
        {"0 v include ABC", "xabcx", true},
        {"0 v include abc", "abc", false},    // the value is compared in upper case
        {"0 v exclude abc", "abc", true},
        {"0 v include \"\"", "", true},
        {"0 v exclude \"\"", "anything", false},
        {"0 v include X\"", "\"x\"", false},  // quotes around the value are not part of it
        {"0 v include X", "\"x\"", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.rule) + " with " + row.value);
        CvarRule r;
        char why[160];
        ASSERT_EQ(qvsrv::parse_rule_line(row.rule, &r, why, sizeof why), 1) << why;
        EXPECT_EQ(qvsrv::rule_is_met(r, row.value), row.met);
    }
}

TEST(ServerCvarRules, FindsEveryBrokenRuleOfAVariable) {
    auto rules = rules_of({"1 r_gamma in 0.5 1", "2 rate in 0 1", "3 R_GAMMA out 1 2", "4 r_gamma in 0 2"});
    EXPECT_EQ(qvsrv::find_broken_rule(*rules, 0, "r_gamma", "1.2"), 0);
    EXPECT_EQ(qvsrv::find_broken_rule(*rules, 1, "R_Gamma", "1.2"), 2);
    EXPECT_EQ(qvsrv::find_broken_rule(*rules, 3, "r_gamma", "1.2"), -1);
    EXPECT_EQ(qvsrv::find_broken_rule(*rules, 0, "r_gamma", "0.7"), -1);
    EXPECT_EQ(qvsrv::find_broken_rule(*rules, 0, "rate", "25000"), 1);
    EXPECT_EQ(qvsrv::find_broken_rule(*rules, 0, "sensitivity", "99"), -1);
}

// ---- batches --------------------------------------------------------------------------

TEST(ServerCvarBatch, SplitsABatchIntoWholeLinesWithTheCountLineLast) {
    struct Row {
        int rules;
        int from;
        bool open;
    };
    const Row rows[] = {{40, 0, true}, {40, 17, false}, {40, 40, false}, {3, 0, true}, {0, 0, true}, {7, 0, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE("rules " + std::to_string(row.rules) + " from " + std::to_string(row.from));
        const std::vector<std::string> lines = long_rule_lines(row.rules);
        auto rules = rules_of(lines);
        const int32_t total = 1000 + row.rules;
        const std::vector<std::string> messages =
            messages_of(*rules, qvsrv::RuleSend{row.from, total, row.open ? 1 : 0, 0});
        ASSERT_FALSE(messages.empty());

        size_t first = 0;
        if (row.open) {
            EXPECT_EQ(messages[first], "K2147483647");
            ++first;
        }
        std::vector<std::string> carried;
        for (size_t i = first; i < messages.size(); ++i) {
            const std::string& m = messages[i];
            ASSERT_GE(m.size(), 2u);
            EXPECT_LE(m.size(), static_cast<size_t>(qvsrv::kMaxMessage));
            EXPECT_EQ(m[0], 'K');
            EXPECT_NE(m.back(), '\n');  // a line feed at the end would end the batch
            for (const std::string& l : split_lines(m.substr(1))) carried.push_back(l);
        }
        std::vector<std::string> want(lines.begin() + row.from, lines.end());
        want.push_back(std::to_string(total));
        EXPECT_EQ(carried, want);
        // Every message but the last is full: the next line would not fit.
        for (size_t i = first; i + 1 < messages.size(); ++i)
            EXPECT_GT(messages[i].size() + 1 + split_lines(messages[i + 1].substr(1))[0].size(),
                      static_cast<size_t>(qvsrv::kMaxMessage));
        if (row.rules == 40 && row.from == 0) {
            EXPECT_GE(messages.size(), 6u);
        }
    }
}

TEST(ServerCvarBatch, AnswersAcknowledgementsWithWhatIsMissing) {
    auto rules = rules_of(long_rule_lines(5));
    struct Row {
        const char* what;
        bool started;
        int32_t counted;
        uint32_t after_ms;  // since the batch went out
        int answered;
        int32_t next;
    };
    const Row rows[] = {
        {"no batch yet", false, 0, 5000, 0, 0},
        {"nothing arrived", true, 0, 5000, 1, 0},
        {"the last lines lost", true, 3, 8500, 1, 3},
        {"only the count line lost", true, 5, 500, 1, 5},
        {"more lines than the batch", true, 9, 500, 1, 5},
        {"a count below 0", true, -1, 5000, 0, 0},
        {"crossed the lines just sent", true, 2, qvsrv::kAnswerQuietMs - 1, 0, 0},
        {"just after the quiet time", true, 2, qvsrv::kAnswerQuietMs, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qvsrv::RuleBatch b{};
        const uint32_t sent = 0xFFFFFF00u;  // the answer's clock wraps in between
        if (row.started) qvsrv::rule_batch_begin(b, *rules, sent);
        qvsrv::RuleSend send{-7, -7, -7, -7};
        EXPECT_EQ(qvsrv::rule_batch_answer(b, *rules, row.counted, sent + row.after_ms, &send), row.answered);
        EXPECT_EQ(b.answers, row.answered);
        if (!row.answered) continue;
        EXPECT_EQ(send.next, row.next);
        EXPECT_EQ(send.total, 5);
        EXPECT_EQ(send.open, 0);  // only an incomplete batch is acknowledged: no need to open one
        EXPECT_EQ(b.sent_at, sent + row.after_ms);
    }
}

TEST(ServerCvarBatch, LaterBatchesCountTheRulesHeldBefore) {
    auto rules = rules_of(long_rule_lines(4));
    qvsrv::RuleBatch b{};
    const int32_t totals[] = {4, 8, 12};
    for (int32_t total : totals) {
        const qvsrv::RuleSend send = qvsrv::rule_batch_begin(b, *rules, 100);
        EXPECT_EQ(send.total, total);
        EXPECT_EQ(send.open, 1);
        EXPECT_EQ(send.next, 0);
        EXPECT_EQ(b.held_before, total - 4);
    }
    qvsrv::RuleBatch full{};
    full.started = 1;
    full.total = qvsrv::kOpenBatchCount - 2;
    // The count line never reaches the count that opens a batch.
    EXPECT_EQ(qvsrv::rule_batch_begin(full, *rules, 0).total, qvsrv::kOpenBatchCount - 1);
}

TEST(ServerCvarBatch, DecodesRuleAcknowledgements) {
    const std::vector<std::pair<std::string, int32_t>> good = {
        {std::string("BC0", 4), 0}, {std::string("BC12", 5), 12}, {"BC7", 7}, {std::string("BC-1", 5), -1}};
    for (const auto& [bytes, counted] : good) {
        SCOPED_TRACE(bytes);
        qvsrv::ClientMessage m;
        ASSERT_EQ(qvsrv::decode_client_message(bytes.data(), static_cast<int32_t>(bytes.size()), m), 1);
        EXPECT_EQ(m.kind, qvsrv::ClientKind::rule_acknowledgement);
        EXPECT_EQ(m.counted, counted);
    }
    for (const std::string bytes : {"BC", "BCx", "BC1 2", "BC99999999999", "BC 3"}) {
        SCOPED_TRACE(bytes);
        qvsrv::ClientMessage m;
        EXPECT_EQ(qvsrv::decode_client_message(bytes.data(), static_cast<int32_t>(bytes.size()), m), 0);
        EXPECT_EQ(m.kind, qvsrv::ClientKind::unknown);
    }
    qvsrv::ClientMessage m;
    ASSERT_EQ(qvsrv::decode_client_message("BC1", 3, m), 1);
    char line[128];
    qvsrv::describe_client_message(m, line, sizeof line);
    EXPECT_STREQ(line, "rule acknowledgement: 1 line counted");
}

// ---- with the client ------------------------------------------------------------------

class ServerCvarRoundTrip : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
        host.packets.clear();
        qvhost::add_cvar(host, "sensitivity", "7");
        qvhost::add_cvar(host, "r_gamma", "1.2");
        qvhost::add_cvar(host, "cg_fov", "90");
        qvhost::add_cvar(host, "my name", "two words");
        qvhost::add_cvar(host, "quoted", "\"0.5\"");
        qvhost::add_cvar(host, "my_password", "secret");
        qvhost::add_cvar(host, "version", "Quorvane Reference Host 1.0 i386");
    }

    // One server message, through the client's dispatcher as the packet
    // layer hands it over: a writable copy with a zero byte after it.
    void deliver(const std::string& message) {
        std::vector<char> held(message.begin(), message.end());
        held.push_back('\0');
        qv::DispatchServerMessage(&host.ctx, static_cast<int32_t>(message.size()), held.data());
    }
    void deliver_all(const std::vector<std::string>& messages) {
        for (const std::string& m : messages) deliver(m);
    }

    // What the client sent since the last call, decoded by the server.
    std::vector<qvsrv::ClientMessage> sent() {
        std::vector<qvsrv::ClientMessage> out;
        for (const std::string& p : host.packets) {
            qvsrv::ClientPacket packet;
            EXPECT_EQ(qvsrv::read_plain_packet(reinterpret_cast<const uint8_t*>(p.data()),
                                               static_cast<int32_t>(p.size()), packet),
                      qvsrv::PacketError::ok);
            qvsrv::ClientMessage m;
            qvsrv::decode_client_message(packet.message.bytes, packet.message.length, m);
            out.push_back(m);
        }
        host.packets.clear();
        return out;
    }

    // The client's acknowledgement, decoded by the server.
    int32_t acknowledge() {
        qv::SendCheckAcknowledgement(&host.ctx, g_now);
        const std::vector<qvsrv::ClientMessage> acks = sent();
        EXPECT_EQ(acks.size(), 1u);
        if (acks.size() != 1) return -100;
        EXPECT_EQ(acks[0].kind, qvsrv::ClientKind::rule_acknowledgement);
        return acks[0].counted;
    }

    int32_t client_rules() const { return qv::record_lists().cvar_checks.count; }
    const qv::CvarCheck& client_rule(int32_t i) const {
        return *static_cast<const qv::CvarCheck*>(qv::list_at(qv::record_lists().cvar_checks, i));
    }
    // The summaries printed; a long report under way is finished first, in
    // the periodic passes that print it.
    int reports() {
        for (int i = 0; i < 100 && qv::cvar_report_pending(); ++i) frame();
        int n = 0;
        for (const std::string& l : host.console)
            if (l.find("Current Cvar Violation") != std::string::npos) ++n;
        return n;
    }
};

TEST_F(ServerCvarRoundTrip, TheClientHoldsEachRuleAsTheServerReadsIt) {
    auto rules = rules_of({"1 r_gamma in 0.5 1", "0 v out 5 1", "7 rate IN -1e3 +2.5E1", "3 name include \"BAD WORD\"",
                           "4\tversion  EXCLUDE XYZ", "5 \"my cvar\" exclude \"\"", "2147483647 x in .5 5.",
                           "6 " + std::string(63, 'n') + " include " + std::string(63, 'P')});
    qvsrv::RuleBatch b{};
    deliver_all(messages_of(*rules, qvsrv::rule_batch_begin(b, *rules, 0)));
    ASSERT_EQ(client_rules(), rules->count);
    for (int32_t i = 0; i < rules->count; ++i) {
        const CvarRule& s = rules->rules[i];
        const qv::CvarCheck& c = client_rule(i);
        SCOPED_TRACE(s.line);
        EXPECT_STREQ(c.name, s.name);
        EXPECT_EQ(c.op, static_cast<uint8_t>(s.op));
        EXPECT_STREQ(c.pattern, s.pattern);
        EXPECT_EQ(c.low, s.low);
        EXPECT_EQ(c.high, s.high);
    }
    EXPECT_EQ(qv::cvar_check_state().batch_state, qv::kBatchComplete);
}

TEST_F(ServerCvarRoundTrip, ABatchCompletesWithOneReport) {
    struct Row {
        const char* what;
        int rules;
        bool after_a_complete_batch;
    };
    const Row rows[] = {{"one message", 3, false},
                        {"many messages", 40, false},
                        {"no rules", 0, false},
                        {"a second batch", 40, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qv::cvarchecks_on_server_change();
        qvsrv::RuleBatch b{};
        auto rules = rules_of(long_rule_lines(row.rules));
        if (row.after_a_complete_batch) {
            deliver_all(messages_of(*rules, qvsrv::rule_batch_begin(b, *rules, 0)));
            ASSERT_EQ(qv::cvar_check_state().batch_state, qv::kBatchComplete);
        }
        host.console.clear();
        const std::vector<std::string> messages = messages_of(*rules, qvsrv::rule_batch_begin(b, *rules, 0));
        deliver_all(messages);
        EXPECT_EQ(qv::cvar_check_state().batch_state, qv::kBatchComplete);
        EXPECT_EQ(client_rules(), row.after_a_complete_batch ? 2 * row.rules : row.rules);
        EXPECT_EQ(reports(), 1);
    }
}

TEST_F(ServerCvarRoundTrip, AcknowledgementsBringWhatWasLost) {
    enum Lost { opening, first_rules, last_message };
    struct Row {
        const char* what;
        Lost lost;
    };
    const Row rows[] = {
        {"the opening count line (the client had no batch: nothing is missing)", opening},
        {"the first rule message (the batch ends short and is counted again from 0)", first_rules},
        {"the last message (the client counted every line before it)", last_message},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qv::cvarchecks_on_server_change();
        host.console.clear();
        auto rules = rules_of(long_rule_lines(40));
        qvsrv::RuleBatch b{};
        const std::vector<std::string> messages = messages_of(*rules, qvsrv::rule_batch_begin(b, *rules, g_now));
        ASSERT_GE(messages.size(), 4u);
        const size_t lost = row.lost == opening ? 0 : row.lost == first_rules ? 1 : messages.size() - 1;
        const int32_t rules_lost = static_cast<int32_t>(split_lines(messages[lost].substr(1)).size()) -
                                   (row.lost == last_message ? 1 : 0) - (row.lost == opening ? 1 : 0);
        for (size_t i = 0; i < messages.size(); ++i)
            if (i != lost) deliver(messages[i]);
        if (row.lost == opening) {
            EXPECT_EQ(qv::cvar_check_state().batch_state, qv::kBatchComplete);
            EXPECT_EQ(client_rules(), 40);
            EXPECT_EQ(reports(), 1);
            continue;
        }
        EXPECT_GE(qv::cvar_check_state().batch_state, 0);
        EXPECT_EQ(reports(), 0);

        g_now += 8000;
        const int32_t counted = acknowledge();
        EXPECT_EQ(counted, row.lost == last_message ? 40 - rules_lost : 0);
        qvsrv::RuleSend send;
        ASSERT_EQ(qvsrv::rule_batch_answer(b, *rules, counted, g_now, &send), 1);
        deliver_all(messages_of(*rules, send));
        EXPECT_EQ(qv::cvar_check_state().batch_state, qv::kBatchComplete);
        // A batch counted again from 0 leaves the rules that did arrive twice.
        EXPECT_EQ(client_rules(), row.lost == last_message ? 40 : 80 - rules_lost);
        EXPECT_EQ(reports(), 1);
    }
}

TEST_F(ServerCvarRoundTrip, ValueAnswersDecodeAsSent) {
    struct Row {
        const char* name;
        bool l_form;
        const char* value;
    };
    const Row rows[] = {
        {"sensitivity", false, "7"},
        {"r_gamma", true, "1.2"},
        {"my name", false, "two words"},
        {"quoted", true, "\"0.5\""},
        {"unknown_cvar", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvsrv::Message m;
        qvsrv::build_value_query(m, row.name, row.l_form);
        deliver(std::string(m.bytes, static_cast<size_t>(m.length)));
        const std::vector<qvsrv::ClientMessage> answers = sent();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].kind, qvsrv::ClientKind::value_answer);
        EXPECT_EQ(answers[0].letter, row.l_form ? 'L' : 'M');
        EXPECT_STREQ(answers[0].name, row.name);
        EXPECT_STREQ(answers[0].text, row.value);
    }
    qvsrv::Message m;
    qvsrv::build_value_query(m, "my_password", false);
    deliver(std::string(m.bytes, static_cast<size_t>(m.length)));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ServerCvarRoundTrip, ReportsAndWarningsAgreeWithTheServersCheck) {
    const std::vector<std::string> lines = {
        "1 sensitivity in 1 10", "2 r_gamma in 0.5 1",   "3 cg_fov out 90 120",   "4 version include \"QUORVANE\"",
        "5 version exclude HOST", "6 quoted in 0.5 0.5",  "7 unknown_cvar in 0 0", "8 \"my name\" include two"};
    auto rules = rules_of(lines);
    qvsrv::RuleBatch b{};
    deliver_all(messages_of(*rules, qvsrv::rule_batch_begin(b, *rules, 0)));
    ASSERT_EQ(client_rules(), rules->count);

    // The report shows the rules in order, each with the verdict that the
    // server reaches on the value the client reads.
    std::vector<std::string> verdicts;
    for (const std::string& l : host.console)
        if (l.size() > 4 && l.back() == ')') verdicts.push_back(l.substr(l.rfind('(')));
    ASSERT_EQ(verdicts.size(), static_cast<size_t>(rules->count));
    int violations = 0;
    std::vector<bool> met;
    for (int32_t i = 0; i < rules->count; ++i) {
        const CvarRule& r = rules->rules[i];
        const qvhost::Cvar* c = qvhost::find_cvar(host, r.name);
        met.push_back(qvsrv::rule_is_met(r, c ? c->value.c_str() : ""));
        if (!met.back()) ++violations;
        EXPECT_EQ(verdicts[static_cast<size_t>(i)], met.back() ? "(OK)" : "(VIOLATION)") << r.line;
    }
    ASSERT_EQ(violations, 4);  // r_gamma, cg_fov (on the bound), version exclude HOST, my name (lower case)
    EXPECT_TRUE(console_has("4 Current Cvar Violations"));

    // After an L query every warning brings the value, and the server finds
    // the broken rule from it.
    qvsrv::Message query;
    qvsrv::build_value_query(query, "sensitivity", true);
    deliver(std::string(query.bytes, static_cast<size_t>(query.length)));
    ASSERT_EQ(sent().size(), 1u);
    std::vector<int32_t> reported;
    for (int32_t pass = 0; pass < rules->count; ++pass) {
        g_now += 100;
        host.console.clear();
        qv::EvaluateCvarChecks(&host.ctx, g_now);
        const std::vector<qvsrv::ClientMessage> reports = sent();
        const bool warned = !host.console.empty();
        EXPECT_EQ(reports.size(), warned ? 1u : 0u);
        if (reports.empty()) continue;
        EXPECT_EQ(reports[0].letter, 'L');
        const int32_t broken = qvsrv::find_broken_rule(*rules, 0, reports[0].name, reports[0].text);
        ASSERT_GE(broken, 0) << reports[0].name;
        EXPECT_FALSE(met[static_cast<size_t>(broken)]);
        reported.push_back(broken);
    }
    EXPECT_EQ(reported.size(), 4u);
}

}  // namespace
}  // namespace qvtest
