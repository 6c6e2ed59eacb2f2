// features/commands/interpreter.h -- the console command interpreter: the command
// table, the upper-case keywords, console completion and the screenshot
// options command.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// Runs one console or script line.  The line is changed in place; length is
// the byte count the event carried (not used); depth is 0 for console lines
// and grows by one per nested script.  Always returns 1.
int ExecuteCommandLine(QvGameContext* ctx, int32_t length, char* line, int32_t depth);

// Completes the partly typed command in buffer, in place (host call 51): one
// matching command or setting name is written out with a blank after it;
// several are listed with their help texts.  Returns 0.
int CompleteCommand(QvGameContext* ctx, char* buffer);

// qv_SsOptions with the text after the command name: up to five numbers
// (width, height, X, Y, sample rate), kept or refused as a whole.  The text
// is terminated in place while it is read.
void SetScreenshotOptions(QvGameContext* ctx, char* text);

// The limiter of lines forwarded to the server: true when a line may leave
// at tick now (and counts it); at most two per window of 2000 ms.
bool admit_forwarded_line(uint32_t now);

// The upper-case keywords whose texts are built at run time.
const char* remote_command_keyword();  // sends a remote command to the server
const char* host_query_keyword();      // shows the host's answer to query 113
const char* host_state_keyword();      // shows the host's answer to query 112

void interpreter_reset();

}  // namespace qv
