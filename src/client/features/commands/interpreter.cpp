// features/commands/interpreter.cpp -- the console command interpreter.
//
// Owns the command table (twenty qv_ commands with their help texts), the
// upper-case keywords, the limiter of lines forwarded to the server and
// console completion.  Every console line and every script line ends in
// ExecuteCommandLine: the line is cut at "//", trimmed and split (without
// terminating the words, so that argument i read as a text is the rest of
// the line from it), then matched against qv_cl_Enable, the other commands,
// the keywords and the settings, in that order; the first match wins.
#include "features/commands/interpreter.h"

#include <cstring>

#include "base/util/state_reset.h"
#include "features/commands/cvar_bind_queries.h"
#include "features/commands/regnames.h"
#include "features/commands/requests.h"
#include "features/commands/scripts.h"
#include "features/commands/settings.h"
#include "base/settings.h"
#include "base/client_state.h"
#include "base/console.h"
#include "base/host_queries.h"
#include "base/util/ticks.h"
#include "base/game_vars.h"
#include "features/cvarchecks/cvar_checks.h"
#include "features/modules/module_db.h"
#include "features/modules/web_update.h"
#include "base/platform/platform.h"
#include "features/screenshots/jobs.h"
#include "base/util/arglist.h"
#include "base/util/hidden_text.h"
#include "base/util/text.h"

