// server/server_messages.h -- builders of the inner messages the server
// sends to the client: console text, value queries, the key-binding and
// game-variable listings, the registered-name request, the challenge, the
// file query and the control message.
//
// Each builder fills one Message (cut to 1100 bytes, no terminating zero in
// the message itself: the client's event copy supplies it).
#pragma once

#include <cstdint>

#include "server/packets.h"

namespace qvsrv {

// What the server states in its control message.
struct ControlFields {
    char tag[16];             // a word; the client keeps its first character
    int32_t server_version;   // shown by the client as major.minor
    int32_t client_version;   // required client version (1056 is the current client)
    int32_t agent_version;    // required agent module version (0: none)
    uint32_t keys[4];         // the four key numbers of the channel key
    char guid[33];            // the GUID assigned to the player; may be empty
};

// Console text: 'A' and the text as it stands.
void build_text(Message& m, const char* text);
// Value queries of one game variable: 'BA' (M answer) or 'BB' (L answer).
void build_value_query(Message& m, const char* cvar_name, bool l_form);
// Key bindings whose command contains the text: 'BE'.
void build_bind_listing(Message& m, const char* search);
// Game-variable names that contain the text: 'BF'.
void build_cvar_listing(Message& m, const char* search);
// User-created game variables: 'BG'; changed ones: 'BH'.
void build_user_cvar_listing(Message& m);
void build_changed_cvar_listing(Message& m);
// The registered-name list: 'BI'.
void build_name_request(Message& m);
// Challenge of two numbers and a free text: 'BL', or 'BO' with alternate.
void build_challenge(Message& m, uint32_t x, uint32_t y, const char* text, bool alternate);
// File query: 'BU' and the file name.
void build_file_query(Message& m, const char* file_name);
// Agent command: 'N', the code and one text argument for the agent module;
// a text with blanks goes in double quotes, which the client takes as one
// argument.
void build_agent_command(Message& m, int32_t code, const char* text);
// Control message: "C<tag> <server> <client> <agent> <k1> <k2> <k3> <k4> <guid>".
void build_control(Message& m, const ControlFields& c);

}  // namespace qvsrv
