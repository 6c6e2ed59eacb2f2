// top/periodic.cpp -- the periodic pass: all timed work of the client.
//
// Each job does a small step per pass so that the pass fits into a frame.
// Jobs run in a fixed order; the ones after the cvar step run only while
// the pass has used less than its 40 ms.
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
    ContinueCvarReport(ctx);
    if (!is_connected()) return 1;
    // Connected: the one-time update-file import joins here before the cvar
    // step, and the install job and the master query after it, within the
    // pass budget, as their subsystems land.
    EvaluateCvarChecks(ctx, now);
    return 1;
}

const PeriodicState& periodic_state() { return g_periodic; }
void periodic_reset() { g_periodic = PeriodicState{}; }

}  // namespace qv
