// features/commands/scripts.cpp -- command scripts and the configuration files.
//
// Owns the script loader (qv_Load and the start-up load of qvcl.cfg and
// qvsys.cfg) and the writers of the three configuration scripts: qvcl.cfg
// (or a file the player names), qvcllog.cfg and qvsys.cfg.  A script is a
// file of console lines in the client directory; every line that is not a
// comment goes through the command interpreter, so scripts may load scripts.
#include "features/commands/scripts.h"

#include <cstring>

#include "features/commands/interpreter.h"
#include "features/commands/settings.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "base/platform/file.h"
#include "base/util/text.h"

namespace qv {

namespace {

// Loads nested deeper than this are refused, so a script that loads itself
// ends after a few levels instead of looping.
constexpr int32_t kMaxScriptDepth = 4;

// One read of a script line: longer lines arrive in pieces of 2047
// characters, each run as a line of its own.
constexpr size_t kScriptLineSize = 2048;

constexpr const char* kDefaultScript = "qvcl.cfg";
constexpr const char* kLoggingScript = "qvcllog.cfg";
constexpr const char* kSystemScript = "qvsys.cfg";

// Positions in the setting table of the settings that the written files
// carry.  Each value is followed by its help text after "//", where the
// interpreter cuts it off again on reload.
enum SavedSetting : int {
    kMsgPrefix = 0,
    kSleep = 2,
    kLogToFile = 3,
    kSsLog = 4,
    kSsSave = 5,
    kLogUser = 8,
    kLogPw = 9,
    kLogAddr = 10,
    kLogPort = 11,
};
static_assert(kLogPort < kSettingTableSize, "saved settings lie inside the setting table");

const char* name_of(SavedSetting which) { return setting_table()[which].name; }
const char* help_of(SavedSetting which) { return setting_table()[which].help; }

// The screenshot options are a command, not a setting; its help text is that
// of the command table.
constexpr const char* kSsOptionsName = "qv_SsOptions";
constexpr const char* kSsOptionsHelp = "- Set local QV screenshot options";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A line whose first character after blanks is one of these is a comment.
bool is_comment_marker(char c) { return c == ';' || c == '/' || c == '\\'; }

// Strips leading and trailing spaces and tabs; returns the first kept
// character inside text.
char* strip_blanks(char* text) {
    while (is_blank(*text)) ++text;
    size_t n = std::strlen(text);
    while (n > 0 && is_blank(text[n - 1])) text[--n] = '\0';
    return text;
}

// Starts the replacement of name in the client directory; the old file
// stays until the new one is complete (file_commit_replace).
bool create_in_client_dir(File& f, const char* name) { return file_begin_replace(f, client_path(name)); }

// The remote-logging account, the companion of the default settings file.
void write_logging_file() {
    File f;
    if (!create_in_client_dir(f, kLoggingScript)) return;
    const Settings& s = settings();
    file_print(f, "%s \"%s\" //%s\r\n", name_of(kLogUser), s.log_user, help_of(kLogUser));
    file_print(f, "%s \"%s\" //%s\r\n", name_of(kLogPw), s.log_password, help_of(kLogPw));
    file_print(f, "%s \"%s\" //%s\r\n", name_of(kLogAddr), s.log_address, help_of(kLogAddr));
    file_print(f, "%s %u //%s\r\n", name_of(kLogPort), static_cast<unsigned>(s.log_port), help_of(kLogPort));
    file_commit_replace(f);  // a failure keeps the old file and, like a failed create, says nothing
}

}  // namespace

// ---- loading ------------------------------------------------------------------

int LoadCommandScript(QvGameContext* ctx, const char* name, int32_t depth, bool report_missing) {
    if (depth > kMaxScriptDepth) {
        ConsolePrint(ctx, 0, "Error: Too Many Nested Loads");
        return 0;
    }
    if (!name || name[0] == '\0') {
        ConsolePrint(ctx, 0, "No File Specified; Loading qvcl.cfg as Default Config");
        name = kDefaultScript;
    }
    File f;
    file_setup(f, "rb", "%s", client_path(name));
    if (!file_ready(f)) {
        if (report_missing) ConsolePrint(ctx, 0, "File Not Found: %s", name);
        return 0;
    }
    char line[kScriptLineSize];
    while (file_gets(f, line, sizeof line)) {
        char* text = line;
        while (is_blank(*text)) ++text;
        if (is_comment_marker(*text)) continue;
        size_t n = std::strlen(text);
        while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = '\0';
        ExecuteCommandLine(ctx, static_cast<int32_t>(n), text, depth + 1);
    }
    file_close(f);
    return 1;
}

// ---- writing ------------------------------------------------------------------

void WriteSettingsFiles(QvGameContext* ctx, const char* tail) {
    // The name is stripped in a copy, so the caller's line stays as it was.
    char given[kScriptLineSize];
    copy_cut(given, tail);
    const char* name = strip_blanks(given);

    const bool default_file = name[0] == '\0';
    if (default_file) {
        write_logging_file();
        name = kDefaultScript;
    }

    File f;
    if (!create_in_client_dir(f, name)) return;
    const Settings& s = settings();
    char prefix[sizeof ctx->message_prefix];
    copy_cut(prefix, ctx->message_prefix);
    file_print(f, ";Auto Generated by Quorvane Client\r\n");
    file_print(f, "%s \"%s\" //%s\r\n", name_of(kMsgPrefix), prefix, help_of(kMsgPrefix));
    file_print(f, "%s %d //%s\r\n", name_of(kSleep), static_cast<int>(s.sleep_ms), help_of(kSleep));
    file_print(f, "%s %d //%s\r\n", name_of(kLogToFile), static_cast<int>(s.log_to_file), help_of(kLogToFile));
    file_print(f, "%s %d //%s\r\n", name_of(kSsLog), static_cast<int>(s.ss_log), help_of(kSsLog));
    file_print(f, "%s %d //%s\r\n", name_of(kSsSave), static_cast<int>(s.ss_save), help_of(kSsSave));
    const ScreenshotOptions& o = s.ss_options;
    file_print(f, "%s %d %d %d %d %d //%s\r\n", kSsOptionsName, static_cast<int>(o.width),
               static_cast<int>(o.height), static_cast<int>(o.x), static_cast<int>(o.y),
               static_cast<int>(o.sample_step), kSsOptionsHelp);
    if (default_file)
        file_print(f, "qv_load qvcllog.cfg //load remote logging settings (if qvcllog.cfg exists)\r\n");
    // A file that could not be written completely is treated like one that
    // could not be created: the old one stays and nothing claims success.
    if (!file_commit_replace(f)) return;
    ConsolePrint(ctx, 0, "Config File written to %s", f.path);
}

void WriteSystemFile(QvGameContext* /*ctx*/) {
    File f;
    if (!create_in_client_dir(f, kSystemScript)) return;
    file_print(f, "qv_system %d\r\n", static_cast<int>(settings().system));
    file_commit_replace(f);
}

}  // namespace qv
