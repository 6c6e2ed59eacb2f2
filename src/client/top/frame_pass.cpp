// top/frame_pass.cpp -- the event queue and the frame pass.
//
// `cb` puts host events into a fixed queue of 256; `ca` works through them in
// frame passes.  A pass runs only when qv_Sleep milliseconds have passed
// since the previous one; passes alternate between the queue and the
// periodic work (the first does both).  An event that cannot be handled yet
// (a packet before the client is enabled, an 'E' packet before its key is
// known) goes to the back of the queue while its retry count lasts.  The
// queue and periodic work run under the exception guard of the platform
// layer: a fault ends the pass, drops the event that raised it and prints
// "O/S Exception Notice", and the next pass runs as usual.
#include "top/frame_pass.h"

#include <cstring>

#include "base/util/state_reset.h"
#include "features/commands/interpreter.h"
#include "features/commands/regnames.h"
#include "base/settings.h"
#include "base/client_state.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "top/periodic.h"
#include "top/startup.h"
#include "features/cvarchecks/cvar_checks.h"
#include "features/modules/requirements.h"
#include "base/platform/exception_guard.h"
#include "base/platform/platform.h"
#include "features/serverlink/control.h"
#include "top/dispatcher.h"
#include "base/util/hidden_text.h"
#include "base/util/memory.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr int kSendLimit = 4;  // a queue run stops once more packets than this were sent

EventQueue g_queue{};

const char kEventOverflow[] = "QV ERROR: Event Overflow";


void release_text(EventRecord& e) {
    mem_free(e.text);
    e.text = nullptr;
}

// Packets by their outer type (byte 3); the server link gets the payload
// after the four header bytes.
int handle_packet(QvGameContext* ctx, char* packet, int32_t length) {
    if (length < 4) return 1;  // no outer header: nothing to route
    return HandleServerPacket(ctx, packet[3], reinterpret_cast<uint8_t*>(packet) + 4, length - 4);
}

// Handles one event; 1 when handled, 0 when it may be tried again.
int dispatch_event(QvGameContext* ctx, EventRecord& e) {
    switch (e.type) {
        case QV_EVENT_PACKET:
            if (!client_enabled()) return 0;
            count_received_packet(static_cast<uint32_t>(e.length));
            return handle_packet(ctx, e.text, e.length);
        case QV_EVENT_COMMAND: {
            char empty[1] = "";
            ExecuteCommandLine(ctx, e.length, e.text ? e.text : empty, 0);
            return 1;
        }
        case QV_EVENT_DISCARD_A:
        case QV_EVENT_DISCARD_B:
            return 1;
        default:
            return 0;
    }
}

// Handles the live entry at index in place.  An event that was not handled
// moves (with its text) to the end of the queue while retries and room last;
// otherwise its text is released.
void handle_entry(QvGameContext* ctx, int32_t index) {
    EventRecord& e = g_queue.events[index];
    const bool handled = dispatch_event(ctx, e) != 0;
    if (!handled && e.retries > 0 && g_queue.count < kQueueSize) {
        EventRecord& back = g_queue.events[g_queue.count++];
        back = e;
        back.retries = e.retries - 1;
        e.text = nullptr;
        return;
    }
    release_text(e);
}

// Removes the first k entries (their texts are already released).
void remove_front(int32_t k) {
    if (k <= 0) return;
    std::memmove(&g_queue.events[0], &g_queue.events[k],
                 static_cast<size_t>(g_queue.count - k) * sizeof(EventRecord));
    g_queue.count -= k;
    std::memset(&g_queue.events[g_queue.count], 0, static_cast<size_t>(k) * sizeof(EventRecord));
}

void start_server_period(QvGameContext* ctx, const char* address) {
    copy_cut(frame_state_mut().server_address, address);
    cvarchecks_on_server_change();
    frame_state_mut().connected = equals_nocase(address, QV_ADDRESS_NOT_CONNECTED) ? 0 : 1;
    control_on_server_change(frame_state_mut().connected != 0);
    requirements_on_server_change();
    ReloadRegisteredNames(ctx);
    if (frame_state_mut().connected)
        QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "Connected to game server %s", address);
    else
        ConsolePrint(ctx, 0, "%s", QV_HIDDEN("Not connected to a game server"));
}

void housekeeping(QvGameContext* ctx) {
    FrameState& frame = frame_state_mut();
    if (!frame.guid_derived && periodic_state().pass_counter > 3) {
        derive_guid();
        frame.guid_derived = 1;
    }
    if (game_version_text()[0] == '\0') {
        char buffer[kCvarBufferSize];
        copy_cut(buffer, QV_HIDDEN("version"));
        read_var(ctx, buffer);
        set_game_version_text(buffer[0] ? buffer : QV_HIDDEN("unknown"));
        ConsolePrint(ctx, 0, "Game Version [%s]", game_version_text());
    }
    // The host answers with the address of its own text and leaves the
    // buffer alone: it is terminated, not cleared, on every call.
    char probe[kCvarBufferSize];
    probe[0] = '\0';
    probe[sizeof probe - 1] = '\0';
    int32_t answer = ctx->query ? ctx->query(QV_QUERY_SERVER_ADDRESS, probe) : 0;
    const char* address = answer ? reinterpret_cast<const char*>(static_cast<intptr_t>(answer)) : "";
    if (std::strncmp(address, frame.server_address, sizeof frame.server_address - 1) != 0)
        start_server_period(ctx, address);
}

