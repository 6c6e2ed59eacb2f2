// core/client_state.h -- the enabled and initialised switches and what
// start-up records about the host and the system.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "quorvane/host.h"

namespace qv {

struct ClientState {
    int32_t enabled;                 // the client runs (cl_quorvane, code 117, qv_cl_Enable)
    int32_t initialised;             // start-up has completed; never cleared while loaded
    int32_t game_settings_loaded;    // qvclgame.cfg has been read in this process
    int32_t extension_checked;       // host_extension has been looked at
    QvHostExtension* host_extension; // valid extension record, or nullptr
    uint32_t process_id;
    plat::SystemInfo system;
    void* scan_functions[6];         // system functions the detection scans use
    char request_key[16];            // 8..15 characters
    int32_t master_rotation;         // 0..3
    uint32_t last_master_query;      // tick
    int32_t agent_version;           // version of the loaded agent module, 0 when none
};

const ClientState& client_state();
ClientState& client_state_mut();
bool client_enabled();
int32_t loaded_agent_version();
void set_client_enabled(bool on);
void client_state_reset();

}  // namespace qv
