// features/serverlink/control.cpp -- the server's control message.
#include "features/serverlink/control.h"

#include <cstring>

#include "base/settings.h"
#include "base/client_state.h"
#include "base/console.h"
#include "base/util/state_reset.h"
#include "base/util/ticks.h"
#include "base/game_vars.h"
#include "base/platform/platform.h"
#include "protocol/constants.h"
#include "protocol/messages.h"
#include "features/serverlink/channel.h"
#include "features/serverlink/framing.h"
#include "base/util/arglist.h"
#include "base/util/hidden_text.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr int32_t kClientVersion = QV_CLIENT_VERSION;
constexpr int32_t kNoticeInterval = 120000;  // ms between server notices
constexpr int kHostTextSize = 512;           // at most 511 characters

ControlState g_control{};
QV_STATE_RESET(features, control_reset, g_control);

// The host extension's command callback, or nullptr when the host has none.
QvExtCommandFn host_command() {
    const QvHostExtension* ext = client_state().host_extension;
    return ext ? ext->ext_command : nullptr;
}

const char* host_command_name() { return QV_HIDDEN("qvcmd"); }

int32_t number_arg(const ArgList& args, int i) { return static_cast<int32_t>(args_number(args_get(args, i))); }

// The player's own start-up script, once per connection.
void run_autoexec() {
    if (g_control.received || settings().autoexec[0] == '\0') return;
    QvExtCommandFn command = host_command();
    if (!command) return;
    char text[64];
    format_cut(text, sizeof text, "exec %s", settings().autoexec);
    command(host_command_name(), text);
}

void take_guid(QvGameContext* ctx, const char* guid) {
    set_server_guid_text(guid);  // cut to 32 characters
    if (server_guid_text()[0] == '\0') {
        set_server_guid_text("?");
    } else if (!g_control.guid_notice_shown) {
        g_control.guid_notice_shown = 1;
        ConsolePrint(ctx, 0, "QV Server assigned guid = %s", server_guid_text());
    }
    copy_cut(ctx->guid_text, server_guid_text());
}

// Tells the player (and, through the host, the game) that the server runs
// older software than this client.
void warn_old_server(QvGameContext* ctx) {
    char versions[64] = "";
    const ControlState& c = g_control;
    if (c.required_client > 0 && c.required_client < kClientVersion)
        format_cut(versions, sizeof versions, "C%d.%03d ", static_cast<int>(c.required_client / 1000),
                   static_cast<int>(c.required_client % 1000));
    if (c.required_agent > 0 && c.required_agent < loaded_agent_version()) {
        const size_t used = std::strlen(versions);
        format_cut(versions + used, sizeof versions - used, "A%d", static_cast<int>(c.required_agent));
    }
    if (versions[0] == '\0') return;

    char line[128];
    format_cut(line, sizeof line, "  Quorvane Reports QV Server Running Old Version %s", versions);
    char saved[sizeof ctx->message_prefix];
    copy_cut(saved, ctx->message_prefix);
    copy_cut(ctx->message_prefix, "*WARNING*");
    QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "QV:%s", line);
    copy_cut(ctx->message_prefix, saved);

    if (QvExtCommandFn command = host_command()) {
        char text[kHostTextSize];
        format_cut(text, sizeof text, "%s %s: %s", QV_HIDDEN("msg"), "*WARNING*", line);
        command(host_command_name(), text);
    }
}

// New key numbers: the old channel key is void until versions match again.
void change_key(QvGameContext* ctx, uint32_t first_key) {
    const uint32_t now = plat::ticks();
    ControlState& c = g_control;
    if (!c.notice_shown || tick_elapsed(now, c.last_notice) > kNoticeInterval) {
        QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "QV Server (%c) v%d.%03d: requires agent A%d, client v%d.%03d",
            c.server_tag, static_cast<int>(c.server_version / 1000), static_cast<int>(c.server_version % 1000),
            static_cast<int>(c.required_agent), static_cast<int>(c.required_client / 1000),
            static_cast<int>(c.required_client % 1000));
        c.notice_shown = 1;
        c.last_notice = now;
    }
    c.last_first_key = first_key;
    clear_channel_key();
}

}  // namespace

void ReadControlMessage(QvGameContext* ctx, int32_t rest_length, char* rest) {
    if (!ctx) return;
    if (!rest || rest_length < 0) rest_length = 0;
    char empty[1] = "";
    if (rest_length == 0) rest = empty;

    run_autoexec();
    g_control.received = 1;

    ControlState& c = g_control;
    c.server_tag = rest[0];
    ArgList args;
    args_parse(args, rest, true);
    c.server_version = number_arg(args, 1);
    c.required_client = number_arg(args, 2);
    c.required_agent = number_arg(args, 3);
    for (int i = 0; i < 4; ++i) ctx->key_params[i] = number_arg(args, 4 + i);
    take_guid(ctx, args_get(args, 8));
    args_release(args);
    warn_old_server(ctx);

    const uint32_t first_key = static_cast<uint32_t>(ctx->key_params[0]);
    if (first_key != c.last_first_key) change_key(ctx, first_key);
}

void AcknowledgeControl(QvGameContext* ctx) {
    DeriveChannelKey(static_cast<uint32_t>(ctx->key_params[0]), static_cast<uint32_t>(ctx->key_params[1]),
                     static_cast<uint32_t>(ctx->key_params[2]), static_cast<uint32_t>(ctx->key_params[3]));
    char text[32];
    const size_t n = QV_HIDDEN_FORMAT(format_cut, (text, sizeof text), proto::kAcknowledgementFormatPlain, 'D',
                                      proto::kClientPlatform);
    SendToServer(ctx, static_cast<int32_t>(n + 1), text);
}

void control_forget_key() { g_control.last_first_key = 0; }

void control_on_server_change(bool connected) {
    g_control.guid_notice_shown = 0;
    g_control.notice_shown = 0;
    g_control.last_notice = 0;
    if (!connected) g_control.received = 0;
}

bool control_received() { return g_control.received != 0; }
const ControlState& control_state() { return g_control; }

void control_reset() { g_control = ControlState{}; }

}  // namespace qv
