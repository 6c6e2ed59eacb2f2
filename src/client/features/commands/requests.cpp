// features/commands/requests.cpp -- the player's requests to the server and the
// traffic statistics.
//
// The client only formats and sends the requests; the server's answers
// arrive as server messages.
#include "features/commands/requests.h"

#include "base/console.h"
#include "base/client_state.h"
#include "base/util/ticks.h"
#include "features/serverlink/framing.h"
#include "base/util/text.h"

#include <string>

namespace qv {

void SendRequest(QvGameContext* ctx, const char* prefix, const char* text) {
    char message[256];
    const size_t n = format_cut(message, sizeof message, "%s%s", prefix, text);
    SendToServer(ctx, static_cast<int32_t>(n + 1), message);
}

void SendCvarValueRequest(QvGameContext* ctx, const char* name) {
    char message[2 + 255 + 1] = "BB";
    copy_cut(message + 2, sizeof message - 2, name);
    SendToServer(ctx, static_cast<int32_t>(std::char_traits<char>::length(message) + 1), message);
}

void ForwardLine(QvGameContext* ctx, const char* line) {
    char message[1 + 1099 + 1] = "A";
    copy_cut(message + 1, sizeof message - 1, line);
    SendToServer(ctx, static_cast<int32_t>(std::char_traits<char>::length(message) + 1), message);
}

void PrintTrafficStatistics(QvGameContext* ctx, uint32_t now) {
    const FrameState& f = frame_state();
    const uint32_t start = f.traffic_seen ? f.first_traffic : now;
    uint32_t seconds = static_cast<uint32_t>(tick_elapsed(now, start)) / 1000u;
    if (seconds == 0) seconds = 1;
    ConsolePrint(ctx, 0, "Last %lu Second%s: In=%lu bytes; Out=%lu bytes", static_cast<unsigned long>(seconds),
                 seconds >= 2 ? "s" : "", static_cast<unsigned long>(f.bytes_received),
                 static_cast<unsigned long>(f.bytes_sent));
    restart_traffic_statistics(now);
}

}  // namespace qv
