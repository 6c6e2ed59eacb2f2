// top/startup.cpp -- start-up, the version line and unload.
//
// At load only static construction runs.  The first `cb` event or `ca` call
// runs InitialiseClient: it checks the host interface, reads cl_quorvane
// and, if the client is to run, prepares its directory, loads its
// configuration, seeds its random values and takes a warm-up capture.
// Unload releases what the client holds and writes nothing.
#include "top/startup.h"

#include <cstring>

#include "features/commands/interpreter.h"
#include "features/commands/scripts.h"
#include "base/settings.h"
#include "base/client_state.h"
#include "base/console.h"
#include "top/frame_pass.h"
#include "base/game_vars.h"
#include "top/periodic.h"
#include "base/record_lists.h"
#include "features/cvarchecks/cvar_checks.h"
#include "base/platform/platform.h"
#include "features/screenshots/jobs.h"
#include "features/serverlink/channel.h"
#include "features/modules/agent.h"
#include "features/modules/distress.h"
#include "features/modules/install.h"
#include "features/modules/module_db.h"
#include "features/modules/requirements.h"
#include "features/modules/resolver.h"
#include "features/modules/web_update.h"
#include "features/modules/transfer.h"
#include "top/dispatcher.h"
#include "base/util/hidden_text.h"
#include "base/seeded_md5.h"
#include "base/secure_random.h"
#include "base/util/random.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr uint32_t kFirstMasterQueryDelay = 1680000;  // 30 min period less 2 min

int32_t QV_CDECL client_stub_zero() { return 0; }
void QV_CDECL client_stub_none() {}

const char kInitFailure[] = "QV ERROR: Client Failed to Initialize";

bool g_key_failure_shown = false;  // the reason is printed once, not on every retry

void take_host_extension(QvGameContext* ctx) {
    ClientState& state = client_state_mut();
    if (state.extension_checked) return;
    state.extension_checked = 1;
    QvHostExtension* ext = ctx->host_extension;
    if (ext && ext->magic != QV_EXTENSION_MAGIC) {
        ext = nullptr;
        QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "%s Host extension ignored: its signature does not match", "(A)");
    }
    state.host_extension = ext;
}

void prepare_client_directory(QvGameContext* ctx) {
    fix_client_directory(ctx);
    char dir[264];
    copy_cut(dir, client_directory());
    size_t n = std::strlen(dir);
    if (n > 0 && dir[n - 1] == '\\') dir[n - 1] = '\0';
    plat::make_directory(dir);
    const char* subdirectories[] = {"scrnshot", "dll", "htm"};
    for (const char* sub : subdirectories) plat::make_directory(client_path(sub));
    // Files an earlier run may have left behind.
    const char* leftovers[] = {QV_HIDDEN("qvcl.tmp"), QV_HIDDEN("qvclold.dll"), QV_HIDDEN("qvupdate.tmp"),
                               QV_HIDDEN("qvag.tmp")};
    for (const char* name : leftovers) plat::file_delete(client_path(name));
}

// The request key authenticates '1' and 'C' packets and travels to the
// masters, so it comes from the system's cryptographic generator: the
// seeded generator, whose start tick and values the client token gives
// away, never draws it.  Its form: (r mod 8) + 8 characters, each
// (r mod 100) + 33, a double quote turned into 'X'.  False when no such
// generator answers; key is then left empty.
bool draw_request_key(char (&key)[sizeof ClientState::request_key]) {
    key[0] = '\0';
    uint32_t r = 0;
    if (!secure_random_uniform(8, r)) return false;
    const uint32_t length = r + 8;
    static_assert(sizeof key > 15, "the key holds up to 15 characters");
    for (uint32_t i = 0; i < length; ++i) {
        if (!secure_random_uniform(100, r)) {
            key[0] = '\0';
            return false;
        }
        const char c = static_cast<char>(r + 33);
        key[i] = c == '"' ? 'X' : c;
    }
    key[length] = '\0';
    return true;
}

