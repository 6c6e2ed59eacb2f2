// base/console.h -- the one printer of the client and its log file.
#pragma once

#include "quorvane/host.h"

namespace qv {

inline constexpr int kConsoleLineSize = 4150;  // a line is cut to 4149 characters

// Formats one message, shows it through the host's print callback and, with
// qv_LogToFile on, appends it to qvcl.log.  kind (0 or 1) does not change the
// output.  Returns 1.
int ConsolePrint(QvGameContext* ctx, int kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The printer's working lines: the formatted console line and the formatted
// log message.  They live here rather than on the host's stack, whose size
// the client does not know.
struct ConsoleState {
    char line[kConsoleLineSize];
    char log_message[kConsoleLineSize];
};

// Appends one line "[MM.DD.YYYY hh:mm:ss] message\r\n" (local time) to the
// file at path; a file that cannot be opened is skipped silently.
void AppendLog(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));

const ConsoleState& console_state();
void console_reset();  // both lines empty (tests, unload)

}  // namespace qv
