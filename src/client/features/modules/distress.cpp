// features/modules/distress.cpp -- distress reports and their escalation.
#include "features/modules/distress.h"

#include <cstring>

#include "base/client_state.h"
#include "base/platform/platform.h"
#include "base/settings.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"
#include "base/util/ticks.h"
#include "features/modules/module_db.h"
#include "features/modules/resolver.h"
#include "features/modules/web_update.h"
#include "features/serverlink/framing.h"

namespace qv {

namespace {

constexpr int32_t kDistressInterval = 30000;
constexpr int32_t kServerHearsFrom = 5;
constexpr int32_t kWebUpdateFrom = 3;
constexpr size_t kMaxDistressText = 1000;
constexpr size_t kMaxRequest = 1024;

struct DistressState {
    int32_t counter;
    uint32_t last_time;  // 0 = none yet
    int32_t reported;    // a report was made (the tick itself may be 0)
};

DistressState g_distress{};
QV_STATE_RESET(features, distress_reset, g_distress);

}  // namespace

void ReportDistress(QvGameContext* ctx, const char* text) {
    const uint32_t now = plat::ticks();
    if (distress_made_within_interval(now)) return;
    g_distress.reported = 1;
    g_distress.last_time = now;
    char message[kMaxDistressText + 2];
    message[0] = 'P';
    copy_cut(message + 1, kMaxDistressText + 1, text ? text : "");
    ++g_distress.counter;
    if (g_distress.counter >= kServerHearsFrom)
        SendToServer(ctx, static_cast<int32_t>(std::strlen(message) + 1), message);
    if (settings().lan == 1) return;
    if (g_distress.counter >= kWebUpdateFrom) WebUpdateCheck(ctx, false);
    ModuleDatabase& db = module_database_mut();
    for (int i = 0; i < db.count; ++i) {
        MasterEntry& m = db.entries[i];
        if (m.id == 0 || m.id == 1) continue;
        char request[kMaxRequest + 1];
        const size_t n = build_master_request(request, sizeof request);
        if (m.host[0] != '\0') {
            m.address[0] = '\0';
            if (const char* a = ResolveHostName(m.host)) copy_cut(m.address, 16, a);
        }
        // A name that has not resolved yet leaves no address to send to: the
        // host is promised a numeric one, and an empty text turned into an
        // address by a host could carry the request key to the local network.
        // The lookup runs meanwhile, for the next report.
        if (m.address[0] == '\0') continue;
        if (ctx->send_to) ctx->send_to(m.address, m.port & 0xFFFF, static_cast<int32_t>(n + 1), request);
        count_sent_packet(static_cast<uint32_t>(n + 1));
    }
}

int32_t distress_counter() { return g_distress.counter; }
void reset_distress_counter() { g_distress.counter = 0; }
uint32_t last_distress_time() { return g_distress.last_time; }
bool distress_made_within_interval(uint32_t now) {
    return g_distress.reported && tick_elapsed(now, g_distress.last_time) < kDistressInterval;
}
void distress_reset() { g_distress = DistressState{}; }

}  // namespace qv
