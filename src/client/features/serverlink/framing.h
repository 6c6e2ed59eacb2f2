// features/serverlink/framing.h -- the outer packet format of the server link: the
// one send operation for everything the client sends to the server, and
// the check and descrambling of incoming 'E' payloads.
//
// Outgoing packets begin with "QV_" and their type: 'P' carries the client
// token (least significant byte first) and the message in the clear; 'E'
// carries a checksum and the message length (both most significant byte
// first) and the message scrambled with the channel key.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// Size of the 'E' header in front of the scrambled message.
inline constexpr int32_t kScrambledHeaderSize = 6;

// Frames one message and hands it to the host's `send`.  length normally
// counts the message's terminating zero byte; more than 1100 bytes are cut.
// Without a channel key, and for the token announcement (first byte 'J'),
// the packet is 'P'; otherwise 'E'.  Every packet is counted in the traffic
// statistics and the send counter of the frame pass.
void SendToServer(QvGameContext* ctx, int32_t length, const void* message);

// Checks one 'E' payload (the packet after its four header bytes): 6 when
// its length field matches and its checksum is right, else 0.  When the
// length field matches, the message bytes are descrambled in place with key
// (an empty key leaves them as they are), also when the checksum fails.
int CheckScrambledPacket(const char* key, uint8_t* payload, int32_t length);

// Set once an 'E' packet has passed its check; read by the detection scans.
bool scrambled_packet_seen();

void framing_reset();

}  // namespace qv