void reserve_scan_definitions() {
    RecordList& defs = record_lists().scan_defs;
    defs.growth = 1024;
    uint8_t zero[124] = {};
    static_assert(sizeof zero == 124, "FLPA records are 124 bytes");
    if (list_append(defs, zero)) defs.count = 0;
}

}  // namespace

const char* init_failure_text() { return kInitFailure; }

bool InitialiseClient(QvGameContext* ctx) {
    ClientState& state = client_state_mut();
    if (state.initialised) return true;
    if (!ctx) return false;
    ctx->client_stub_zero = client_stub_zero;
    ctx->client_stub_none = client_stub_none;
    if (!state.game_settings_loaded) {
        state.game_settings_loaded = 1;
        load_game_settings(ctx);
    }
    char value[kCvarBufferSize];
    copy_cut(value, "cl_quorvane");
    if (read_var(ctx, value) != 0 || value[0] != '1') return true;  // stays disabled
    set_client_enabled(true);

    if (ctx->interface_magic != QV_INTERFACE_MAGIC) {
        ConsolePrint(ctx, 0, "%s (%X)", QV_HIDDEN("Host interface is not the one this client speaks"),
                     ctx->interface_magic & 0xFFFFu);
        return false;
    }
    state.system = plat::system_info();
    if (state.system.page_size < 1) return false;
    // Without a key nobody can guess, '1' and 'C' packets could be forged:
    // the client does not start, and the next call tries again.  Drawn
    // before anything is prepared, so that a failure leaves nothing done.
    char request_key[sizeof state.request_key];
    if (!draw_request_key(request_key)) {
        if (!g_key_failure_shown) {
            g_key_failure_shown = true;
            QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "No request key: %s",
                             "the system's random generator does not answer");
        }
        return false;
    }
    take_host_extension(ctx);
    if (ctx->notify) ctx->notify(QV_NOTIFY_STARTUP);

    const uint32_t t = plat::ticks();
    random_seed(t);
    prepare_client_directory(ctx);
    ctx->seeded_md5_hex = qv_seeded_md5_hex;
    LoadStartupConfiguration(ctx);
    prefetch_web_server_address();
    copy_cut(state.request_key, request_key);
    RunWarmUpCapture(ctx, t);
    // The token travels in clear in every 'P' packet, so it may come from
    // the seeded generator: what it gives away (the start tick) no longer
    // leads to the request key.
    draw_client_token();
    state.master_rotation = random_next() % 4;
    RunPeriodicWork(ctx);
    reserve_scan_definitions();
    state.last_master_query = t - kFirstMasterQueryDelay;
    state.initialised = 1;
    LoadAgentAtStart(ctx, true);
    print_version_line(ctx);
    return true;
}

void LoadStartupConfiguration(QvGameContext* ctx) {
    copy_cut(ctx->message_prefix, "Quorvane Client");
    if (!client_enabled()) return;
    // A disabled client enabled by the host has not fixed its directory yet;
    // fix it now so that the scripts come from the client directory and not
    // from whatever the current directory is.  Start-up fixes it again from
    // the same fields.
    if (client_directory()[0] == '\0') fix_client_directory(ctx);
    LoadModuleDatabase(ctx);
    LoadCommandScript(ctx, "qvcl.cfg", 0, false);
    LoadCommandScript(ctx, "qvsys.cfg", 0, false);
}

void unload_client() {
    web_update_reset();
    resolver_reset();  // the resolver thread stops before the lists go
    record_lists_reset();
    module_db_reset();
    distress_reset();
    transfer_reset();
    install_reset();  // a running install job ends before the agent state goes
    requirements_reset();
    agent_unload();
    cvarchecks_reset();
    screenshots_reset();
    event_queue_reset();
    periodic_reset();
    interpreter_reset();
    channel_reset();
    serverlink_reset();
    game_vars_reset();
    settings_reset();
    client_state_reset();
    console_reset();
    random_reset();
    seeded_md5_reset();
    g_key_failure_shown = false;
}

}  // namespace qv
