// features/commands/settings.cpp -- the settings record, the setting table and the
// handlers that show and change settings from console and script lines.
//
// Owns every setting value except the message prefix, which lives in the
// host's QvGameContext.  A line names a setting when it begins with the
// setting's name followed by a space or its end; the three handlers (integer,
// yes/no, text) parse the rest and print the value.  QV_SYSTEM is guarded
// while the player is connected and is saved to qvsys.cfg whenever named.
#include "features/commands/settings.h"

#include <cstring>

#include "features/commands/regnames.h"
#include "features/commands/scripts.h"
#include "features/modules/resolver.h"
#include "base/console.h"
#include "base/client_state.h"
#include "base/util/ticks.h"
#include "base/game_vars.h"
#include "base/util/arglist.h"
#include "base/util/hidden_text.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr SettingInfo kSettingTable[kSettingTableSize] = {
    {"qv_MsgPrefix", "[QV Message Prefix (default=Quorvane Client)]"},
    {"qv_Security", "[0=No, 1=Yes (default=1)]"},
    {"qv_Sleep", "[# of Milliseconds (default=250)]"},
    {"qv_LogToFile", "[0=No, 1=Yes (default=0)]"},
    {"qv_SsLog", "[0=No, 1=Yes (default=1)]"},
    {"qv_SsSave", "[0=No, 1=Yes (default=0)]"},
    {"qv_RegNameFn", "[Filename for Registered Names]"},
    {"qv_RegNamePw", "[Encryption Key for RegName Files]"},
    {"qv_LogUser", "[remote_log_username]"},
    {"qv_LogPw", "[remote_log_password]"},
    {"qv_LogAddr", "[remote_log_address]"},
    {"qv_LogPort", "[remote_log_port]"},
};

enum class Kind : uint8_t { Integer, YesNo, Text };

// What happens after a line has named the setting.
enum class Effect : uint8_t {
    None,
    SystemGuard,        // QV_SYSTEM: refused while connected, saved to qvsys.cfg
    ReloadNames,        // qv_RegNameFn: reload the registered names from the named file
    SaveNames,          // qv_RegNamePw: save the registered names under the current key
    ResolveLogAddress,  // qv_LogAddr: resolve the address in the background
};

struct SettingDef {
    const char* name;
    Kind kind;
    int32_t min, max;  // Integer: the range; Text: max is the longest value
    int32_t* number;   // Integer and YesNo storage
    char* text;        // Text storage; nullptr: the message prefix in the context
    bool masked;       // shown as asterisks
    Effect effect;
};

constexpr int kTrialCount = 18;

// Every setting in the order the interpreter tries them: the first eight
// table settings, the keyword settings (QV_WEBSERVER, the update web
// server, last among them), then the remote-logging account.
const SettingDef* trial_order() {
    Settings& s = settings_mut();
    static const SettingDef table[kTrialCount] = {
        {kSettingTable[0].name, Kind::Text, 0, 31, nullptr, nullptr, false, Effect::None},
        {kSettingTable[1].name, Kind::YesNo, 0, 1, &s.security, nullptr, false, Effect::None},
        {kSettingTable[2].name, Kind::Integer, 20, 500, &s.sleep_ms, nullptr, false, Effect::None},
        {kSettingTable[3].name, Kind::YesNo, 0, 1, &s.log_to_file, nullptr, false, Effect::None},
        {kSettingTable[4].name, Kind::YesNo, 0, 1, &s.ss_log, nullptr, false, Effect::None},
        {kSettingTable[5].name, Kind::YesNo, 0, 1, &s.ss_save, nullptr, false, Effect::None},
        {kSettingTable[6].name, Kind::Text, 0, 255, nullptr, s.regname_file, false, Effect::ReloadNames},
        {kSettingTable[7].name, Kind::Text, 0, 31, nullptr, s.regname_key, true, Effect::SaveNames},
        {scan_options_keyword(), Kind::Integer, 0, 65535, &s.scan_options, nullptr, false, Effect::None},
        {"QV_SYSTEM", Kind::Integer, 0, 1, &s.system, nullptr, false, Effect::SystemGuard},
        {"QV_LAN", Kind::Integer, 0, 1, &s.lan, nullptr, false, Effect::None},
        {"QV_AUTOEXEC", Kind::Text, 0, 31, nullptr, s.autoexec, false, Effect::None},
        {"QV_IGNORE", Kind::Integer, 0, 1, &s.ignore_exceptions, nullptr, false, Effect::None},
        {"QV_WEBSERVER", Kind::Text, 0, 127, nullptr, s.web_server, false, Effect::None},
        {kSettingTable[8].name, Kind::Text, 0, 31, nullptr, s.log_user, false, Effect::None},
        {kSettingTable[9].name, Kind::Text, 0, 31, nullptr, s.log_password, true, Effect::None},
        {kSettingTable[10].name, Kind::Text, 0, 127, nullptr, s.log_address, false, Effect::ResolveLogAddress},
        {kSettingTable[11].name, Kind::Integer, 1, 65535, &s.log_port, nullptr, false, Effect::None},
    };
    return table;
}

