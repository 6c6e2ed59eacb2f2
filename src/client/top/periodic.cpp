// top/periodic.cpp -- the periodic pass: all timed work of the client.
//
// Each job does a small step per pass so that the pass fits into a frame:
// first every due screenshot slot, then, while the player is on a server,
// the cvar step.
#include "top/periodic.h"

#include "base/client_state.h"
#include "top/frame_pass.h"
#include "features/cvarchecks/cvar_checks.h"
#include "base/platform/platform.h"
#include "features/screenshots/jobs.h"

namespace qv {

namespace {
PeriodicState g_periodic{};
}

int RunPeriodicWork(QvGameContext* ctx) {
    if (!client_enabled()) return 0;
    const uint32_t now = plat::ticks();
    ++g_periodic.pass_counter;
    RunScreenshotSlots(ctx, now);
    if (!is_connected()) return 1;
    EvaluateCvarChecks(ctx, now);
    return 1;
}

const PeriodicState& periodic_state() { return g_periodic; }
void periodic_reset() { g_periodic = PeriodicState{}; }

}  // namespace qv
