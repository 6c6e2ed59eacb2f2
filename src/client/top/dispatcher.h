// top/dispatcher.h -- incoming server packets by outer type, the
// plain 'P' channel with its client token, and the table of inner messages
// with the small messages answered here: console text, key-binding and
// game-variable listings, the file query and the challenge answer.
//
// An inner message is a byte string of known length followed in memory by a
// zero byte (the event copy of the queue always ends in one); its first byte
// names it, for 'B' the second byte too.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// The handler of one packet event by its outer type (byte 3 of the packet);
// payload is the packet after its four header bytes, followed by a zero
// byte.  1 when handled, 0 when the event should be put back: an 'E' packet
// that fails its check, a 'P' packet whose token does not match.
int HandleServerPacket(QvGameContext* ctx, char outer_type, uint8_t* payload, int32_t length);

// Outer type 'P': the client token, then one inner message.  0 only on a
// token mismatch, after sending the token announcement.  A payload too short
// to hold the token and a message letter carries no message and is dropped
// as handled.
int HandlePlainPacket(QvGameContext* ctx, int32_t length, uint8_t* payload);

// Hands one inner message to its owner.  Always handled.
void DispatchServerMessage(QvGameContext* ctx, int32_t length, char* message);

// Message 'C', the control message: serverlink reads it (versions, key
// numbers, GUID), the modules compare the versions with theirs and take
// their step, and serverlink acknowledges when both match.  rest is the
// message after its letter, followed by a zero byte.
void HandleControlMessage(QvGameContext* ctx, int32_t rest_length, char* rest);

// Inner messages that reached the table on either channel; read by the
// detection scans.
uint32_t server_message_count();

// Back to the load-time state: the message count.
void dispatcher_reset();

}  // namespace qv
