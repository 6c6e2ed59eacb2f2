// server/cvar_rules.h -- the server's cvar rules: the rules file an admin
// writes, the 'K' messages that carry a batch of rules to a client, the
// answers to the client's acknowledgements, and the check of a value the
// client reports against the rules.
//
// Rules file: one rule line per line, in the syntax the client reads:
//
//   n name in|out low high          the number must lie inside/outside low..high
//   n name include|exclude pattern  the text must/must not contain the pattern
//
// n is a decimal number that the client reads and does not use further; the
// operator word may be written in any letter case; double quotes group an
// argument that holds blanks.  Blank lines and lines whose first non-blank
// character is '#' are skipped.  The server refuses lines that the client
// would refuse, cut or read otherwise than written (a count line, an
// unknown operator, a name or pattern over 63 characters, a bound that is
// not a decimal number, extra arguments), so that what the admin wrote is
// what the client checks.  A refused line is reported with its line number.
//
// Batches.  A batch goes out as
//   1. a count line alone, with a count no rule list can reach: it opens a
//      new batch on a client whose last batch is complete and restarts the
//      line count of one that is still receiving, while adding nothing;
//   2. the rule lines, whole, separated by line feeds and split over as
//      many 'K' messages as they need; no message ends in a line feed,
//      which would end the batch early;
//   3. the batch's count line, after the last rule line of the last message:
//      the number of rules the client holds once the batch is in (the
//      client keeps the rules of earlier batches from this server, so a
//      second batch counts them too).
// While a batch is incomplete the client acknowledges it with the number
// of lines it has counted; the server answers with the rule lines from
// there on and the count line.  A client whose batch ended short of its
// count starts counting from 0 again, so it is sent the whole batch (rules
// it already has are then held twice; checking a rule twice is harmless).
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/packets.h"

namespace qvsrv {

inline constexpr int32_t kMaxRules = 256;
inline constexpr int32_t kMaxRuleLine = 255;   // characters of one rule line
inline constexpr int32_t kMaxRuleField = 63;   // characters of a name or pattern
inline constexpr int32_t kOpenBatchCount = 2147483647;  // the count line that opens a batch
// An acknowledgement this soon after batch lines went out may have crossed
// them on the way; it is not answered (the client repeats it if need be).
inline constexpr uint32_t kAnswerQuietMs = 400;

enum class RuleOperator : uint8_t { none = 0, in = 1, out = 2, include = 21, exclude = 22 };

// One rule as the client will hold it, with the line that carries it.
struct CvarRule {
    char line[kMaxRuleLine + 1];   // sent as it stands: the file's line without surrounding blanks
    char name[kMaxRuleField + 1];
    RuleOperator op;
    char pattern[kMaxRuleField + 1];  // include, exclude
    double low;                       // in, out: never above high
    double high;
    int32_t file_line;                // 1-based, 0 when not from a file
};

struct CvarRules {
    int32_t count;
    CvarRule rules[kMaxRules];
};

// ---- reading rules -------------------------------------------------------------

// Parses one rule line; 1 with *out filled, 0 with the reason in why.
int parse_rule_line(const char* line, CvarRule* out, char* why, size_t why_cap);

// A remark on a rule the client will take but that cannot do what it seems
// to (a pattern with lower-case letters: the client compares it with the
// value in upper case); 1 when there is one.
int rule_remark(const CvarRule& rule, char* out, size_t cap);

inline constexpr int32_t kMaxRuleProblems = 16;

struct RuleProblem {
    int32_t line;   // 1-based; 0 for the file as a whole
    int32_t error;  // 1 refused, 0 a remark
    char why[192];
};

// What reading a rules file found; problems beyond kMaxRuleProblems are
// counted but not kept.
struct RuleFileReport {
    int32_t errors;
    int32_t remarks;
    int32_t kept;  // entries used in problems
    RuleProblem problems[kMaxRuleProblems];
};

// Reads the rules from the text of a rules file (n bytes; LF or CR LF line
// ends).  Good lines are kept in order, refused ones reported; returns the
// number of refused lines (a file with more than kMaxRules rules counts the
// excess as refused).
int32_t read_rules_text(const char* text, size_t n, CvarRules& out, RuleFileReport& report);

// The same for a file; a file that cannot be read counts as one error.
int32_t load_rules_file(const char* path, CvarRules& out, RuleFileReport& report);

// ---- values against rules ------------------------------------------------------

// Whether a value text, as the client's answers carry it, meets the rule;
// decided exactly as the client decides it.
bool rule_is_met(const CvarRule& rule, const char* value);

// The first rule at index from or later for the variable name (compared
// without regard to case) that value breaks, or -1.
int32_t find_broken_rule(const CvarRules& rules, int32_t from, const char* name, const char* value);

// ---- batches -------------------------------------------------------------------

// Rule batches sent to one client over one connection.
struct RuleBatch {
    int32_t started;      // a batch has gone out
    int32_t held_before;  // rules the client held before the batch in progress
    int32_t total;        // the count line of the batch in progress
    uint32_t sent_at;     // caller's milliseconds when batch lines last went out
    int32_t answers;      // acknowledgements answered
};

// What is to go out: an opening count line first (when open is set), the
// rule lines from index next on, then the count line total.
struct RuleSend {
    int32_t next;
    int32_t total;
    int32_t open;
    int32_t done;
};

// A new batch of all rules; the rules of an earlier batch count as held.
RuleSend rule_batch_begin(RuleBatch& b, const CvarRules& rules, uint32_t now_ms);

// The answer to an acknowledgement of counted lines: 1 with *out holding
// what is missing, 0 when nothing is to go out (no batch yet, a count below
// 0, or an acknowledgement within kAnswerQuietMs of the last lines sent).
int rule_batch_answer(RuleBatch& b, const CvarRules& rules, int32_t counted, uint32_t now_ms, RuleSend* out);

// The next 'K' message of send into m; 0 when everything has gone.
int next_rule_message(const CvarRules& rules, RuleSend& send, Message& m);

}  // namespace qvsrv
