// server/cvar_rules.cpp -- reading the rules file, checking values against
// rules, and the 'K' messages and acknowledgement answers of rule batches.
#include "server/cvar_rules.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/messages.h"
#include "server/text.h"

namespace qvsrv {

namespace {

constexpr double kTolerance = 0.000001;   // the client's slack on every bound
constexpr size_t kMaxValue = 255;         // the client's value texts
constexpr size_t kMaxFileSize = 1 << 20;  // a rules file larger than this is refused
constexpr int kMaxTokens = 8;             // more than any rule line has

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_nocase(const char* a, size_t n, const char* word) {
    if (std::strlen(word) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (upper(a[i]) != upper(word[i])) return false;
    return true;
}

// ---- the client's tokenizer ------------------------------------------------------

struct Token {
    const char* start;
    size_t length;
};

struct Tokens {
    int count;
    int unclosed;  // a quoted token ran to the end of the line
    Token token[kMaxTokens];
};

// Splits a line as the client does: blanks separate, a token that begins
// with a double quote runs to the next one ("" is an empty token).  Tokens
// beyond kMaxTokens are counted but not kept.
void tokenize(const char* p, Tokens& out) {
    std::memset(&out, 0, sizeof out);
    for (;;) {
        while (is_blank(*p)) ++p;
        const bool quoted = *p == '"';
        const char* start = quoted ? p + 1 : p;
        const char* end = start;
        if (quoted) {
            while (*end && *end != '"') ++end;
        } else {
            while (*end && !is_blank(*end)) ++end;
        }
        if (end == start && !(quoted && *end == '"')) return;
        if (quoted && *end != '"') out.unclosed = 1;
        if (out.count < kMaxTokens) out.token[out.count] = Token{start, static_cast<size_t>(end - start)};
        ++out.count;
        p = end;
        if (*p) ++p;  // past the closing quote or the blank
        if (!*p) return;
    }
}

// ---- numbers as the client reads them ----------------------------------------------

// The length of the decimal number at the start of text[0..n): sign, digits
// with an optional fraction, an optional exponent; 0 without a digit.
size_t decimal_length(const char* text, size_t n) {
    size_t i = 0;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    for (; i < n && is_digit(text[i]); ++i) ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        for (; i < n && is_digit(text[i]); ++i) ++digits;
    }
    if (digits == 0) return 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < n && is_digit(text[j])) {
            for (i = j; i < n && is_digit(text[i]); ++i) {
            }
        }
    }
    return i;
}

// The number at the start of text (blanks skipped); 0 when none is there.
double read_decimal(const char* text) {
    while (is_blank(*text)) ++text;
    const size_t n = decimal_length(text, std::strlen(text));
    if (n == 0) return 0.0;
    char scan[kMaxRuleLine + 1];
    copy_cut(scan, sizeof scan, text, n);
    return std::strtod(scan, nullptr);
}

// A bound must be a decimal number and nothing else, and finite.
int read_bound(const Token& t, double* out) {
    if (t.length == 0 || decimal_length(t.start, t.length) != t.length) return 0;
    char scan[kMaxRuleLine + 1];
    copy_cut(scan, sizeof scan, t.start, t.length);
    *out = std::strtod(scan, nullptr);
    return std::isfinite(*out) ? 1 : 0;
}

// n: decimal digits that the client reads as a number of 0 or more.
int valid_number(const Token& t) {
    if (t.length == 0) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < t.length; ++i) {
        if (!is_digit(t.start[i])) return 0;
        v = v * 10 + static_cast<uint64_t>(t.start[i] - '0');
        if (v > 0x7FFFFFFFull) return 0;
    }
    return 1;
}

RuleOperator operator_of(const Token& t) {
    if (equals_nocase(t.start, t.length, "include")) return RuleOperator::include;
    if (equals_nocase(t.start, t.length, "exclude")) return RuleOperator::exclude;
    if (equals_nocase(t.start, t.length, "in")) return RuleOperator::in;
    if (equals_nocase(t.start, t.length, "out")) return RuleOperator::out;
    return RuleOperator::none;
}

int refuse(char* why, size_t cap, const char* text) {
    if (why && cap) std::snprintf(why, cap, "%s", text);
    return 0;
}

void add_problem(RuleFileReport& report, int32_t line, bool error, const char* why) {
    if (error)
        ++report.errors;
    else
        ++report.remarks;
    if (report.kept >= kMaxRuleProblems) return;
    RuleProblem& p = report.problems[report.kept++];
    p.line = line;
    p.error = error ? 1 : 0;
    std::snprintf(p.why, sizeof p.why, "%s", why);
}

}  // namespace

