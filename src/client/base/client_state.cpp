// base/client_state.cpp -- the enabled and initialised switches, the frame
// pass's view of the game server and the version line.
#include "base/client_state.h"

#include "base/console.h"
#include "base/game_vars.h"
#include "base/platform/platform.h"
#include "base/util/state_reset.h"

namespace qv {

namespace {
ClientState g_client{};
constexpr FrameState kLoadTimeFrame = {0, -1, 0, 0, 0, 0, 0, "", 0, 0};
FrameState g_frame = kLoadTimeFrame;
QV_STATE_RESET(base, client_state_reset, g_client, g_frame);
}

const ClientState& client_state() { return g_client; }
ClientState& client_state_mut() { return g_client; }
bool client_enabled() { return g_client.enabled != 0; }
int32_t loaded_agent_version() { return g_client.agent_version; }
void set_loaded_agent_version(int32_t version) { g_client.agent_version = version; }
void set_client_enabled(bool on) { g_client.enabled = on ? 1 : 0; }
void client_state_reset() {
    g_client = ClientState{};
    frame_state_reset();
}

void frame_state_reset() { g_frame = kLoadTimeFrame; }

const FrameState& frame_state() { return g_frame; }
FrameState& frame_state_mut() { return g_frame; }

void count_received_packet(uint32_t bytes) {
    if (!g_frame.traffic_seen) {
        g_frame.traffic_seen = 1;
        g_frame.first_traffic = plat::ticks();
    }
    g_frame.bytes_received += bytes;
}

void reset_frame_timer() { g_frame.last_pass = 0; }

void count_sent_packet(uint32_t bytes) {
    if (!g_frame.traffic_seen) {
        g_frame.traffic_seen = 1;
        g_frame.first_traffic = plat::ticks();
    }
    g_frame.bytes_sent += bytes;
    ++g_frame.send_counter;
}

bool is_connected() { return g_frame.connected != 0; }
const char* current_server_address() { return g_frame.server_address; }

void reset_traffic_statistics() {
    g_frame.bytes_received = 0;
    g_frame.bytes_sent = 0;
    g_frame.traffic_seen = 0;
    g_frame.first_traffic = 0;
}

void restart_traffic_statistics(uint32_t now) {
    reset_traffic_statistics();
    g_frame.traffic_seen = 1;
    g_frame.first_traffic = now;
}

bool enable_client(QvGameContext* ctx) {
    set_enabled_var(ctx, "1");
    const bool was_enabled = client_enabled();
    set_client_enabled(true);
    return was_enabled;
}

void disable_client_next_start(QvGameContext* ctx) {
    set_enabled_var(ctx, "0");
    ConsolePrint(ctx, 0, "The Quorvane Client will be disabled the NEXT TIME upon startup.");
}

void print_version_line(QvGameContext* ctx) {
    ConsolePrint(ctx, 0, "Quorvane Client (v%d.%03d | A%d) %s", QV_CLIENT_VERSION / 1000, QV_CLIENT_VERSION % 1000,
                 static_cast<int>(g_client.agent_version), "Enabled");
}

}  // namespace qv