namespace qv {

namespace {

// ---- state ----------------------------------------------------------------------

constexpr int32_t kForwardWindowMs = 2000;
constexpr int32_t kForwardPerWindow = 2;

struct Forwarding {
    uint32_t window_start;  // tick
    int32_t count;          // lines forwarded in the current window
};

Forwarding g_forwarding{};
QV_STATE_RESET(features, interpreter_reset, g_forwarding);

// What a command sees of its line.
struct CommandCall {
    QvGameContext* ctx;
    char* line;      // the prepared line
    ArgList& args;   // not terminated: argument 1 read as a text is the tail
    int32_t depth;   // nesting depth of the line
    uint32_t now;    // tick taken when the line was prepared
};

using CommandFn = void (*)(CommandCall&);

struct Command {
    const char* name;
    const char* help;
    CommandFn run;
};

const char* tail(const CommandCall& c) { return args_get(c.args, 1); }

// ---- the commands -------------------------------------------------------------

// The player's switch shows the version line when there was nothing to
// switch on.
void run_enable(CommandCall& c) {
    if (enable_client(c.ctx)) print_version_line(c.ctx);
}

void run_disable(CommandCall& c) { disable_client_next_start(c.ctx); }

void run_load(CommandCall& c) { LoadCommandScript(c.ctx, tail(c), c.depth + 1, true); }

void run_version(CommandCall& c) { print_version_line(c.ctx); }

void run_player_list(CommandCall& c) { SendRequest(c.ctx, "BD ", tail(c)); }

void run_screenshot_options(CommandCall& c) {
    char none[1] = "";
    SetScreenshotOptions(c.ctx, c.args.count > 1 ? c.args.start[1] : none);
}

// A player job: no delay, no request text.  The frame timer is cleared so
// that the next frame runs the job's first stage at once.
void run_get_screenshot(CommandCall& c) {
    char text[] = "0";
    StartScreenshotJob(c.ctx, 1, text);
    reset_frame_timer();
}

// The server's cvar rules with their current state.
void run_cvar_list(CommandCall& c) { CvarList(c.ctx); }

void run_cvar_value(CommandCall& c) { SendCvarValueRequest(c.ctx, tail(c)); }

void run_bind_search(CommandCall& c) { BindSearch(c.ctx, tail(c)); }
void run_cvar_search(CommandCall& c) { CvarSearch(c.ctx, tail(c)); }
void run_cvar_user(CommandCall& c) { CvarUser(c.ctx); }
void run_cvar_changed(CommandCall& c) { CvarChanged(c.ctx); }
void run_write_config(CommandCall& c) { WriteSettingsFiles(c.ctx, tail(c)); }

void add_registered_name(CommandCall& c, const char* kind) {
    args_terminate(c.args, c.args.count - 1);
    AddRegisteredName(c.ctx, args_get(c.args, 1), args_get(c.args, 2), kind, true);
}
void run_regname_full(CommandCall& c) { add_registered_name(c, "Full"); }
void run_regname_partial(CommandCall& c) { add_registered_name(c, "Partial"); }
// The slot number is the decimal number at the start of the tail.
void run_regname_delete(CommandCall& c) { DeleteRegisteredName(c.ctx, static_cast<int32_t>(args_number(tail(c)))); }
void run_regname_list(CommandCall& c) { ListRegisteredNames(c.ctx); }

void run_power(CommandCall& c) { SendRequest(c.ctx, "BJ ", tail(c)); }
void run_kick(CommandCall& c) { SendRequest(c.ctx, "U", tail(c)); }

// Fixed order: names are tried in it and completion lists them in it.
constexpr int kCommandCount = 20;
constexpr Command kCommands[kCommandCount] = {
    {"qv_cl_Enable", "- Enable Quorvane", run_enable},
    {"qv_cl_Disable", "- Disable Quorvane", run_disable},
    {"qv_Load", "[filename] - Load QV config file", run_load},
    {"qv_Ver", "- Display current QV Client version information", run_version},
    {"qv_Plist", "- Dispaly list of currently connected players", run_player_list},
    {"qv_SsOptions", "- Set local QV screenshot options", run_screenshot_options},
    {"qv_GetSs", "- Capture local QV screenshot to a file", run_get_screenshot},
    {"qv_CvarList", "- Display list of server-required Cvar Ranges", run_cvar_list},
    {"qv_CvarVal", "[Cvar name] - Display server-side Cvar value", run_cvar_value},
    {"qv_BindSrch", "[text] - Display key bindings containing text", run_bind_search},
    {"qv_CvarSrch", "[text] - Display Cvars containing text", run_cvar_search},
    {"qv_CvarUser", "- Display local user-created Cvars", run_cvar_user},
    {"qv_CvarChanged", "- Display local Cvars not = default value", run_cvar_changed},
    {"qv_WriteCfg", "[filename (default=qvcl.cfg) - Save settings", run_write_config},
    {"qv_RegNameFull", "[match] [password] - Add Registered Name", run_regname_full},
    {"qv_RegNamePartial", "[match] [password] - Add Registered Partial Name", run_regname_partial},
    {"qv_RegNameDel", "[slot #] - Remove a Registered Name", run_regname_delete},
    {"qv_RegNameList", "- List Registered Names", run_regname_list},
    {"qv_Power", "- Display Player Power Information", run_power},
    {"qv_Kick", "[slot #] - 'Vote' to kick another player", run_kick},
};

// ---- the keywords ---------------------------------------------------------------

// The periodic master query made due: its last time set to now less its
// 30-minute period.
void run_next_master(CommandCall& c) { make_master_query_due(c.now); }

void run_my_guid(CommandCall& c) {
    derive_guid();
    ConsolePrint(c.ctx, 0, "GUID=%s", server_guid_text());
}

void run_home_path(CommandCall& c) { ConsolePrint(c.ctx, 0, "Home Path is %s", client_directory()); }

void run_net_stat(CommandCall& c) { PrintTrafficStatistics(c.ctx, c.now); }

void run_admin_list(CommandCall& c) { SendRequest(c.ctx, "BT", tail(c)); }

void run_host_text(CommandCall& c) {
    args_terminate(c.args, c.args.count - 1);
    char buffer[QV_QUERY_BUFFER_SIZE];
    copy_cut(buffer, args_get(c.args, 1));
    ask(c.ctx, QV_QUERY_HOST_117, buffer);
    ConsolePrint(c.ctx, 0, "%s", buffer);
}

// Keywords that are accepted and do nothing in this client.
void run_accepted(CommandCall&) {}

// The web update check, with its notice for a request it ignores.
void run_web_update(CommandCall& c) { WebUpdateCheck(c.ctx, true); }

void run_remote_command(CommandCall& c) { SendRequest(c.ctx, "BR ", tail(c)); }

void run_rcon(CommandCall& c) { SendRequest(c.ctx, "V", tail(c)); }

void run_host_query(CommandCall& c) {
    char buffer[QV_QUERY_BUFFER_SIZE];
    copy_cut(buffer, tail(c));
    const int32_t result = ask(c.ctx, QV_QUERY_HOST_113, buffer);
    ConsolePrint(c.ctx, 0, "%X %s", static_cast<unsigned>(result), buffer);
}

void run_host_state(CommandCall& c) {
    char buffer[2049] = "";
    const int32_t result = ask(c.ctx, QV_QUERY_HOST_112, buffer);
    ConsolePrint(c.ctx, 0, "%X %s", static_cast<unsigned>(result), buffer);
}

struct Keyword {
    const char* name;
    CommandFn run;
};

constexpr int kKeywordCount = 15;

// The command keywords in the order they are tried; the keyword settings
// follow with the other settings.
const Keyword* keywords() {
    static const Keyword table[kKeywordCount] = {
        {"QV_BIND?", run_bind_search},
        {"QV_CVAR=", run_cvar_value},
        {"QV_CVAR?", run_cvar_search},
        {"QV_NEXTMASTER", run_next_master},
        {"QV_MYGUID", run_my_guid},
        {"QV_HOMEPATH", run_home_path},
        {"QV_NETSTAT", run_net_stat},
        {"QV_ALIST", run_admin_list},
        {"QV_TEX", run_host_text},
        {"QV_SCAN", run_accepted},
        {"QV_WEBUPDATE", run_web_update},
        {remote_command_keyword(), run_remote_command},
        {"QV_RCON", run_rcon},
        {host_query_keyword(), run_host_query},
        {host_state_keyword(), run_host_state},
    };
    QV_STATE_KEPT("constant data built on first use", table);
    return table;
}

// ---- the line -------------------------------------------------------------------

// Cuts the comment off and trims blanks; returns the first kept character.
char* prepare_line(char* line) {
    if (char* comment = std::strstr(line, "//")) *comment = '\0';
    return strip_blanks(line);
}

bool names(const CommandCall& c, const char* name) { return args_matches(c.args, 0, name, false, 0); }

void run_line(CommandCall& c, int32_t saved_system) {
    if (names(c, kCommands[0].name)) {
        kCommands[0].run(c);
        return;
    }
    if (!client_enabled()) {
        ConsolePrint(c.ctx, 0, "Quorvane Client is currently Disabled");
        return;
    }
    for (int i = 1; i < kCommandCount; ++i) {
        if (names(c, kCommands[i].name)) {
            kCommands[i].run(c);
            return;
        }
    }
    const Keyword* table = keywords();
    for (int i = 0; i < kKeywordCount; ++i) {
        if (names(c, table[i].name)) {
            table[i].run(c);
            return;
        }
    }
    if (HandleSettingLine(c.ctx, c.line, saved_system)) return;
    ConsolePrint(c.ctx, 0, "Unknown Command/Setting: %s", c.line);
}

}  // namespace

const char* remote_command_keyword() { return QV_HIDDEN("QV_BRCON"); }
const char* host_query_keyword() { return QV_HIDDEN("QV_HQUERY"); }
const char* host_state_keyword() { return QV_HIDDEN("QV_HSTATE"); }

bool admit_forwarded_line(uint32_t now) {
    if (tick_elapsed(now, g_forwarding.window_start) >= kForwardWindowMs) {
        g_forwarding.window_start = now;
        g_forwarding.count = 0;
    } else if (g_forwarding.count >= kForwardPerWindow) {
        return false;
    }
    ++g_forwarding.count;
    return true;
}

int ExecuteCommandLine(QvGameContext* ctx, int32_t /*length*/, char* line, int32_t depth) {
    if (!ctx || !line || line[0] == '\0') return 1;

    // Lines for the server's own commands are not interpreted.
    if (client_enabled() && starts_with_nocase(line, "qv_ypg_")) {
        if (admit_forwarded_line(plat::ticks())) ForwardLine(ctx, line);
        return 1;
    }

    char* prepared = prepare_line(line);
    ArgList args;
    args_parse(args, prepared, false);
    CommandCall call{ctx, prepared, args, depth, plat::ticks()};
    const int32_t saved_system = settings().system;
    run_line(call, saved_system);
    args_release(args);
    return 1;
}

void SetScreenshotOptions(QvGameContext* ctx, char* text) {
    ScreenshotOptions o = settings().ss_options;
    int32_t* const fields[] = {&o.width, &o.height, &o.x, &o.y, &o.sample_step};
    ArgList values;
    args_parse(values, text, true);
    for (int i = 0; i < 5 && i < values.count; ++i) *fields[i] = static_cast<int32_t>(args_number(args_get(values, i)));
    args_release(values);

    // Read as signed values, so that a huge number cannot pass as a size.
    const bool valid = o.width >= 10 && o.height >= 10 && o.x >= 0 && o.x <= 100 && o.y >= 0 && o.y <= 100 &&
                       o.sample_step >= 1 && o.sample_step <= 4;
    if (!valid) {
        ConsolePrint(ctx, 0, "Screenshot Options not changed - invalid value(s) specified");
        return;
    }
    settings_mut().ss_options = o;
    ConsolePrint(ctx, 0, "Screenshots: W=%d, H=%d, X=%d%%, Y=%d%%, Srate=%d", static_cast<int>(o.width),
                 static_cast<int>(o.height), static_cast<int>(o.x), static_cast<int>(o.y),
                 static_cast<int>(o.sample_step));
}

namespace {

// A name that completion offers, with the help text it lists beside it.
struct Candidate {
    const char* name;
    const char* help;
};

constexpr int kMaxCandidates = kCommandCount + kSettingCount;

// The commands in table order, then the player settings in registry order;
// keyword settings (no help text) take no part.  Returns the count.
int completion_candidates(Candidate (&out)[kMaxCandidates]) {
    int n = 0;
    for (const Command& c : kCommands) out[n++] = {c.name, c.help};
    const SettingEntry* registry = setting_registry();
    for (int i = 0; i < kSettingCount; ++i)
        if (registry[i].help) out[n++] = {registry[i].name, registry[i].help};
    return n;
}

}  // namespace

int CompleteCommand(QvGameContext* ctx, char* buffer) {
    if (!buffer) return 0;
    const size_t typed = std::strlen(buffer);

    Candidate candidates[kMaxCandidates];
    const int count = completion_candidates(candidates);

    int matches = 0;
    int only = -1;
    for (int i = 0; i < count; ++i) {
        if (equals_nocase_n(buffer, candidates[i].name, typed)) {
            ++matches;
            only = i;
        }
    }
    if (matches == 0) return 0;
    if (matches == 1) {
        // The host's buffer holds the completed name: the player's part keeps
        // its case, the rest is written as the table writes it.
        const char* name = candidates[only].name;
        const size_t n = std::strlen(name);
        std::memcpy(buffer + typed, name + typed, n - typed);
        buffer[n] = ' ';
        buffer[n + 1] = '\0';
        return 0;
    }
    ConsolePrint(ctx, 0, "%s", buffer);
    for (int i = 0; i < count; ++i) {
        const Candidate& c = candidates[i];
        if (equals_nocase_n(buffer, c.name, typed)) ConsolePrint(ctx, 0, "%s %s", c.name, c.help);
    }
    return 0;
}

void interpreter_reset() { g_forwarding = Forwarding{}; }

}  // namespace qv
