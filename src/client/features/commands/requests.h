// features/commands/requests.h -- the player's requests to the server and the
// traffic statistics.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// Sends prefix followed by text as one message, formatted into a 256-byte
// buffer (at most 255 characters), with its terminating zero byte.
void SendRequest(QvGameContext* ctx, const char* prefix, const char* text);

// qv_CvarVal and QV_CVAR=: "BB" and at most 255 characters of the name.
void SendCvarValueRequest(QvGameContext* ctx, const char* name);

// A "qv_ypg_" line: "A" and at most 1099 characters of the line as typed.
void ForwardLine(QvGameContext* ctx, const char* line);

// QV_NETSTAT: prints the traffic since the last report and restarts it.
void PrintTrafficStatistics(QvGameContext* ctx, uint32_t now);

}  // namespace qv
