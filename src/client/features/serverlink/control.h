// features/serverlink/control.h -- the server's control message: its versions, the
// versions it requires of this client, the four key numbers of the channel
// key and the GUID it assigns to the player.
//
// Each control message brings the client in line: the key numbers go into
// key_params, the GUID into the server GUID text, an older server is
// reported, a change of key numbers clears the channel key, and matching
// versions derive it again and are acknowledged.  Whether the versions
// match, and what the modules do when they do not, is the modules' part
// (features/modules/requirements.h); the dispatcher joins the two.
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
};

// Reads one control message into the state and ctx: the start-up script
// once per connection, the versions, the key numbers, the GUID, the
// old-server warning and a change of key numbers.  rest is the message
// after its letter, followed by a zero byte.
void ReadControlMessage(QvGameContext* ctx, int32_t rest_length, char* rest);

// Both versions match: derives the channel key from the key numbers and
// acknowledges.
void AcknowledgeControl(QvGameContext* ctx);

// The modules took a step: the key number is forgotten, so the next control
// message clears the key again.
void control_forget_key();

// A new server period: the GUID notice and the server notice are shown
// again; off a server the client also waits for a new control message.
void control_on_server_change(bool connected);

bool control_received();
const ControlState& control_state();

void control_reset();

}  // namespace qv
