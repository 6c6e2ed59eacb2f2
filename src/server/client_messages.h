// server/client_messages.h -- decoding of the inner messages the client
// sends to the server, and a readable line for each.
//
// The client ends its messages with a zero byte; the decoders read a message
// up to its first zero byte (the token announcement, whose token bytes may be
// zero, is read by position) and never past its length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/packets.h"

namespace qvsrv {

enum class ClientKind : int32_t {
    unknown = 0,
    announcement,        // 'J', token, GUID text
    acknowledgement,     // "Dw ready": the control message was accepted
    agent_request,       // "Ew <wanted> <loaded>": send the agent module
    client_request,      // "Fw <wanted> <loaded>": send the client module
    bind_listing,        // 'A' reply to 'BE'
    forwarded_line,      // 'A' and a console line beginning with "qv_ypg_"
    cvar_listing,        // 'Q' reply to 'BF', 'BG' or 'BH'
    value_answer,        // 'M' or 'L' reply to a value query
    challenge_answer,    // "BK<number>"
    file_answer,         // "BU<name> <checksum> <size>" or "BU<name> NOT_FOUND"
    name_list,           // 'R' and the registered names
    player_list,         // "BD <text>"
    cvar_value_request,  // "BB<name>": the player asks for a server-side value
    list_request,        // "BT<text>"
    power_request,       // "BJ <text>"
    keyword_request,     // "BR <text>"
    kick_vote,           // "U<text>"
    remote_command,      // "V<text>"
    rule_acknowledgement,  // "BC<lines>": a cvar rule batch is incomplete, so many lines counted
    transfer_reply,      // "OUPD<kind><block>": send a module transfer again from block; -1: refused
};

// Which listing a 'Q' reply answers, from its closing text.
enum class CvarListingKind : int32_t { unknown = 0, search, user, changed };

struct ClientMessage {
    ClientKind kind;
    char letter;    // first byte of the message
    char sub;       // second byte for 'B' messages, else 0
    // The message body as text: the GUID (announcement), the forwarded line,
    // the listing body after its letter, the request tail, the value
    // (value answer), or a printable copy of an unknown message.
    char text[kMaxMessage + 1];
    uint32_t token;            // announcement
    int32_t wanted_version;    // agent or client request
    int32_t loaded_version;    // agent or client request
    uint32_t answer;           // challenge answer
    int32_t found;             // file answer: 1 found, 0 NOT_FOUND
    char name[256];            // file answer: file name; value answer: cvar name
    char checksum[33];         // file answer
    int32_t size;              // file answer
    CvarListingKind cvar_listing;
    int32_t entries;           // listings and name list: entries shown
    int32_t closing_count;     // listings: count of the closing text, -1 when absent
    int32_t counted;           // rule acknowledgement: lines of the batch counted so far
    char transfer_kind;        // transfer reply: the kind letter, 0 when the client had none
    int32_t transfer_block;    // transfer reply: the block to go on from, -1 for the refusal
};

// Decodes one message of length bytes; 1 for a known kind, 0 for an unknown
// or malformed message (kind unknown, text a printable copy).
int decode_client_message(const char* bytes, int32_t length, ClientMessage& out);

// The name of a kind, for readable lines.
const char* client_kind_name(ClientKind kind);

// One readable line for m, cut to cap - 1 characters.
void describe_client_message(const ClientMessage& m, char* out, size_t cap);

// ---- entries of listings --------------------------------------------------------

struct BindEntry {
    char key[256];
    char command[256];
};

struct NameEntry {
    char match[33];
    char digest[33];
    int32_t kind;  // 1 Full, 2 Partial
};

// Each reads the next entry of a listing body (ClientMessage::text) from
// *pos on and advances *pos; 0 at the end of the entries (the closing text,
// the end of the body or the first malformed entry).
int next_bind_entry(const char* body, size_t* pos, BindEntry* out);
int next_cvar_entry(const char* body, size_t* pos, char* name, size_t name_cap);
int next_name_entry(const char* body, size_t* pos, NameEntry* out);

}  // namespace qvsrv
