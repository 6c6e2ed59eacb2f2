// features/commands/scripts.h -- command scripts and the configuration files.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// Runs the lines of a script in the client directory.  report_missing prints
// a line when the file cannot be opened.  Returns 1 when the file was run.
int LoadCommandScript(QvGameContext* ctx, const char* name, int32_t depth, bool report_missing);

}  // namespace qv

namespace qv {

// qv_WriteCfg: writes the settings file named by tail (qvcl.cfg when empty)
// and qvcllog.cfg.
void WriteSettingsFiles(QvGameContext* ctx, const char* tail);

// Rewrites qvsys.cfg with the current QV_SYSTEM value.
void WriteSystemFile(QvGameContext* ctx);

}  // namespace qv
