// base/settings.h -- the player's settings record.
//
// All settings live in one process-wide record built to its load-time values
// by static construction.  The message prefix is the exception: it lives in
// QvGameContext.message_prefix because the host reads it.
#pragma once

#include <cstdint>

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

}  // namespace qv