// Progress of the queue run in this pass, kept outside the run so that the
// guard's recovery can see how far it came when a fault cut it short.
struct QueueRun {
    bool active;
    int32_t handled;  // entries taken so far, the one being handled included
};
QueueRun g_run{};
QV_STATE_RESET(top, event_queue_reset, g_queue, g_run);

// Handles the events present at the start of the run, within the budget and
// the send limit; handled entries leave the front of the queue.
void run_queue(QvGameContext* ctx, int32_t budget_ms, bool was_enabled) {
    const int32_t n = g_queue.count;
    const uint32_t start = plat::ticks();
    frame_state_mut().send_counter = 0;
    g_run = QueueRun{true, 0};
    while (g_run.handled < n) {
        if (budget_ms != 0 && tick_elapsed(plat::ticks(), start) >= budget_ms) break;
        handle_entry(ctx, g_run.handled++);
        if (frame_state_mut().send_counter > kSendLimit) break;
        if (!was_enabled && client_enabled()) break;
    }
    g_run.active = false;
    remove_front(g_run.handled);
}

// After a fault inside the queue run: the event that raised is dropped with
// the ones handled before it, so a faulty event cannot raise again on every
// pass.
void abandon_queue_run() {
    if (!g_run.active) return;
    g_run.active = false;
    if (g_run.handled > 0) release_text(g_queue.events[g_run.handled - 1]);
    remove_front(g_run.handled);
}

void report_fault(QvGameContext* ctx) {
    if (settings().ignore_exceptions < 1) ConsolePrint(ctx, 0, "O/S Exception Notice");
}

struct PassWork {
    QvGameContext* ctx;
    int32_t budget_ms;
    bool was_enabled;
    bool first_pass;
};

void run_pass_work(void* arg) {
    const PassWork& w = *static_cast<const PassWork*>(arg);
    if (frame_state_mut().parity == 1 || w.first_pass) run_queue(w.ctx, w.budget_ms, w.was_enabled);
    if ((frame_state_mut().parity == 0 || w.first_pass) && client_state().initialised) RunPeriodicWork(w.ctx);
}

struct PopWork {
    QvGameContext* ctx;
    EventRecord event;
};

void run_pop_work(void* arg) {
    PopWork& w = *static_cast<PopWork*>(arg);
    const bool handled = dispatch_event(w.ctx, w.event) != 0;
    if (!handled && w.event.retries > 0) enqueue_event(w.event.type, w.event.length, w.event.text, w.event.retries - 1);
}

}  // namespace

const char* event_overflow_text() { return kEventOverflow; }

int32_t enqueue_event(int32_t type, int32_t length, const char* text, int32_t retries) {
    if (g_queue.count >= kQueueSize) return result_of(kEventOverflow);
    EventRecord e{type, 0, retries, nullptr};
    if (text) {
        // A negative length carries no usable bytes: the event keeps an
        // empty text rather than reading outside what the host passed.
        e.length = length > 0 ? length : 0;
        e.text = static_cast<char*>(mem_alloc(static_cast<size_t>(e.length) + 1));
        if (!e.text) return result_of(kEventOverflow);
        if (e.length) std::memcpy(e.text, text, static_cast<size_t>(e.length));
        e.text[e.length] = '\0';
    }
    g_queue.events[g_queue.count++] = e;
    return 0;
}

int32_t run_frame_pass(QvGameContext* ctx, int32_t budget_ms) {
    const uint32_t now = plat::ticks();
    // Nothing runs without the host's record, also after start-up.
    if (!ctx || !InitialiseClient(ctx)) return result_of(init_failure_text());
    const bool was_enabled = client_enabled();
    if (client_state().initialised) housekeeping(ctx);

    // A first pass (none yet, or the timer was reset) runs at once.
    FrameState& frame = frame_state_mut();
    const bool first_pass = frame.last_pass == 0;
    if (!first_pass && tick_elapsed(now, frame.last_pass) < settings().sleep_ms) return 0;
    frame.last_pass = now;
    frame.parity = (frame.parity + 1) % 2;

    PassWork work{ctx, budget_ms, was_enabled, first_pass};
    if (!plat::run_guarded(run_pass_work, &work)) {
        abandon_queue_run();
        report_fault(ctx);
    }
    return 0;
}

int32_t pop_event(QvGameContext* ctx) {
    if (g_queue.count == 0) return 0;
    PopWork work{ctx, g_queue.events[--g_queue.count]};
    g_queue.events[g_queue.count] = EventRecord{};
    // The same guard as the frame pass: the event that raised is dropped.
    if (!plat::run_guarded(run_pop_work, &work)) report_fault(ctx);
    release_text(work.event);
    return 0;
}

const EventQueue& event_queue() { return g_queue; }

void event_queue_reset() {
    for (int32_t i = 0; i < kQueueSize; ++i) release_text(g_queue.events[i]);
    g_queue = EventQueue{};
    g_run = QueueRun{};
    frame_state_reset();
}

}  // namespace qv
