// core/client_state.cpp -- the enabled and initialised switches.
#include "core/client_state.h"

namespace qv {

namespace {
ClientState g_client{};
}

const ClientState& client_state() { return g_client; }
ClientState& client_state_mut() { return g_client; }
bool client_enabled() { return g_client.enabled != 0; }
int32_t loaded_agent_version() { return g_client.agent_version; }
void set_client_enabled(bool on) { g_client.enabled = on ? 1 : 0; }
void client_state_reset() { g_client = ClientState{}; }

}  // namespace qv
