// base/console.cpp -- console output and the client log.
//
// Every line the client shows goes through ConsolePrint.  The log file is
// opened and closed for every line, so it is complete on disk after each
// message and another program may move it between messages.
#include "base/console.h"

#include <cstdarg>

#include "base/settings.h"
#include "base/game_vars.h"
#include "base/platform/platform.h"
#include "base/platform/file.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"

namespace qv {

namespace {
ConsoleState g_console{};
QV_STATE_RESET(base, console_reset, g_console);
}  // namespace

const ConsoleState& console_state() { return g_console; }
void console_reset() { g_console = ConsoleState{}; }

int ConsolePrint(QvGameContext* ctx, int /*kind*/, const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_cut_v(g_console.line, sizeof g_console.line, format, args);
    va_end(args);
    if (ctx && ctx->print) ctx->print(g_console.line, 1);
    if (settings().log_to_file) AppendLog(client_path("qvcl.log"), "%s", g_console.line);
    return 1;
}

void AppendLog(const char* path, const char* format, ...) {
    File log;
    file_setup(log, "abc", "%s", path);
    if (!file_ready(log)) return;
    va_list args;
    va_start(args, format);
    size_t length = format_cut_v(g_console.log_message, sizeof g_console.log_message, format, args);
    va_end(args);
    plat::LocalTime t = plat::local_time();
    char stamp[32];
    size_t stamp_length = format_cut(stamp, sizeof stamp, "[%02u.%02u.%04u %02u:%02u:%02u] ", t.month, t.day,
                                     t.year, t.hour, t.minute, t.second);
    file_write(log, stamp, stamp_length);
    file_write(log, g_console.log_message, length);
    file_write(log, "\r\n", 2);
    plat::file_flush(log.handle);
    file_close(log);
}

}  // namespace qv