// ---- reading rules -------------------------------------------------------------

int parse_rule_line(const char* line, CvarRule* out, char* why, size_t why_cap) {
    if (!line || !out) return refuse(why, why_cap, "no line");
    while (is_blank(*line)) ++line;
    size_t n = std::strlen(line);
    while (n > 0 && is_blank(line[n - 1])) --n;
    if (n > static_cast<size_t>(kMaxRuleLine)) return refuse(why, why_cap, "longer than 255 characters");
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return refuse(why, why_cap, "holds a control character");
    }

    CvarRule rule{};
    copy_cut(rule.line, sizeof rule.line, line, n);
    Tokens t;
    tokenize(rule.line, t);
    if (t.unclosed) return refuse(why, why_cap, "a double quote is not closed");
    if (t.count < 2 || t.token[1].length == 0)
        return refuse(why, why_cap, "a count line, not a rule (the server writes the count lines)");
    if (!valid_number(t.token[0])) return refuse(why, why_cap, "does not begin with a number from 0 to 2147483647");
    rule.op = operator_of(t.count > 2 ? t.token[2] : Token{"", 0});
    if (rule.op == RuleOperator::none) return refuse(why, why_cap, "the operator is not in, out, include or exclude");
    if (t.token[1].length > static_cast<size_t>(kMaxRuleField))
        return refuse(why, why_cap, "the cvar name is longer than 63 characters");
    copy_cut(rule.name, sizeof rule.name, t.token[1].start, t.token[1].length);

    if (rule.op == RuleOperator::include || rule.op == RuleOperator::exclude) {
        if (t.count < 4) return refuse(why, why_cap, "the pattern is missing (\"\" for an empty one)");
        if (t.count > 4) return refuse(why, why_cap, "more than one pattern (put a pattern with blanks in double quotes)");
        if (t.token[3].length > static_cast<size_t>(kMaxRuleField))
            return refuse(why, why_cap, "the pattern is longer than 63 characters");
        copy_cut(rule.pattern, sizeof rule.pattern, t.token[3].start, t.token[3].length);
    } else {
        if (t.count < 5) return refuse(why, why_cap, "a range needs two bounds");
        if (t.count > 5) return refuse(why, why_cap, "more than two bounds");
        double low = 0.0;
        double high = 0.0;
        if (!read_bound(t.token[3], &low) || !read_bound(t.token[4], &high))
            return refuse(why, why_cap, "a bound is not a decimal number");
        rule.low = low < high ? low : high;
        rule.high = low < high ? high : low;
    }
    *out = rule;
    return 1;
}

int rule_remark(const CvarRule& rule, char* out, size_t cap) {
    if (rule.op != RuleOperator::include && rule.op != RuleOperator::exclude) return 0;
    for (const char* p = rule.pattern; *p; ++p) {
        if (*p >= 'a' && *p <= 'z') {
            std::snprintf(out, cap, "the pattern has lower-case letters and never occurs in a value (values are "
                                    "compared in upper case): this rule is always %s",
                          rule.op == RuleOperator::include ? "broken" : "met");
            return 1;
        }
    }
    return 0;
}

int32_t read_rules_text(const char* text, size_t n, CvarRules& out, RuleFileReport& report) {
    out.count = 0;
    std::memset(&report, 0, sizeof report);
    int32_t line_number = 0;
    size_t pos = 0;
    while (pos < n) {
        size_t end = pos;
        while (end < n && text[end] != '\n') ++end;
        ++line_number;
        const char* start = text + pos;
        size_t length = end - pos;
        pos = end + 1;

        while (length > 0 && is_blank(*start)) {
            ++start;
            --length;
        }
        while (length > 0 && is_blank(start[length - 1])) --length;
        if (length == 0 || start[0] == '#') continue;

        char why[160] = "";
        if (length > static_cast<size_t>(kMaxRuleLine)) {
            add_problem(report, line_number, true, "longer than 255 characters");
            continue;
        }
        if (std::memchr(start, '\0', length) != nullptr) {
            add_problem(report, line_number, true, "holds a control character");
            continue;
        }
        char line[kMaxRuleLine + 1];
        copy_cut(line, sizeof line, start, length);
        CvarRule rule;
        if (!parse_rule_line(line, &rule, why, sizeof why)) {
            add_problem(report, line_number, true, why);
            continue;
        }
        if (out.count >= kMaxRules) {
            add_problem(report, line_number, true, "more than 256 rules");
            continue;
        }
        rule.file_line = line_number;
        out.rules[out.count++] = rule;
        if (rule_remark(rule, why, sizeof why)) add_problem(report, line_number, false, why);
    }
    return report.errors;
}

