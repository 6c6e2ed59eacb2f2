// server/session.h -- the server's record of one connected client: its
// address, the token it announced, the control fields the server states,
// the channel key, the challenges that wait for their answers and the cvar
// rule batches sent to it.
//
// Channel key: the server derives it from the four key numbers of its own
// control message.  When it sends other numbers than before it clears the
// key in use (so its messages go out as 'P' again) and holds the new key as
// pending; the first client 'E' packet that checks out under the pending key
// shows that the client has the new key too, and the pending key becomes the
// key in use.  Until then the previous key is still accepted from the
// client, for replies it sent before it took the new numbers.
#pragma once

#include <cstdint>

#include "server/client_messages.h"
#include "server/cvar_rules.h"
#include "server/packets.h"
#include "server/server_messages.h"

namespace qvsrv {

inline constexpr int32_t kMaxPendingChallenges = 8;

struct Challenge {
    uint32_t x;
    uint32_t y;
};

struct Session {
    char address[64];          // the client's address as text, for readable lines
    uint32_t token;            // the client token, from its announcement
    int32_t token_known;
    char client_guid[64];      // the GUID text of the announcement, cut
    ControlFields control;     // what the next control message states
    int32_t guid_assigned;     // control.guid was taken from the announcement
    uint32_t keyed_numbers[4]; // key numbers of the last control message sent
    int32_t control_sent;      // a control message has been sent
    char key[33];              // channel key in use; empty: 'P' only
    char pending_key[33];      // key of the numbers last sent, not yet confirmed
    char previous_key[33];     // key in use before the numbers changed, until confirmed
    int32_t acknowledgements;  // acknowledgements received
    Challenge challenges[kMaxPendingChallenges];  // oldest first
    int32_t challenge_count;
    uint32_t packets_in;
    uint32_t packets_out;
    uint32_t rejected;         // client packets that failed a check
    RuleBatch rules;           // cvar rule batches sent to this client
};

// A fresh session for a client at address, with the control fields the
// server will state (the GUID is assigned from the announcement later).
void session_start(Session& s, const char* address, const ControlFields& control);

// Takes over the token and GUID of an announcement; the server assigns the
// player the announced GUID (cut to 32 letters and digits) unless the control
// fields came with a GUID.  A token other than the known one means the client
// started over: the channel key, the GUID taken from the previous client,
// the waiting challenges and the rule batches it had are forgotten.  Returns 1 for a new token, 0 for the
// known one.
int session_take_announcement(Session& s, const ClientMessage& announcement);

// New key numbers for the following control messages.
void session_set_keys(Session& s, const uint32_t keys[4]);

// Builds the control message from the session's fields and takes note of it:
// numbers that differ from those last sent clear the key in use and make
// their key the pending one.
void session_build_control(Session& s, Message& m);

// Frames a server message: 'E' under the key in use, 'P' with the client
// token while there is none.
void session_frame(Session& s, const Message& m, Packet& out);

// Decodes one client packet.  'E' packets are checked under the key in use,
// then under the pending key (which, when it fits, becomes the key in use)
// and, while no key is in use, under the previous key (an 'E' packet before
// the server has any key is not taken); 'P' packets must carry the known
// token, except announcements, which are how the token becomes known.
// Failed checks count as rejected.
PacketError session_receive(Session& s, const uint8_t* data, int32_t n, ClientPacket& out);

// Challenges wait in order for their answers; the oldest is dropped when
// more than kMaxPendingChallenges wait.
void session_note_challenge(Session& s, uint32_t x, uint32_t y);
// Checks an answer against the oldest waiting challenge and drops that one:
// 1 right, 0 wrong, -1 when no challenge waits.  *expected receives the right
// answer when one waited.
int session_check_challenge(Session& s, uint32_t answer, uint32_t* expected);

}  // namespace qvsrv
