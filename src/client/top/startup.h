// top/startup.h -- start-up, the version line and unload.
#pragma once

#include "quorvane/host.h"

namespace qv {

// Runs start-up if it has not completed.  true on success, also when the
// client stays disabled; false when the host interface is unusable.
bool InitialiseClient(QvGameContext* ctx);

// Sets the message prefix and, when enabled, runs qvcl.cfg and qvsys.cfg.
void LoadStartupConfiguration(QvGameContext* ctx);

// Before start-up has run, an empty message prefix gets the default one, so
// that what a disabled or failing client prints is shown under its name.
void claim_message_prefix(QvGameContext* ctx);

// The text `cb` and `ca` hand back when start-up fails.
const char* init_failure_text();

// Releases everything the client holds, in reverse order of construction;
// writes nothing and never calls the host.  Leaves every subsystem in its
// load-time state.
void unload_client();

}  // namespace qv
