// base/util/state_reset.cpp -- the registered resets and the one place that runs them.
#include "base/util/state_reset.h"

namespace qv {

namespace {
StateReset* g_first = nullptr;  // built at static construction, never reset
QV_STATE_KEPT("the registrations themselves, made once at load", g_first);
}  // namespace

bool register_state_reset(StateReset& entry) {
    entry.next = g_first;
    g_first = &entry;
    return true;
}

void reset_all_state() {
    const ResetStage order[] = {ResetStage::workers, ResetStage::top, ResetStage::features, ResetStage::base};
    for (ResetStage stage : order)
        for (StateReset* e = g_first; e; e = e->next)
            if (e->stage == stage) e->reset();
}

const StateReset* state_resets() { return g_first; }

}  // namespace qv
