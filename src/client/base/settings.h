// base/settings.h -- the player's settings: the record that holds their values
// and the registry that describes each of them.
//
// All settings live in one process-wide record built to its load-time values
// by static construction.  The message prefix is the exception: it lives in
// QvGameContext.message_prefix because the host reads it.
//
// The registry is the one description of every setting: its name, help text,
// kind, range or length, where its value lives, whether it is shown masked,
// which file saves it and what follows once a line has named it.  The
// interpreter tries the settings in registry order, completion lists the
// player settings (those with a help text) in it, and the configuration
// files are written from it.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// ---- the record -------------------------------------------------------------------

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
    int32_t scan_options;   // run-time keyword of the scans' option bits, 0..65535
    int32_t system;         // QV_SYSTEM, 0/1
    int32_t lan;            // QV_LAN, 0/1
    char autoexec[32];      // QV_AUTOEXEC
    int32_t ignore_exceptions;  // QV_IGNORE, 0/1
    ScreenshotOptions ss_options;  // qv_SsOptions
    char web_server[128];   // QV_WEBSERVER: the update web server, "host" or "host:port"
};

inline constexpr Settings kLoadTimeSettings = {
    /*security*/ 1, /*sleep_ms*/ 60, /*log_to_file*/ 0, /*ss_log*/ 1, /*ss_save*/ 0,
    /*regname_file*/ "regname.dat", /*regname_key*/ "", /*log_user*/ "", /*log_password*/ "",
    /*log_address*/ "", /*log_port*/ 0, /*scan_options*/ 0, /*system*/ 1, /*lan*/ 0,
    /*autoexec*/ "", /*ignore_exceptions*/ 0, /*ss_options*/ {640, 480, 50, 50, 1},
    /*web_server*/ "www.quorvane.net",
};

// Read access for every subsystem; only the setting handlers write.
const Settings& settings();
Settings& settings_mut();
void settings_reset();  // back to the load-time values (tests, unload)

// ---- the registry -----------------------------------------------------------------

enum class SettingKind : uint8_t {
    Integer,  // signed 32-bit value limited to min..max
    YesNo,    // 0 or 1
    Text,     // at most max characters
};

// The configuration file that saves a setting.
enum class SettingFile : uint8_t {
    None,     // saved nowhere; a script line sets it if the player wants
    Main,     // qvcl.cfg, or the file named to qv_WriteCfg
    Logging,  // qvcllog.cfg, the remote-logging account
    System,   // qvsys.cfg, rewritten whenever a line names the setting
};

// What the commands feature does after a line has named the setting (also
// when the line only shows it).
enum class SettingEffect : uint8_t {
    None,
    SystemGuard,  // refused while connected to a server; then saved to qvsys.cfg
    ReloadNames,  // the registered names are loaded again from the named file
    SaveNames,    // the registered names are saved under the current key
    ResolveLogAddress,  // the remote-logging address starts resolving in the background
};

struct SettingEntry {
    const char* name;  // as completion and the handlers' lines write it
    const char* help;  // nullptr: a keyword setting, which completion does not list
    SettingKind kind;
    int32_t min, max;  // Integer and YesNo: the range; Text: max is the longest value
    int32_t* number;   // Integer and YesNo storage
    char* text;        // Text storage (max + 1 bytes); nullptr: the context's message prefix
    bool masked;       // shown as one asterisk per character
    SettingFile file;
    SettingEffect effect;
};

inline constexpr int kSettingCount = 18;  // twelve player settings, six keyword settings

// Every setting in the order the interpreter tries them: the first eight
// player settings, the keyword settings, then the remote-logging account.
// The player settings alone, in the same order, are the order completion
// lists them and the files write them.
const SettingEntry* setting_registry();

// Where a text setting's value lives (the message prefix in ctx).
char* setting_text(QvGameContext* ctx, const SettingEntry& entry);

// The upper-case keyword of the detection scans' option bits (built at run
// time).
const char* scan_options_keyword();

}  // namespace qv
