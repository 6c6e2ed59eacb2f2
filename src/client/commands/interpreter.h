// commands/interpreter.h -- the console command interpreter.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// Runs one console or script line.  The line is changed in place; length is
// the byte count the event carried (not used); depth is 0 for console lines
// and grows by one per nested script.  Always returns 1.
int ExecuteCommandLine(QvGameContext* ctx, int32_t length, char* line, int32_t depth);

// Completes the partly typed command in buffer, in place (host call 51).
int CompleteCommand(QvGameContext* ctx, char* buffer);

void interpreter_reset();

}  // namespace qv
