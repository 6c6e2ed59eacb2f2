// commands/settings.h -- the player's settings: values, ranges, the setting
// table and the three handlers that show and change them.
//
// All settings live in one process-wide record built to its load-time values
// by static construction.  The message prefix is the exception: it lives in
// QvGameContext.message_prefix because the host reads it.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

struct ScreenshotOptions {
    int32_t width, height;  // at least 10
    int32_t x, y;           // 0..100, percent of the screen
    int32_t sample_step;    // 1..4
};

struct Settings {
    int32_t security;       // qv_Security, 0/1
    int32_t sleep_ms;       // qv_Sleep, 20..500
    int32_t log_to_file;    // qv_LogToFile, 0/1
    int32_t ss_log;         // qv_SsLog, 0/1
    int32_t ss_save;        // qv_SsSave, 0/1
    char regname_file[256]; // qv_RegNameFn
    char regname_key[32];   // qv_RegNamePw (shown masked)
    char log_user[32];      // qv_LogUser
    char log_password[32];  // qv_LogPw (shown masked)
    char log_address[128];  // qv_LogAddr
    int32_t log_port;       // qv_LogPort, 1..65535 once set, 0 at load
    int32_t scan_options;   // run-time keyword 4, 0..65535
    int32_t system;         // QV_SYSTEM, 0/1
    int32_t lan;            // QV_LAN, 0/1
    char autoexec[32];      // QV_AUTOEXEC
    int32_t ignore_exceptions;  // QV_IGNORE, 0/1
    ScreenshotOptions ss_options;  // qv_SsOptions
};

inline constexpr Settings kLoadTimeSettings = {
    /*security*/ 1, /*sleep_ms*/ 60, /*log_to_file*/ 0, /*ss_log*/ 1, /*ss_save*/ 0,
    /*regname_file*/ "regname.dat", /*regname_key*/ "", /*log_user*/ "", /*log_password*/ "",
    /*log_address*/ "", /*log_port*/ 0, /*scan_options*/ 0, /*system*/ 1, /*lan*/ 0,
    /*autoexec*/ "", /*ignore_exceptions*/ 0, /*ss_options*/ {640, 480, 50, 50, 1},
};

// Read access for every subsystem; only the setting handlers write.
const Settings& settings();
Settings& settings_mut();
void settings_reset();  // back to the load-time values (tests, unload)

// ---- the setting table ---------------------------------------------------------

// The twelve player settings in their fixed order; console completion lists
// them after the commands.  The keyword settings are not in it.
struct SettingInfo {
    const char* name;
    const char* help;
};
inline constexpr int kSettingTableSize = 12;
const SettingInfo* setting_table();

// ---- the handlers ----------------------------------------------------------------
//
// Each handler is given the setting's name as the table writes it, the
// prepared command line and the value's storage.  The line names the setting
// when it begins with the name (any case) followed by a space or its end; the
// space is then overwritten with a terminator and the rest is the value text.
// A handler returns 1 when the line named its setting, else 0 and leaves the
// line alone.

// Signed decimal limited to min..max (exchanged when min > max); an empty
// value only shows "%s = %d (%d to %d)".
int SetIntegerSetting(QvGameContext* ctx, const char* name, char* line, int32_t* value, int32_t min, int32_t max);
// 0 or 1 through the argument number reader; shows "%s = %d (0=No, 1=Yes)".
int SetYesNoSetting(QvGameContext* ctx, const char* name, char* line, int32_t* value);
// Text of at most max_length characters (value holds max_length + 1 bytes);
// one pair of enclosing double quotes is removed.  Shows "%s = %s", with one
// asterisk per character when masked.
int SetTextSetting(QvGameContext* ctx, const char* name, char* line, char* value, int32_t max_length,
                   bool masked = false);

// Tries every setting, keyword settings included, in the interpreter's order.
// saved_system is QV_SYSTEM as it stood when the interpreter began the line;
// a change of it is refused while connected to a server.  Returns 1 when the
// line named a setting.
int HandleSettingLine(QvGameContext* ctx, char* line, int32_t saved_system);

// The upper-case keyword of the detection scans' option bits (built at run
// time).
const char* scan_options_keyword();

}  // namespace qv
