// top/periodic.cpp -- the periodic pass: all timed work of the client.
//
// Each job does a small step per pass so that the pass fits into a frame:
// every due screenshot slot, a finished web update check and the next lines
// of a cvar report; then, while the player is on a server, the one-time
// update-file import, the cvar step and, if the pass has time left, the
// install job of the 'C' transfers and the master query.
#include "top/periodic.h"

#include "base/client_state.h"
#include "base/util/state_reset.h"
#include "top/frame_pass.h"
#include "features/cvarchecks/cvar_checks.h"
#include "base/platform/platform.h"
#include "features/screenshots/jobs.h"
#include "features/modules/install.h"
#include "features/modules/module_db.h"
#include "features/modules/transfer.h"
#include "features/modules/web_update.h"
#include "base/settings.h"
#include "base/util/ticks.h"

namespace qv {

namespace {
constexpr int32_t kPassBudget = 40;  // ms; later jobs wait for the next pass
PeriodicState g_periodic{};
QV_STATE_RESET(top, periodic_reset, g_periodic);
}

int RunPeriodicWork(QvGameContext* ctx) {
    if (!client_enabled()) return 0;
    const uint32_t now = plat::ticks();
    ++g_periodic.pass_counter;
    RunScreenshotSlots(ctx, now);
    poll_database_update(ctx);  // an update read by its worker, a write of qvcl.db; at once when none
    PollWebUpdate(ctx);  // a finished web update check, connected or not
    PollInstall(ctx);    // the next step of a module install whose file work is done
    // The jobs below are asked only when they have work: most passes have
    // none, and a call that finds nothing to do still costs its frame.
    if (cvar_report_pending()) ContinueCvarReport(ctx);
    if (!is_connected()) return 1;
    if (!g_periodic.import_done) {
        g_periodic.import_done = 1;
        if (settings().lan != 1) RunUpdateFileJob(ctx);
    }
    EvaluateCvarChecks(ctx, now);
    if (tick_elapsed(plat::ticks(), now) >= kPassBudget) return 1;
    if (packet_transfer_count() > 0) RunInstallJob(ctx, now);
    RunMasterQuery(ctx, now);
    return 1;
}

const PeriodicState& periodic_state() { return g_periodic; }
void periodic_reset() { g_periodic = PeriodicState{}; }

}  // namespace qv
