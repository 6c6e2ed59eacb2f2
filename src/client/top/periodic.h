// top/periodic.h -- the periodic pass: all timed work of the client.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

struct PeriodicState {
    uint32_t pass_counter;  // passes that found the client enabled
    int32_t import_done;    // the one-time update-file import has run
};

// 0 when the client is disabled, else 1.
int RunPeriodicWork(QvGameContext* ctx);

const PeriodicState& periodic_state();
void periodic_reset();

}  // namespace qv
