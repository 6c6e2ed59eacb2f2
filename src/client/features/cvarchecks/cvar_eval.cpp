// features/cvarchecks/cvar_eval.cpp -- checking the server's cvar rules: one rule per
// step with rate-limited warnings, value answers to the server, the check
// report and its listing command.
#include <cstring>

#include "base/console.h"
#include "base/client_state.h"
#include "base/util/ticks.h"
#include "base/game_vars.h"
#include "features/cvarchecks/check_internal.h"
#include "features/cvarchecks/cvar_checks.h"
#include "features/serverlink/control.h"
#include "features/serverlink/framing.h"
#include "base/util/hidden_text.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr double kTolerance = 0.000001;
constexpr int32_t kAckIntervalMs = 8000;
constexpr int32_t kWarningIntervalMs = 10000;
constexpr int kReportLineSize = 1025;  // at most 1024 characters
constexpr int kWarningSize = 2049;     // at most 2048 characters
// Letter, two quotes, name, " = \"", value, closing quote.
constexpr int kAnswerSize = 1 + 2 + 255 + 4 + 255 + 1 + 1;

// The value as the game-variable read gives it; unknown variables read as
// the empty text.
void read_value(QvGameContext* ctx, const char* name, char (&value)[kCvarBufferSize]) {
    copy_cut(value, name);
    read_var(ctx, value);
    value[kCvarBufferSize - 1] = '\0';
}

// The value as shown to the player: without one trailing and one leading
// double quote.
void display_value(const char* value, char (&shown)[kCvarBufferSize]) {
    char trimmed[kCvarBufferSize];
    copy_cut(trimmed, value);
    const size_t n = std::strlen(trimmed);
    if (n > 0 && trimmed[n - 1] == '"') trimmed[n - 1] = '\0';
    copy_cut(shown, trimmed[0] == '"' ? trimmed + 1 : trimmed);
}

bool contains_nocase(const char* text, const char* word) {
    const size_t n = std::strlen(word);
    for (const char* p = text; *p; ++p)
        if (equals_nocase_n(p, word, n)) return true;
    return false;
}

bool is_range(const CvarCheck& rule) { return rule.op == kCvarIn || rule.op == kCvarOut; }

// Whether the value meets the rule.  Numbers are compared with a small
// tolerance on both bounds; texts in upper case against the pattern as
// received, so a pattern with lower-case letters never occurs.
bool rule_is_met(const CvarCheck& rule, const char* value) {
    if (is_range(rule)) {
        const char* p = value[0] == '"' ? value + 1 : value;
        const double v = cvarcheck::read_decimal(p, std::strlen(p));
        const double low = rule.low;
        const double high = rule.high;
        if (rule.op == kCvarIn) return low - kTolerance <= v && v <= high + kTolerance;
        return v <= low - kTolerance || v >= high + kTolerance;
    }
    char upper[kCvarBufferSize];
    copy_cut(upper, value);
    for (char* p = upper; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    size_t n = std::strlen(upper);
    if (n > 0 && upper[n - 1] == '"') upper[--n] = '\0';
    const char* text = upper[0] == '"' ? upper + 1 : upper;
    const bool found = std::strstr(text, rule.pattern) != nullptr;
    return rule.op == kCvarInclude ? found : !found;
}

// The rule's part of a report line, after the name and value.
void append_rule_text(char (&line)[kReportLineSize], const CvarCheck& rule) {
    const size_t used = std::strlen(line);
    char* out = line + used;
    const size_t room = sizeof line - used;
    if (is_range(rule)) {
        const bool in = rule.op == kCvarIn;
        const double low = rule.low;
        const double high = rule.high;
        const NumberText lo = FormatNumber(low);
        if (low == high) {
            format_cut(out, room, "must %s to %s ", in ? "be EQUAL" : "NOT be EQUAL", lo.text);
        } else {
            const NumberText hi = FormatNumber(high);
            format_cut(out, room, "must be %s %s to %s ", in ? "INSIDE" : "OUTSIDE", lo.text, hi.text);
        }
    } else {
        format_cut(out, room, "must %sINCLUDE \"%s\" ", rule.op == kCvarInclude ? "" : "NOT ", rule.pattern);
    }
}

// The player's warning for a broken rule.
void build_warning(char (&message)[kWarningSize], const CvarCheck& rule, const char* shown) {
    const double low = rule.low;
    const double high = rule.high;
    const NumberText lo = FormatNumber(low);
    const NumberText hi = FormatNumber(high);
    switch (rule.op) {
        case kCvarIn:
            if (low == high)
                QV_HIDDEN_FORMAT(format_cut, (message, sizeof message), "Cvar %s = \"%s\" must be EQUAL to %s",
                    rule.name, shown, lo.text);
            else
                QV_HIDDEN_FORMAT(format_cut, (message, sizeof message), "Cvar %s = \"%s\" must be INSIDE %s to %s",
                    rule.name, shown, lo.text, hi.text);
            return;
        case kCvarOut:
            if (low == high)
                QV_HIDDEN_FORMAT(format_cut, (message, sizeof message), "Cvar %s = \"%s\" must NOT be EQUAL to %s",
                    rule.name, shown, lo.text);
            else
                QV_HIDDEN_FORMAT(format_cut, (message, sizeof message), "Cvar %s = \"%s\" must be OUTSIDE %s to %s",
                    rule.name, shown, lo.text, hi.text);
            return;
        case kCvarInclude:
            QV_HIDDEN_FORMAT(format_cut, (message, sizeof message), "Cvar %s = \"%s\" must INCLUDE \"%s\"",
                rule.name, shown, rule.pattern);
            return;
        default:
            QV_HIDDEN_FORMAT(format_cut, (message, sizeof message), "Cvar %s = \"%s\" must NOT INCLUDE \"%s\"",
                rule.name, shown, rule.pattern);
            return;
    }
}

}  // namespace

