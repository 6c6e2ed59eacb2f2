// features/modules/requirements.cpp -- bringing the modules in line with the
// versions a control message requires.
#include "features/modules/requirements.h"

#include "base/client_state.h"
#include "base/console.h"
#include "base/platform/platform.h"
#include "base/settings.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"
#include "base/util/ticks.h"
#include "features/modules/agent.h"
#include "features/modules/distress.h"
#include "features/modules/install.h"
#include "features/modules/module_db.h"
#include "features/modules/outcome.h"
#include "features/modules/transfer.h"
#include "features/serverlink/framing.h"
#include "protocol/constants.h"
#include "protocol/messages.h"

namespace qv {

namespace {

constexpr int32_t kClientVersion = QV_CLIENT_VERSION;
constexpr int32_t kTransferWait = 20000;  // ms a silent message transfer is waited for

struct RequirementsState {
    int32_t older_client_shown;  // older client version whose refusal was printed on this server (0 = none)
};

RequirementsState g_requirements{};
QV_STATE_RESET(features, requirements_reset, g_requirements);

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
    if (g_requirements.older_client_shown == required) return;
    g_requirements.older_client_shown = required;
    ConsolePrint(ctx, 0, "QV Server requires client v%d.%03d, older than this one (v%d.%03d): not installed",
                 static_cast<int>(required / 1000), static_cast<int>(required % 1000),
                 static_cast<int>(kClientVersion / 1000), static_cast<int>(kClientVersion % 1000));
}

// A file that is still arriving or being written, an update of the module
// database still being read, or an install whose file work is under way
// may bring what is required.  A stream of updates that never lets up
// holds the modules back no longer than a silent transfer does.
bool worth_waiting(QvGameContext* ctx) {
    PollMessageTransferWrite(ctx);
    if (message_transfer_open()) {
        if (message_transfer_writing() ||
            tick_elapsed(plat::ticks(), message_transfer().last_activity) < kTransferWait)
            return true;
        AbandonMessageTransfer();
    }
    if (database_update_pending() && tick_elapsed(plat::ticks(), database_update_pending_since()) < kTransferWait)
        return true;
    return install_pending();
}

// Versions differ: install what is on disk, ask the server for what is not.
// The agent comes first; asking for it ends the message.
void install_required(QvGameContext* ctx, int32_t required_client, int32_t required_agent) {
    if (required_agent >= 1 && required_agent != loaded_agent_version()) {
        // An install that an earlier message began ends here, as if it had
        // ended there.
        Outcome outcome = Outcome::missing;
        if (!take_install_outcome('A', required_agent, &outcome)) {
            remove_agent_file(ctx);
            outcome = InstallAgentVersion(ctx, required_agent, false);
            if (outcome == Outcome::pending) return;  // the next message acts on its outcome
        }
        if (outcome_failed(outcome) && insisting()) report_install_failure(ctx, 'A', required_agent, "Error loading qvag");
        if (outcome == Outcome::missing) {
            send_module_request(ctx, proto::kMsgAgentRequest, required_agent, loaded_agent_version());
            return;
        }
    }
    if (required_client >= 1 && required_client < kClientVersion) {
        refuse_older_client(ctx, required_client);
    } else if (required_client > kClientVersion) {
        Outcome outcome = Outcome::missing;
        if (!take_install_outcome('C', required_client, &outcome)) {
            outcome = InstallClientVersion(ctx, required_client, false);
            if (outcome == Outcome::pending) return;
        }
        if (outcome_failed(outcome) && insisting())
            report_install_failure(ctx, 'C', required_client, "Error loading qvcl");
        if (outcome == Outcome::missing && !ctx->client_update_ready)
            send_module_request(ctx, proto::kMsgClientRequest, required_client, kClientVersion);
    }
}

}  // namespace

ModuleLine BringModulesInLine(QvGameContext* ctx, int32_t required_client, int32_t required_agent) {
    PollInstall(ctx);
    if (loaded_agent_version() < 1) LoadAgentAtStart(ctx, false);

    if (required_client == kClientVersion && required_agent == loaded_agent_version()) {
        drop_install_outcome();
        reset_distress_counter();
        return ModuleLine::in_line;
    }
    if (worth_waiting(ctx)) return ModuleLine::waiting;
    install_required(ctx, required_client, required_agent);
    drop_install_outcome();
    return ModuleLine::stepped;
}

void requirements_on_server_change() { g_requirements.older_client_shown = 0; }

void requirements_reset() { g_requirements = RequirementsState{}; }

}  // namespace qv
