// features/cvarchecks/cvar_checks.h -- the game server's cvar rules on this client.
//
// The server sends rules ("this variable must lie inside 0 to 1", "must not
// contain X") in batches of text lines.  The client keeps them in the FLCV
// list, acknowledges what it has received until a batch is complete, checks
// one rule per periodic pass with a rate-limited warning on the console,
// answers the server's value queries and prints the check report.  Every
// rule is forgotten when the player moves to another server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// ---- the rule record ------------------------------------------------------------

enum CvarOperator : uint8_t {
    kCvarIn = 1,        // number inside low..high
    kCvarOut = 2,       // number outside low..high
    kCvarInclude = 21,  // text contains the pattern
    kCvarExclude = 22,  // text does not contain the pattern
};

// One server rule, a record of the FLCV list.  The list stores records of
// 152 bytes, so the bounds sit on 4-byte boundaries on every compiler.
#pragma pack(push, 4)
struct CvarCheck {
    char name[64];          // the variable, at most 63 characters
    uint8_t op;             // a CvarOperator
    char pattern[64];       // include/exclude: kept exactly as received
    double low;             // in/out: never above high
    double high;
    uint32_t last_warning;  // tick of the last warning; 0 = none yet
};
#pragma pack(pop)
static_assert(sizeof(CvarCheck) == 152, "FLCV records are 152 bytes");
static_assert(offsetof(CvarCheck, op) == 64, "CvarCheck layout");
static_assert(offsetof(CvarCheck, pattern) == 65, "CvarCheck layout");
static_assert(offsetof(CvarCheck, low) == 132, "CvarCheck layout");
static_assert(offsetof(CvarCheck, high) == 140, "CvarCheck layout");
static_assert(offsetof(CvarCheck, last_warning) == 148, "CvarCheck layout");

// ---- state ----------------------------------------------------------------------

inline constexpr int32_t kBatchComplete = -1;

// The most rules held for one server.  A real server sends at most 256 in a
// batch; the bound keeps a hostile one from filling memory and from making
// the report (one line per rule) cost seconds.
inline constexpr int32_t kMaxCvarRules = 4096;
// The report prints at most this many rule lines in one call and goes on in
// the next periodic pass, so that no frame pays for a long list.
inline constexpr int32_t kReportLinesPerStep = 64;

struct CvarCheckState {
    int32_t batch_state;    // >= 0: receiving, lines counted so far; -1: complete
    uint32_t last_counted;  // tick of the last counted line
    uint32_t ack_base;      // the acknowledgement interval runs from this tick
    int32_t eval_index;     // the next rule to check
    int32_t l_query;        // the server has asked for a value in the L form
    int32_t limit_noticed;  // the rule bound was reported in this batch
    int32_t report_next;    // the next rule of a report under way; -1 = none
    int32_t report_violations;  // violations counted so far in that report
};

const CvarCheckState& cvar_check_state();

// ---- rules and batches ----------------------------------------------------------

// Results of AddCheckLine besides the count of a count line.
inline constexpr int32_t kRuleAdded = -2;
inline constexpr int32_t kRuleRefused = -1;

// Parses one line: a count line ("n") gives n, a rule line
// ("n name in|out low high", "n name include|exclude pattern") is added and
// gives kRuleAdded, anything else is refused (kRuleRefused).
int32_t AddCheckLine(QvGameContext* ctx, char* line);

// The server's rule batch: text is the message after its letter.  Line feeds
// inside text are replaced by NUL while it is split.
void HandleCheckBatch(QvGameContext* ctx, char* text);

// Sends one acknowledgement with the batch state and restarts its interval.
void SendCheckAcknowledgement(QvGameContext* ctx, uint32_t now);

// ---- evaluation, answers, report ------------------------------------------------

// The cvar step of the periodic pass: the acknowledgement of an incomplete
// batch when due, and the check of the next rule.
void EvaluateCvarChecks(QvGameContext* ctx, uint32_t now);

// Value answer forms.
inline constexpr int kAnswerFormL = 0;
inline constexpr int kAnswerFormM = 1;

// Sends the variable's value to the server (never for names that look like
// passwords or keys).  The L form also makes every later warning send one.
void AnswerValueQuery(QvGameContext* ctx, const char* name, int form);

// Prints one line per rule with its state, then the violation count.  A
// long list is printed kReportLinesPerStep lines at a time: the first step
// here, the rest by ContinueCvarReport.  A new report replaces one under way.
void ReportCvarChecks(QvGameContext* ctx);
// The next step of a report under way; nothing when none is.  Called by the
// periodic pass.
void ContinueCvarReport(QvGameContext* ctx);
// A report has lines left to print.
bool cvar_report_pending();

// qv_CvarList: the check report on the player's request.
void CvarList(QvGameContext* ctx);

// Prints message under the warning prefix; the caller's prefix is kept.
void PrintWarning(QvGameContext* ctx, const char* message);

// A number with precision decimals, trailing zeros and a bare point removed.
struct NumberText {
    char text[50];
};
NumberText FormatNumber(double value, int precision = 6);

// ---- lifecycle ------------------------------------------------------------------

// A new game server: no rules, a fresh batch, no L-form answers.
void cvarchecks_on_server_change();
// Back to the load-time state (unload, tests).  The list's array belongs to
// the record lists and is released with them.
void cvarchecks_reset();

}  // namespace qv
