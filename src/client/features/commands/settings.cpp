// features/commands/settings.cpp -- the handlers that show and change settings
// from console and script lines, and the effects that follow them.
//
// The settings and their values are described by the registry in
// base/settings.h.  A line names a setting when it begins with the setting's
// name followed by a space or its end; the three handlers (integer, yes/no,
// text) parse the rest and print the value.  Then the setting's effect runs:
// QV_SYSTEM is guarded while the player is connected and is saved to
// qvsys.cfg whenever named; the registered-name settings reload or save the
// names.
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
#include "base/util/number.h"
#include "base/util/text.h"

namespace qv {

namespace {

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

int32_t limit(int64_t v, int32_t min, int32_t max) {
    if (v < min) return min;
    if (v > max) return max;
    return static_cast<int32_t>(v);
}

int run_handler(QvGameContext* ctx, const SettingEntry& d, char* line) {
    switch (d.kind) {
        case SettingKind::Integer:
            return SetIntegerSetting(ctx, d.name, line, d.number, d.min, d.max);
        case SettingKind::YesNo:
            return SetYesNoSetting(ctx, d.name, line, d.number);
        case SettingKind::Text:
            return SetTextSetting(ctx, d.name, line, setting_text(ctx, d), d.max, d.masked);
    }
    return 0;
}

// QV_SYSTEM selects the variant of the detection scans a server sees; it
// may not change under a server's feet.  The value is saved in every case.
void guard_system(QvGameContext* ctx, const SettingEntry& d, int32_t saved_system) {
    if (is_connected() && settings_mut().system != saved_system) {
        settings_mut().system = saved_system;
        ConsolePrint(ctx, 0, "qv_system cannot be changed while connected to a server");
        char again[32];
        format_cut(again, sizeof again, "qv_system %d", static_cast<int>(saved_system));
        SetIntegerSetting(ctx, d.name, again, d.number, d.min, d.max);
    }
    WriteSystemFile(ctx);
}

void apply_effect(QvGameContext* ctx, const SettingEntry& d, int32_t saved_system) {
    switch (d.effect) {
        case SettingEffect::None:
            break;
        case SettingEffect::SystemGuard:
            guard_system(ctx, d, saved_system);
            break;
        case SettingEffect::ReloadNames:
            LoadRegisteredNames(ctx, client_path(settings().regname_file), true);
            break;
        case SettingEffect::SaveNames:
            SaveRegisteredNames(ctx, client_path(settings().regname_file));
            break;
        case SettingEffect::ResolveLogAddress:
            // Starts resolving the address in the background; the answer is
            // not needed now.
            if (settings().lan != 1) ResolveHostName(settings().log_address);
            break;
    }
}

}  // namespace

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
    const SettingEntry* table = setting_registry();
    for (int i = 0; i < kSettingCount; ++i) {
        if (!run_handler(ctx, table[i], line)) continue;
        apply_effect(ctx, table[i], saved_system);
        return 1;
    }
    return 0;
}

}  // namespace qv
