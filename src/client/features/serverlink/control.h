// features/serverlink/control.h -- the server's control message: its versions, the
// versions it requires of this client, the four key numbers of the channel
// key and the GUID it assigns to the player.
//
// Each control message brings the client in line: the key numbers go into
// key_params, the GUID into the server GUID text, an older server is
// reported, a change of key numbers clears the channel key, and matching
// versions derive it again and are acknowledged.  A required client older
// than this one is never installed.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

struct ControlState {
    int32_t received;           // a control message has arrived (cleared when not connected)
    char server_tag;            // first character of the last message's body
    int32_t server_version;     // of the server component, shown as major.minor
    int32_t required_client;    // client version the server requires
    int32_t required_agent;     // agent module version the server requires
    int32_t guid_notice_shown;  // the assigned GUID has been printed on this server
    uint32_t last_first_key;    // first key number that last changed; 0 after a mismatch
    int32_t notice_shown;       // a server notice has been printed on this server
    uint32_t last_notice;       // tick of that notice
    int32_t older_client_shown; // older client version whose refusal was printed on this server (0 = none)
};

// Handles one control message; rest is the message after its letter,
// followed by a zero byte.
void HandleControlMessage(QvGameContext* ctx, int32_t rest_length, char* rest);

// A new server period: the GUID notice, the server notice and the refusal
// of an older client are shown again; off a server the client also waits
// for a new control message.
void control_on_server_change(bool connected);

bool control_received();
const ControlState& control_state();

void control_reset();

}  // namespace qv
