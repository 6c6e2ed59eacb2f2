// base/client_state.h -- the enabled and initialised switches, what start-up
// records about the host and the system, and the frame pass's view of the
// game server: its address, the traffic and the pass timer.
#pragma once

#include <cstdint>

#include "base/platform/platform.h"
#include "quorvane/host.h"

namespace qv {

struct ClientState {
    int32_t enabled;                 // the client runs (cl_quorvane, code 117, qv_cl_Enable)
    int32_t initialised;             // start-up has completed; never cleared while loaded
    int32_t game_settings_loaded;    // qvclgame.cfg has been read in this process
    int32_t extension_checked;       // host_extension has been looked at
    QvHostExtension* host_extension; // valid extension record, or nullptr
    plat::SystemInfo system;
    char request_key[16];            // 8..15 characters
    int32_t master_rotation;         // 0..3
    uint32_t last_master_query;      // tick
    int32_t agent_version;           // version of the loaded agent module, 0 when none
};

const ClientState& client_state();
ClientState& client_state_mut();
bool client_enabled();
// The version the loaded agent module reported (0 or less: none known).
// Only the agent module (features/modules/agent) sets it.
int32_t loaded_agent_version();
void set_loaded_agent_version(int32_t version);
void set_client_enabled(bool on);
void client_state_reset();

// Written by the frame pass and the send operation; read by everyone.
struct FrameState {
    uint32_t last_pass;        // tick of the last pass; 0 = none yet
    int32_t parity;            // alternates 0/1; -1 before the first pass
    int32_t send_counter;      // packets sent since this pass's queue run began
    uint32_t bytes_received;
    uint32_t bytes_sent;
    uint32_t first_traffic;    // tick of the first packet in or out
    int32_t traffic_seen;      // first_traffic is set
    char server_address[256];  // last address the host reported
    int32_t connected;         // on a game server
    int32_t guid_derived;      // housekeeping has derived the GUID
};

const FrameState& frame_state();
FrameState& frame_state_mut();  // the frame pass only
void frame_state_reset();

// Makes the next `ca` call run a pass at once (console lines, qv_GetSs).
void reset_frame_timer();

// Accounting for every packet or datagram the client sends.
void count_sent_packet(uint32_t bytes);

// Accounting for every packet the host hands in.
void count_received_packet(uint32_t bytes);

bool is_connected();
const char* current_server_address();

// Restarts the traffic statistics (the statistics command).
void reset_traffic_statistics();
// Begins a new counting period at now (the statistics report).
void restart_traffic_statistics(uint32_t now);

// The two switches of the player and the host.  Enabling sets cl_quorvane
// to 1 in qvclgame.cfg and enables the client at once; it returns whether
// the client was enabled already.  Disabling sets cl_quorvane to 0 and tells
// the player: the client keeps running until the next start.
bool enable_client(QvGameContext* ctx);
void disable_client_next_start(QvGameContext* ctx);

// "Quorvane Client (v1.056 | A<agent>) Enabled"
void print_version_line(QvGameContext* ctx);


}  // namespace qv
