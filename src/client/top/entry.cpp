// top/entry.cpp -- the library's two exports, `cb` and `ca`, and its load
// and unload hooks.
//
// `cb` takes events (queued for `ca`), pure queries and switches; `ca` runs
// one frame pass or, with a negative budget, handles the newest event.
// Nothing raised inside the client crosses these functions.
#include <cstdint>

#include "base/util/state_reset.h"
#include "features/commands/interpreter.h"
#include "base/client_state.h"
#include "base/console.h"
#include "top/frame_pass.h"
#include "base/game_vars.h"
#include "top/startup.h"
#include "features/serverlink/channel.h"
#include "base/util/arglist.h"
#include "base/util/hidden_text.h"
#include "base/util/text.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace qv {
namespace {


int32_t queue_host_event(QvGameContext* ctx, int32_t code, int32_t arg, const char* text, int32_t retries) {
    if (!InitialiseClient(ctx)) {
        if (ctx) ConsolePrint(ctx, 0, "(A) %s", QV_HIDDEN("Quorvane Client could not start"));
        return result_of(init_failure_text());
    }
    const int32_t overflow = enqueue_event(code, arg, text, retries);
    if (overflow) return overflow;
    if (code == QV_EVENT_COMMAND) reset_frame_timer();
    return 0;
}

int32_t set_channel_key(char* text) {
    ArgList args;
    args_parse(args, text, true);
    DeriveChannelKey(args_number(args_get(args, 1)), args_number(args_get(args, 2)), args_number(args_get(args, 3)),
                     args_number(args_get(args, 4)));
    args_release(args);
    return result_of(channel_key());
}

int32_t is_enabled_query(QvGameContext* ctx) {
    char value[kCvarBufferSize];
    copy_cut(value, "cl_quorvane");
    read_var(ctx, value);
    return value[0] == '1' && client_enabled() ? 1 : 0;
}

// The host's switch loads the start-up scripts when it switches the client on.
void enable(QvGameContext* ctx) {
    if (!enable_client(ctx)) LoadStartupConfiguration(ctx);
}

int32_t dispatch_call(QvGameContext* ctx, int32_t code, int32_t arg, char* text, int32_t retries) {
    if (code <= QV_CALL_LAST_EVENT) return queue_host_event(ctx, code, arg, text, retries);
    switch (code) {
        case QV_CALL_VERSION:
            return QV_CLIENT_VERSION;
        case QV_CALL_CHANNEL_KEY:
            return set_channel_key(text);
        case QV_CALL_RESERVED_19:
        case QV_CALL_RESERVED_20:
        case QV_CALL_RESERVED_21:
            return QV_RESERVED_CODE_RESULT;
        default:
            break;
    }
    // The remaining calls need the host's record; they may print.
    if (!ctx) return 0;
    claim_message_prefix(ctx);
    switch (code) {
        case QV_CALL_COMPLETE:
            if (text) CompleteCommand(ctx, text);
            return 0;
        case QV_CALL_IS_ENABLED:
            return is_enabled_query(ctx);
        case QV_CALL_ENABLE:
            enable(ctx);
            return 0;
        case QV_CALL_DISABLE_NEXT_START:
            disable_client_next_start(ctx);
            return 0;
        default:
            return 0;
    }
}

// Releases everything when the library is unloaded (or the process ends).
struct UnloadHook {
    ~UnloadHook() { unload_client(); }
};
UnloadHook g_unload_hook;
QV_STATE_KEPT("runs the resets when the library goes", g_unload_hook);

}  // namespace
}  // namespace qv

QV_EXPORT int32_t QV_CDECL cb(QvGameContext* ctx, int32_t code, int32_t arg, char* text, int32_t retries) {
    try {
        return qv::dispatch_call(ctx, code, arg, text, retries);
    } catch (...) {
        return 0;
    }
}

QV_EXPORT int32_t QV_CDECL ca(QvGameContext* ctx, int32_t budget_ms) {
    try {
        if (budget_ms < 0) return ctx ? qv::pop_event(ctx) : 0;
        return qv::run_frame_pass(ctx, budget_ms);
    } catch (...) {
        return 0;
    }
}