// The value text when line names the setting (the blank after the name is
// cut off), else nullptr with the line untouched.
char* match_setting(const char* name, char* line) {
    const size_t n = std::strlen(name);
    if (!line || !equals_nocase_n(line, name, n)) return nullptr;
    if (line[n] == '\0') return line + n;
    if (line[n] != ' ') return nullptr;
    line[n] = '\0';
    return line + n + 1;
}

bool in_set(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// Cuts the characters of set from both ends of text, in place.
char* strip(char* text, const char* set) {
    while (in_set(*text, set)) ++text;
    size_t n = std::strlen(text);
    while (n > 0 && in_set(text[n - 1], set)) text[--n] = '\0';
    return text;
}

// A signed decimal: one leading sign, digits up to the first other
// character, none giving 0; saturates at the ends of the 32-bit range.
int32_t read_signed(const char* p) {
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t v = 0;
    constexpr int64_t kCap = int64_t{1} << 31;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > kCap) v = kCap;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    return static_cast<int32_t>(v);
}

int32_t limit(int64_t v, int32_t min, int32_t max) {
    if (v < min) return min;
    if (v > max) return max;
    return static_cast<int32_t>(v);
}

int run_handler(QvGameContext* ctx, const SettingDef& d, char* line) {
    switch (d.kind) {
        case Kind::Integer:
            return SetIntegerSetting(ctx, d.name, line, d.number, d.min, d.max);
        case Kind::YesNo:
            return SetYesNoSetting(ctx, d.name, line, d.number);
        case Kind::Text:
            return SetTextSetting(ctx, d.name, line, d.text ? d.text : ctx->message_prefix, d.max, d.masked);
    }
    return 0;
}

// QV_SYSTEM selects the variant of the detection scans a server sees; it
// may not change under a server's feet.  The value is saved in every case.
void guard_system(QvGameContext* ctx, const SettingDef& d, int32_t saved_system) {
    if (is_connected() && settings_mut().system != saved_system) {
        settings_mut().system = saved_system;
        ConsolePrint(ctx, 0, "qv_system cannot be changed while connected to a server");
        char again[32];
        format_cut(again, sizeof again, "qv_system %d", static_cast<int>(saved_system));
        SetIntegerSetting(ctx, d.name, again, d.number, d.min, d.max);
    }
    WriteSystemFile(ctx);
}

void apply_effect(QvGameContext* ctx, const SettingDef& d, int32_t saved_system) {
    switch (d.effect) {
        case Effect::None:
            break;
        case Effect::SystemGuard:
            guard_system(ctx, d, saved_system);
            break;
        case Effect::ReloadNames:
            LoadRegisteredNames(ctx, client_path(settings().regname_file), true);
            break;
        case Effect::SaveNames:
            SaveRegisteredNames(ctx, client_path(settings().regname_file));
            break;
        case Effect::ResolveLogAddress:
            // Starts resolving the address in the background; the answer is
            // not needed now.
            if (settings().lan != 1) ResolveHostName(settings().log_address);
            break;
    }
}

}  // namespace

const SettingInfo* setting_table() { return kSettingTable; }

const char* scan_options_keyword() { return QV_HIDDEN("QV_SCANOPT"); }

int SetIntegerSetting(QvGameContext* ctx, const char* name, char* line, int32_t* value, int32_t min, int32_t max) {
    char* text = match_setting(name, line);
    if (!text) return 0;
    if (min > max) {
        const int32_t t = min;
        min = max;
        max = t;
    }
    text = strip(text, " \t\"");
    if (text[0] != '\0') *value = limit(read_signed(text), min, max);
    ConsolePrint(ctx, 0, "%s = %d (%d to %d)", name, static_cast<int>(*value), static_cast<int>(min),
                 static_cast<int>(max));
    return 1;
}

int SetYesNoSetting(QvGameContext* ctx, const char* name, char* line, int32_t* value) {
    char* text = match_setting(name, line);
    if (!text) return 0;
    text = strip(text, " \t\"");
    if (text[0] != '\0') *value = args_number(text) > 0 ? 1 : 0;
    ConsolePrint(ctx, 0, "%s = %d (0=No, 1=Yes)", name, static_cast<int>(*value));
    return 1;
}

int SetTextSetting(QvGameContext* ctx, const char* name, char* line, char* value, int32_t max_length, bool masked) {
    char* text = match_setting(name, line);
    if (!text) return 0;
    text = strip(text, " \t");
    const size_t n = std::strlen(text);
    if (n > 0) {
        if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
            text[n - 1] = '\0';
            ++text;
        }
        copy_cut(value, static_cast<size_t>(max_length) + 1, text);
    }
    if (masked) {
        char stars[256];
        const size_t shown = strnlen(value, sizeof stars - 1);
        std::memset(stars, '*', shown);
        stars[shown] = '\0';
        ConsolePrint(ctx, 0, "%s = %s", name, stars);
    } else {
        ConsolePrint(ctx, 0, "%s = %s", name, value);
    }
    return 1;
}

int HandleSettingLine(QvGameContext* ctx, char* line, int32_t saved_system) {
    const SettingDef* table = trial_order();
    for (int i = 0; i < kTrialCount; ++i) {
        if (!run_handler(ctx, table[i], line)) continue;
        apply_effect(ctx, table[i], saved_system);
        return 1;
    }
    return 0;
}

}  // namespace qv
