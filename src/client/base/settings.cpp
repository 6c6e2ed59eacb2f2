// base/settings.cpp -- the player's settings record and the settings registry.
#include "base/settings.h"

#include <cstddef>

#include "base/util/hidden_text.h"
#include "base/util/state_reset.h"

namespace qv {

namespace {

Settings g_settings = kLoadTimeSettings;
QV_STATE_RESET(base, settings_reset, g_settings);

using K = SettingKind;
using F = SettingFile;
using E = SettingEffect;

// The longest text a storage of this size holds with its terminator.
constexpr int32_t longest(size_t size) { return static_cast<int32_t>(size - 1); }
constexpr int32_t kPrefixLength = longest(sizeof(QvGameContext::message_prefix));

}  // namespace

const Settings& settings() { return g_settings; }
Settings& settings_mut() { return g_settings; }
void settings_reset() { g_settings = kLoadTimeSettings; }

const char* scan_options_keyword() { return QV_HIDDEN("QV_SCANOPT"); }

const SettingEntry* setting_registry() {
    Settings& s = g_settings;
    // Built at the first call: one keyword's text is assembled at run time.
    static const SettingEntry table[kSettingCount] = {
        {"qv_MsgPrefix", "[QV Message Prefix (default=Quorvane Client)]",  //
         K::Text, 0, kPrefixLength, nullptr, nullptr, false, F::Main, E::None},
        {"qv_Security", "[0=No, 1=Yes (default=1)]",  //
         K::YesNo, 0, 1, &s.security, nullptr, false, F::None, E::None},
        {"qv_Sleep", "[# of Milliseconds (default=250)]",  //
         K::Integer, 20, 500, &s.sleep_ms, nullptr, false, F::Main, E::None},
        {"qv_LogToFile", "[0=No, 1=Yes (default=0)]",  //
         K::YesNo, 0, 1, &s.log_to_file, nullptr, false, F::Main, E::None},
        {"qv_SsLog", "[0=No, 1=Yes (default=1)]",  //
         K::YesNo, 0, 1, &s.ss_log, nullptr, false, F::Main, E::None},
        {"qv_SsSave", "[0=No, 1=Yes (default=0)]",  //
         K::YesNo, 0, 1, &s.ss_save, nullptr, false, F::Main, E::None},
        {"qv_RegNameFn", "[Filename for Registered Names]",  //
         K::Text, 0, longest(sizeof s.regname_file), nullptr, s.regname_file, false, F::None, E::ReloadNames},
        {"qv_RegNamePw", "[Encryption Key for RegName Files]",  //
         K::Text, 0, longest(sizeof s.regname_key), nullptr, s.regname_key, true, F::None, E::SaveNames},
        {scan_options_keyword(), nullptr,  //
         K::Integer, 0, 65535, &s.scan_options, nullptr, false, F::None, E::None},
        {"QV_SYSTEM", nullptr,  //
         K::Integer, 0, 1, &s.system, nullptr, false, F::System, E::SystemGuard},
        {"QV_LAN", nullptr,  //
         K::Integer, 0, 1, &s.lan, nullptr, false, F::None, E::None},
        {"QV_AUTOEXEC", nullptr,  //
         K::Text, 0, longest(sizeof s.autoexec), nullptr, s.autoexec, false, F::None, E::None},
        {"QV_IGNORE", nullptr,  //
         K::Integer, 0, 1, &s.ignore_exceptions, nullptr, false, F::None, E::None},
        {"QV_WEBSERVER", nullptr,  //
         K::Text, 0, longest(sizeof s.web_server), nullptr, s.web_server, false, F::None, E::None},
        {"qv_LogUser", "[remote_log_username]",  //
         K::Text, 0, longest(sizeof s.log_user), nullptr, s.log_user, false, F::Logging, E::None},
        {"qv_LogPw", "[remote_log_password]",  //
         K::Text, 0, longest(sizeof s.log_password), nullptr, s.log_password, true, F::Logging, E::None},
        {"qv_LogAddr", "[remote_log_address]",  //
         K::Text, 0, longest(sizeof s.log_address), nullptr, s.log_address, false, F::Logging, E::ResolveLogAddress},
        {"qv_LogPort", "[remote_log_port]",  //
         K::Integer, 1, 65535, &s.log_port, nullptr, false, F::Logging, E::None},
    };
    QV_STATE_KEPT("constant data built on first use", table);
    return table;
}

char* setting_text(QvGameContext* ctx, const SettingEntry& entry) {
    if (entry.text) return entry.text;
    return ctx ? ctx->message_prefix : nullptr;
}

}  // namespace qv
