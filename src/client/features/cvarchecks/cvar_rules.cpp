// features/cvarchecks/cvar_rules.cpp -- the check list, the rule line syntax, rule
// batches and their acknowledgements, and the state of the cvar checks.
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "base/client_state.h"
#include "base/util/state_reset.h"
#include "base/util/ticks.h"
#include "base/record_lists.h"
#include "features/cvarchecks/check_internal.h"
#include "features/cvarchecks/cvar_checks.h"
#include "base/platform/platform.h"
#include "features/serverlink/framing.h"
#include "base/util/arglist.h"
#include "base/util/hidden_text.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr int32_t kQuietCountMs = 10000;  // a count line after this long quiet counts
constexpr uint32_t kAckSoonMs = 7500;     // a counted line brings the next ack 500 ms close
constexpr size_t kNumberScanSize = 512;   // longest number text read

CvarCheckState g_state{0, 0, 0, 0, 0, 0, -1, 0};
QV_STATE_RESET(features, cvarchecks_reset, g_state);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Token i alone (ArgList tokens are not terminated here), cut to size - 1.
void copy_token(char* dst, size_t size, const ArgList& args, int i) {
    size_t n = static_cast<size_t>(args_length(args, i));
    if (n > size - 1) n = size - 1;
    std::memcpy(dst, args_get(args, i), n);
    dst[n] = '\0';
}

double token_number(const ArgList& args, int i) {
    return cvarcheck::read_decimal(args_get(args, i), static_cast<size_t>(args_length(args, i)));
}

uint8_t operator_of(const ArgList& args) {
    if (args_matches(args, 2, "include", false, 0)) return kCvarInclude;
    if (args_matches(args, 2, "exclude", false, 0)) return kCvarExclude;
    if (args_matches(args, 2, "in", false, 0)) return kCvarIn;
    if (args_matches(args, 2, "out", false, 0)) return kCvarOut;
    return 0;
}

int32_t rule_count() { return record_lists().cvar_checks.count; }

}  // namespace

// ---- shared with the evaluation ------------------------------------------------

namespace cvarcheck {

CvarCheckState& state() { return g_state; }
RecordList& rules() { return record_lists().cvar_checks; }
CvarCheck* rule_at(int32_t index) { return static_cast<CvarCheck*>(list_at(rules(), index)); }

double read_decimal(const char* text, size_t length) {
    if (!text) return 0.0;
    size_t i = 0;
    while (i < length && is_space(text[i])) ++i;
    char scan[kNumberScanSize];
    size_t n = 0;
    auto take = [&](char c) {
        if (n + 1 < sizeof scan) scan[n++] = c;
    };
    if (i < length && (text[i] == '+' || text[i] == '-')) take(text[i++]);
    size_t digits = 0;
    for (; i < length && is_digit(text[i]); ++i, ++digits) take(text[i]);
    if (i < length && text[i] == '.') {
        take(text[i++]);
        for (; i < length && is_digit(text[i]); ++i, ++digits) take(text[i]);
    }
    if (digits == 0) return 0.0;
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < length && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < length && is_digit(text[j])) {
            for (; i < j; ++i) take(text[i]);
            for (; i < length && is_digit(text[i]); ++i) take(text[i]);
        }
    }
    scan[n] = '\0';
    return std::strtod(scan, nullptr);
}

}  // namespace cvarcheck

const CvarCheckState& cvar_check_state() { return g_state; }

// ---- rule lines -----------------------------------------------------------------

int32_t AddCheckLine(QvGameContext* ctx, char* line) {
    ArgList args;
    args_parse(args, line, false);
    const int32_t n = static_cast<int32_t>(args_number(args_get(args, 0)));
    if (n < 0) return kRuleRefused;  // only an overflowing number reads negative
    if (args.count < 2 || args_length(args, 1) == 0) return n;

    CvarCheck rule{};
    rule.op = operator_of(args);
    if (rule.op == 0) {
        ConsolePrint(ctx, 0, "Unable to Add Cvar Check - Invalid Specification: %s", line ? line : "");
        return kRuleRefused;
    }
    if (rule_count() >= kMaxCvarRules) {
        if (!g_state.limit_noticed)
            ConsolePrint(ctx, 0, "Unable to Add Cvar Check - Limit of %d Checks Reached", static_cast<int>(kMaxCvarRules));
        g_state.limit_noticed = 1;
        return kRuleRefused;
    }
    copy_token(rule.name, sizeof rule.name, args, 1);
    if (rule.op == kCvarInclude || rule.op == kCvarExclude) {
        copy_token(rule.pattern, sizeof rule.pattern, args, 3);
    } else {
        double low = token_number(args, 3);
        double high = token_number(args, 4);
        if (low > high) {
            const double t = low;
            low = high;
            high = t;
        }
        rule.low = low;
        rule.high = high;
    }
    return list_append(cvarcheck::rules(), &rule) ? kRuleAdded : kRuleRefused;
}

// ---- batches --------------------------------------------------------------------

// A complete batch takes single lines: a rule is added, and a count that
// differs from the rules held starts a new batch.  While receiving, the
// text is split at line feeds; each refused or added line is counted and
// brings the next acknowledgement close, and a count line ends the batch.
void HandleCheckBatch(QvGameContext* ctx, char* text) {
    if (!text) return;
    CvarCheckState& s = g_state;
    if (s.batch_state == kBatchComplete) {
        const int32_t result = AddCheckLine(ctx, text);
        if (result >= 0 && result != rule_count()) {
            s.batch_state = 0;
            s.limit_noticed = 0;
        }
        return;
    }

    const uint32_t now = plat::ticks();
    int32_t result = kRuleRefused;
    for (char* line = text;;) {
        char* feed = std::strchr(line, '\n');
        if (feed) *feed = '\0';
        result = AddCheckLine(ctx, line);
        const bool counted =
            result < 0 || (s.last_counted != 0 && tick_elapsed(now, s.last_counted) > kQuietCountMs);
        if (counted) {
            s.last_counted = now;
            ++s.batch_state;
            s.ack_base = now - kAckSoonMs;
        }
        if (result >= 0) break;  // whatever follows a count line is ignored
        if (!feed) return;       // the batch goes on in a later message
        line = feed + 1;
        while (*line == ' ' || *line == '\n' || *line == '\r') ++line;
        if (*line == '\0') break;
    }

    s.batch_state = kBatchComplete;
    s.limit_noticed = 0;
    if (rule_count() >= result) {
        ReportCvarChecks(ctx);
    } else {
        s.batch_state = 0;
    }
}

void SendCheckAcknowledgement(QvGameContext* ctx, uint32_t now) {
    g_state.ack_base = now;
    char text[32];
    const size_t n = QV_HIDDEN_FORMAT(format_cut, (text, sizeof text), "%c%c%d",
        'B', 'C', static_cast<int>(g_state.batch_state));
    SendToServer(ctx, static_cast<int32_t>(n + 1), text);
}

// ---- lifecycle ------------------------------------------------------------------

void cvarchecks_on_server_change() {
    list_clear(cvarcheck::rules());
    g_state.batch_state = 0;
    g_state.l_query = 0;
    g_state.limit_noticed = 0;
    g_state.report_next = -1;
}

void cvarchecks_reset() {
    g_state = CvarCheckState{};
    g_state.report_next = -1;
}

}  // namespace qv