// ---- numbers and warnings -------------------------------------------------------

NumberText FormatNumber(double value, int precision) {
    NumberText out{};
    format_cut(out.text, sizeof out.text, "%.*f", precision, value);
    // Only a fraction has zeros to lose: without a point "100" stays 100.
    if (!std::strchr(out.text, '.')) return out;
    size_t n = std::strlen(out.text);
    while (n > 1 && out.text[n - 1] == '0') out.text[--n] = '\0';
    if (n > 0 && out.text[n - 1] == '.') out.text[--n] = '\0';
    return out;
}

void PrintWarning(QvGameContext* ctx, const char* message) {
    if (!ctx) return;
    char saved[sizeof ctx->message_prefix];
    copy_cut(saved, ctx->message_prefix);
    copy_cut(ctx->message_prefix, "*WARNING*");
    QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "%s", message ? message : "");
    copy_cut(ctx->message_prefix, saved);
}

// ---- the cvar step --------------------------------------------------------------

// While a batch is incomplete the rules are checked only with each
// acknowledgement, and only once the server's control message has arrived
// on this connection; a complete batch is checked one rule per call.
void EvaluateCvarChecks(QvGameContext* ctx, uint32_t now) {
    CvarCheckState& s = cvarcheck::state();
    if (s.batch_state >= 0) {
        if (!control_received()) return;
        if (tick_elapsed(now, s.ack_base) < kAckIntervalMs) return;
        SendCheckAcknowledgement(ctx, now);
    }

    if (s.eval_index < 0 || s.eval_index >= cvarcheck::rules().count) s.eval_index = 0;
    char name[sizeof CvarCheck::name] = "";
    bool warned = false;
    if (CvarCheck* rule = cvarcheck::rule_at(s.eval_index); rule && rule->name[0] != '\0') {
        char value[kCvarBufferSize];
        read_value(ctx, rule->name, value);
        const bool due = rule->last_warning == 0 || tick_elapsed(now, rule->last_warning) > kWarningIntervalMs;
        if (!rule_is_met(*rule, value) && due) {
            char shown[kCvarBufferSize];
            display_value(value, shown);
            char message[kWarningSize];
            build_warning(message, *rule, shown);
            copy_cut(name, rule->name);
            rule->last_warning = now;
            PrintWarning(ctx, message);
            warned = true;
        }
    }
    ++s.eval_index;
    if (warned && s.l_query) AnswerValueQuery(ctx, name, kAnswerFormL);
}

// ---- value answers --------------------------------------------------------------

void AnswerValueQuery(QvGameContext* ctx, const char* name, int form) {
    if (!name) name = "";
    if (contains_nocase(name, "pass") || contains_nocase(name, "cdkey")) return;
    char cut[kCvarBufferSize];
    copy_cut(cut, name);
    char value[kCvarBufferSize];
    read_value(ctx, cut, value);
    const char* quote = std::strchr(cut, ' ') ? "\"" : "";
    char answer[kAnswerSize];
    const size_t n = format_cut(answer, sizeof answer, "%c%s%s%s = \"%s\"", form == kAnswerFormM ? 'M' : 'L', quote,
                                cut, quote, value);
    if (form != kAnswerFormM) cvarcheck::state().l_query = 1;
    SendToServer(ctx, static_cast<int32_t>(n + 1), answer);
}

// ---- the report -----------------------------------------------------------------

void ReportCvarChecks(QvGameContext* ctx) {
    CvarCheckState& s = cvarcheck::state();
    s.report_next = 0;
    s.report_violations = 0;
    ContinueCvarReport(ctx);
}

// Prints the next lines of the report under way; the summary follows the
// last rule.  Rules added meanwhile join the end of the report.
void ContinueCvarReport(QvGameContext* ctx) {
    CvarCheckState& s = cvarcheck::state();
    if (s.report_next < 0) return;
    int32_t printed = 0;
    for (; s.report_next < cvarcheck::rules().count && printed < kReportLinesPerStep; ++s.report_next) {
        const CvarCheck* rule = cvarcheck::rule_at(s.report_next);
        if (!rule || rule->name[0] == '\0') continue;
        char value[kCvarBufferSize];
        read_value(ctx, rule->name, value);
        char shown[kCvarBufferSize];
        display_value(value, shown);
        const bool met = rule_is_met(*rule, value);
        if (!met) ++s.report_violations;
        char line[kReportLineSize];
        format_cut(line, sizeof line, "%s = \"%s\" : ", rule->name, shown);
        append_rule_text(line, *rule);
        append_cut(line, met ? "(OK)" : "(VIOLATION)");
        ConsolePrint(ctx, 0, "%s", line);
        ++printed;
    }
    if (s.report_next < cvarcheck::rules().count) return;
    const int32_t violations = s.report_violations;
    s.report_next = -1;
    s.report_violations = 0;
    ConsolePrint(ctx, 0, "%d Current Cvar Violation%s", static_cast<int>(violations), violations == 1 ? "" : "s");
}

bool cvar_report_pending() { return cvarcheck::state().report_next >= 0; }

void CvarList(QvGameContext* ctx) { ReportCvarChecks(ctx); }

}  // namespace qv
