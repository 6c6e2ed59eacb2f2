// features/modules/distress.h -- distress reports: what the client does
// when it cannot bring its modules in line.  Rate-limited to one per 30 s;
// the masters hear of every report, the web update check joins from the
// third, the game server from the fifth.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// One distress report with text (at most 1000 characters are used).
void ReportDistress(QvGameContext* ctx, const char* text);

// Reports made since the versions last matched.
int32_t distress_counter();
// The control message, when both module versions match again.
void reset_distress_counter();
// Tick of the last report that was not suppressed; 0 = none yet.
uint32_t last_distress_time();
// A report was made less than 30000 ms before now.
bool distress_made_within_interval(uint32_t now);

void distress_reset();

}  // namespace qv
