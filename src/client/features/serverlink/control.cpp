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
#include "features/modules/agent.h"
#include "features/modules/distress.h"
#include "features/modules/install.h"
#include "features/modules/module_db.h"
#include "features/modules/transfer.h"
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
constexpr int32_t kTransferWait = 20000;     // ms a silent message transfer is waited for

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

// Both versions match: derive the channel key and acknowledge.
void acknowledge(QvGameContext* ctx) {
    DeriveChannelKey(static_cast<uint32_t>(ctx->key_params[0]), static_cast<uint32_t>(ctx->key_params[1]),
                     static_cast<uint32_t>(ctx->key_params[2]), static_cast<uint32_t>(ctx->key_params[3]));
    char text[32];
    const size_t n = QV_HIDDEN_FORMAT(format_cut, (text, sizeof text), proto::kAcknowledgementFormatPlain, 'D',
                                      proto::kClientPlatform);
    SendToServer(ctx, static_cast<int32_t>(n + 1), text);
    reset_distress_counter();
}

// A module request: "<letter>w <required> <held>", with its zero byte.
void send_module_request(QvGameContext* ctx, char letter, int32_t required, int32_t held) {
    char text[48];
    const size_t n = format_cut(text, sizeof text, "%c%c %d %d", letter, proto::kClientPlatform, static_cast<int>(required),
                                static_cast<int>(held));
    SendToServer(ctx, static_cast<int32_t>(n + 1), text);
}

// Install failures count only while the client insists on its modules.
bool insisting() { return settings().security != 0 && settings().lan != 1; }

// The distress line (shown once reports have begun) and the report itself,
// unless a report was made within the last 30 seconds.
void report_install_failure(QvGameContext* ctx, char kind, int32_t required, const char* report) {
    if (distress_made_within_interval(plat::ticks())) return;
    if (distress_counter() != 0)
        ConsolePrint(ctx, 0, "QV Client in Distress - Cannot Authenticate with QV Server (%c%d)", kind,
                     static_cast<int>(required));
    ReportDistress(ctx, report);
}

// The agent of another version goes: unloaded, its file deleted.
void remove_agent_file(QvGameContext* ctx) {
    UnloadAgentModule(ctx);
    clear_agent_initialised();
    set_loaded_agent_version(0);
    char path[sizeof ctx->client_dir + sizeof QV_AGENT_FILE_NAME];
    if (!agent_module_path(ctx, path, sizeof path)) return;  // no such file can exist
    plat::file_make_writable(path);
    plat::file_delete(path);
    if (plat::file_exists(path)) ConsolePrint(ctx, 0, "ERROR: Cannot remove qvag%s after unloading", ".dll");
}

// A server that requires an older client gets none: staging it would roll
// this client back to a library with the faults its successors fixed, on
// the word of one game server.  The old-version warning has told the
// player; this line says why nothing is installed, once per server and
// required version.  No file of that version is asked for or reported.
void refuse_older_client(QvGameContext* ctx, int32_t required) {
    ControlState& c = g_control;
    if (c.older_client_shown == required) return;
    c.older_client_shown = required;
    ConsolePrint(ctx, 0, "QV Server requires client v%d.%03d, older than this one (v%d.%03d): not installed",
                 static_cast<int>(required / 1000), static_cast<int>(required % 1000),
                 static_cast<int>(kClientVersion / 1000), static_cast<int>(kClientVersion % 1000));
}

// Versions differ: install what is on disk, ask the server for what is not.
// The agent comes first; asking for it ends the message.
void bring_modules_in_line(QvGameContext* ctx) {
    const ControlState& c = g_control;
    if (c.required_agent >= 1 && c.required_agent != loaded_agent_version()) {
        // An install that an earlier message began ends here, as if it had
        // ended there.
        int result = 0;
        if (!take_install_outcome('A', c.required_agent, &result)) {
            remove_agent_file(ctx);
            result = InstallAgentVersion(ctx, c.required_agent, false);
            if (result == kInstallPending) return;  // the next message acts on its outcome
        }
        if (result == -1 && insisting()) report_install_failure(ctx, 'A', c.required_agent, "Error loading qvag");
        if (result == 0) {
            send_module_request(ctx, proto::kMsgAgentRequest, c.required_agent, loaded_agent_version());
            return;
        }
    }
    if (c.required_client >= 1 && c.required_client < kClientVersion) {
        refuse_older_client(ctx, c.required_client);
    } else if (c.required_client > kClientVersion) {
        int result = 0;
        if (!take_install_outcome('C', c.required_client, &result)) {
            result = InstallClientVersion(ctx, c.required_client, false);
            if (result == kInstallPending) return;
        }
        if (result == -1 && insisting()) report_install_failure(ctx, 'C', c.required_client, "Error loading qvcl");
        if (result == 0 && !ctx->client_update_ready)
            send_module_request(ctx, proto::kMsgClientRequest, c.required_client, kClientVersion);
    }
}

}  // namespace

void HandleControlMessage(QvGameContext* ctx, int32_t rest_length, char* rest) {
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
    warn_old_server(ctx);

    const uint32_t first_key = static_cast<uint32_t>(ctx->key_params[0]);
    if (first_key != c.last_first_key) change_key(ctx, first_key);

    PollInstall(ctx);
    if (loaded_agent_version() < 1) LoadAgentAtStart(ctx, false);

    if (c.required_client == kClientVersion && c.required_agent == loaded_agent_version()) {
        drop_install_outcome();
        acknowledge(ctx);
        args_release(args);
        return;
    }

    // A file that is still arriving, or still being written, may be the
    // module asked for.
    PollMessageTransferWrite(ctx);
    if (message_transfer_open()) {
        if (message_transfer_writing() ||
            tick_elapsed(plat::ticks(), message_transfer().last_activity) < kTransferWait) {
            args_release(args);
            return;
        }
        AbandonMessageTransfer();
    }

    // An update of the module database still being read may bring the
    // records the modules are checked against.  A stream of updates that
    // never lets up holds the modules back no longer than a silent
    // transfer does.
    if (database_update_pending() &&
        tick_elapsed(plat::ticks(), database_update_pending_since()) < kTransferWait) {
        args_release(args);
        return;
    }
    // An install whose file work is still under way is waited for too.
    if (install_pending()) {
        args_release(args);
        return;
    }

    // Forget the key number, so the next control message clears the key again.
    c.last_first_key = 0;
    bring_modules_in_line(ctx);
    drop_install_outcome();
    args_release(args);
}

void control_on_server_change(bool connected) {
    g_control.guid_notice_shown = 0;
    g_control.notice_shown = 0;
    g_control.last_notice = 0;
    g_control.older_client_shown = 0;
    if (!connected) g_control.received = 0;
}

bool control_received() { return g_control.received != 0; }
const ControlState& control_state() { return g_control; }

void control_reset() { g_control = ControlState{}; }

}  // namespace qv