int32_t load_rules_file(const char* path, CvarRules& out, RuleFileReport& report) {
    out.count = 0;
    std::memset(&report, 0, sizeof report);
    std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        add_problem(report, 0, true, "cannot be opened");
        return report.errors;
    }
    char* text = static_cast<char*>(std::malloc(kMaxFileSize + 1));
    size_t n = 0;
    bool too_large = false;
    bool failed = text == nullptr;
    if (text) {
        n = std::fread(text, 1, kMaxFileSize + 1, f);
        failed = std::ferror(f) != 0;
        too_large = n > kMaxFileSize;
    }
    std::fclose(f);
    if (failed || too_large) {
        std::free(text);
        add_problem(report, 0, true, too_large ? "is larger than 1 MB" : "cannot be read");
        return report.errors;
    }
    read_rules_text(text, n, out, report);
    std::free(text);
    return report.errors;
}

// ---- values against rules ------------------------------------------------------

bool rule_is_met(const CvarRule& rule, const char* value) {
    if (!value) value = "";
    char cut[kMaxValue + 1];
    copy_cut(cut, sizeof cut, value, std::strlen(value));
    if (rule.op == RuleOperator::in || rule.op == RuleOperator::out) {
        const double v = read_decimal(cut[0] == '"' ? cut + 1 : cut);
        if (rule.op == RuleOperator::in) return rule.low - kTolerance <= v && v <= rule.high + kTolerance;
        return v <= rule.low - kTolerance || v >= rule.high + kTolerance;
    }
    for (char* p = cut; *p; ++p) *p = upper(*p);
    size_t n = std::strlen(cut);
    if (n > 0 && cut[n - 1] == '"') cut[--n] = '\0';
    const char* text = cut[0] == '"' ? cut + 1 : cut;
    const bool found = std::strstr(text, rule.pattern) != nullptr;
    return rule.op == RuleOperator::include ? found : !found;
}

int32_t find_broken_rule(const CvarRules& rules, int32_t from, const char* name, const char* value) {
    if (!name) return -1;
    for (int32_t i = from < 0 ? 0 : from; i < rules.count; ++i) {
        const CvarRule& r = rules.rules[i];
        if (equals_nocase(name, std::strlen(name), r.name) && !rule_is_met(r, value)) return i;
    }
    return -1;
}

// ---- batches -------------------------------------------------------------------

RuleSend rule_batch_begin(RuleBatch& b, const CvarRules& rules, uint32_t now_ms) {
    if (b.started) b.held_before = b.total;
    int64_t total = static_cast<int64_t>(b.held_before) + rules.count;
    if (total >= kOpenBatchCount) total = kOpenBatchCount - 1;
    b.total = static_cast<int32_t>(total);
    b.started = 1;
    b.sent_at = now_ms;
    return RuleSend{0, b.total, 1, 0};
}

int rule_batch_answer(RuleBatch& b, const CvarRules& rules, int32_t counted, uint32_t now_ms, RuleSend* out) {
    if (!b.started || counted < 0 || !out) return 0;
    if (now_ms - b.sent_at < kAnswerQuietMs) return 0;
    // The client counts every rule line it took since the batch opened, in
    // order, so its count is the index of the first line it lacks.
    *out = RuleSend{counted < rules.count ? counted : rules.count, b.total, 0, 0};
    b.sent_at = now_ms;
    ++b.answers;
    return 1;
}

int next_rule_message(const CvarRules& rules, RuleSend& send, Message& m) {
    if (send.done) return 0;
    if (send.open) {
        format_message(m, "%c%ld", qv::proto::kMsgCheckBatch, static_cast<long>(kOpenBatchCount));
        send.open = 0;
        return 1;
    }
    size_t used = 0;
    m.bytes[used++] = qv::proto::kMsgCheckBatch;
    const size_t cap = static_cast<size_t>(kMaxMessage);
    bool first = true;
    auto append = [&](const char* text) -> bool {
        const size_t n = std::strlen(text);
        if (used + (first ? 0 : 1) + n > cap) return false;
        if (!first) m.bytes[used++] = '\n';
        std::memcpy(m.bytes + used, text, n);
        used += n;
        first = false;
        return true;
    };
    if (send.next < 0) send.next = 0;
    while (send.next < rules.count && append(rules.rules[send.next].line)) ++send.next;
    if (send.next >= rules.count) {
        char count[16];
        std::snprintf(count, sizeof count, "%ld", static_cast<long>(send.total));
        if (append(count)) send.done = 1;
    }
    m.bytes[used] = '\0';
    m.length = static_cast<int32_t>(used);
    return 1;
}

}  // namespace qvsrv
