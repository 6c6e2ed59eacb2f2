// server/packets.h -- the outer packet format as the server side sees it:
// framing of server-to-client packets and decoding of client-to-server
// packets, with the fixed buffers both use.
//
// Server to client: 'P' is "QV_P", the client token (least significant byte
// first) and the inner message; 'E' is "QV_E", the checksum and the message
// length (most significant byte first) and the message scrambled with the
// channel key.  The client sends the same two forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/constants.h"

namespace qvsrv {

inline constexpr int32_t kMaxMessage = qv::proto::kMaxMessageLength;  // longer messages are cut
inline constexpr int32_t kPlainHeader = 8;                            // "QV_P" + token
inline constexpr int32_t kScrambledHeader = 10;                       // "QV_E" + checksum + length
inline constexpr int32_t kMaxPacket = kMaxMessage + kScrambledHeader;

// One inner message.  bytes[length] is always a zero byte, so text messages
// can be read as C strings; the zero is not part of the message.
struct Message {
    int32_t length;
    char bytes[kMaxMessage + 1];
};

struct Packet {
    int32_t length;
    uint8_t bytes[kMaxPacket];
};

enum class PacketError : int32_t {
    ok = 0,
    too_short,     // no room for the header (and, for 'P', a message letter)
    bad_magic,     // does not begin with "QV_"
    bad_type,      // outer type other than 'P' or 'E'
    bad_length,    // 'E' length field disagrees with the packet size
    bad_checksum,  // 'E' checksum does not match under the key tried
    bad_token,     // 'P' token differs from the client's known token
    no_key,        // 'E' packet while the server has no channel key
};

const char* packet_error_text(PacketError e);

// A decoded client packet: its outer type, the token of a 'P' packet, the
// received checksum of an 'E' packet, and the plain inner message.
struct ClientPacket {
    char type;
    uint32_t token;
    uint32_t checksum;
    Message message;
};

// Copies n bytes (cut to kMaxMessage) into m and terminates it.
void set_message(Message& m, const void* bytes, size_t n);
// Formats a text message, cut to kMaxMessage characters.
void format_message(Message& m, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Frames m as a 'P' packet for the client with this token.
void frame_plain(Packet& out, uint32_t token, const Message& m);
// Frames m as an 'E' packet scrambled with key (which must not be empty for
// the client to accept it with a key of its own).
void frame_scrambled(Packet& out, const char* key, const Message& m);

// The outer type of a packet that passed the header test, or 0.  Checks the
// magic and the type only; the size rules are the readers'.
char client_packet_type(const uint8_t* data, int32_t n);

// Decodes a "QV_P" packet: token and message.  Never reads past n bytes.
PacketError read_plain_packet(const uint8_t* data, int32_t n, ClientPacket& out);
// Decodes a "QV_E" packet with key: the length field must match the size and
// the checksum over the descrambled bytes must match.  data is not changed.
PacketError read_scrambled_packet(const uint8_t* data, int32_t n, const char* key, ClientPacket& out);

}  // namespace qvsrv
