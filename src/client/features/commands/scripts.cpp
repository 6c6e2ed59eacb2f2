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
#include "base/console.h"
#include "base/settings.h"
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

// The screenshot options are a command, not a setting; its help text is that
// of the command table.
constexpr const char* kSsOptionsName = "qv_SsOptions";
constexpr const char* kSsOptionsHelp = "- Set local QV screenshot options";

// A line whose first character after blanks is one of these is a comment.
bool is_comment_marker(char c) { return c == ';' || c == '/' || c == '\\'; }


// Starts the replacement of name in the client directory; the old file
// stays until the new one is complete (file_commit_replace).
bool create_in_client_dir(File& f, const char* name) { return file_begin_replace(f, client_path(name)); }

// One saved setting as a script line: its name, its value (a text in double
// quotes, which the text handler removes again) and its help text after
// "//", where the interpreter cuts the line on reload.
void write_setting_line(File& f, QvGameContext* ctx, const SettingEntry& e) {
    if (e.kind == SettingKind::Text) {
        char value[256];
        const size_t size = static_cast<size_t>(e.max) + 1;
        copy_cut(value, size < sizeof value ? size : sizeof value, setting_text(ctx, e));
        file_print(f, "%s \"%s\" //%s\r\n", e.name, value, e.help);
    } else {
        file_print(f, "%s %d //%s\r\n", e.name, static_cast<int>(*e.number), e.help);
    }
}

// The lines of every setting that file saves, in registry order.
void write_settings_of(File& f, QvGameContext* ctx, SettingFile file) {
    const SettingEntry* registry = setting_registry();
    for (int i = 0; i < kSettingCount; ++i)
        if (registry[i].file == file) write_setting_line(f, ctx, registry[i]);
}

// The remote-logging account, the companion of the default settings file.
void write_logging_file(QvGameContext* ctx) {
    File f;
    if (!create_in_client_dir(f, kLoggingScript)) return;
    write_settings_of(f, ctx, SettingFile::Logging);
    file_commit_replace(f);  // a failure keeps the old file and, like a failed create, says nothing
}

// qvsys.cfg holds bare lines: the name in lower case and the value, no
// help text.
void write_system_lines(File& f) {
    const SettingEntry* registry = setting_registry();
    for (int i = 0; i < kSettingCount; ++i) {
        const SettingEntry& e = registry[i];
        if (e.file != SettingFile::System) continue;
        char name[64];
        copy_cut(name, e.name);
        for (char* p = name; *p; ++p) *p = lower_ascii(*p);
        file_print(f, "%s %d\r\n", name, static_cast<int>(*e.number));
    }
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
        write_logging_file(ctx);
        name = kDefaultScript;
    }

    File f;
    if (!create_in_client_dir(f, name)) return;
    file_print(f, ";Auto Generated by Quorvane Client\r\n");
    write_settings_of(f, ctx, SettingFile::Main);
    const ScreenshotOptions& o = settings().ss_options;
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
    write_system_lines(f);
    file_commit_replace(f);
}

}  // namespace qv
