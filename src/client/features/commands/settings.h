// features/commands/settings.h -- the three handlers that show and change
// settings from console and script lines, and the effects that follow.
#pragma once

#include <cstdint>

#include "base/settings.h"
#include "quorvane/host.h"

namespace qv {

// ---- the handlers ----------------------------------------------------------------
//
// Each handler is given the setting's name as the registry writes it, the
// prepared command line and the value's storage.  The line names the setting
// when it begins with the name (any case) followed by a space or its end; the
// space is then overwritten with a terminator and the rest is the value text.
// A handler returns 1 when the line named its setting, else 0 and leaves the
// line alone.

// Signed decimal limited to min..max (exchanged when min > max); an empty
// value only shows "%s = %d (%d to %d)".
int SetIntegerSetting(QvGameContext* ctx, const char* name, char* line, int32_t* value, int32_t min, int32_t max);
// 0 or 1 through the argument number reader; shows "%s = %d (0=No, 1=Yes)".
int SetYesNoSetting(QvGameContext* ctx, const char* name, char* line, int32_t* value);
// Text of at most max_length characters (value holds max_length + 1 bytes);
// one pair of enclosing double quotes is removed.  Shows "%s = %s", with one
// asterisk per character when masked.
int SetTextSetting(QvGameContext* ctx, const char* name, char* line, char* value, int32_t max_length,
                   bool masked = false);

// Tries every setting of the registry in its order, keyword settings
// included, and runs the setting's effect when the line named it.
// saved_system is QV_SYSTEM as it stood when the interpreter began the line;
// a change of it is refused while connected to a server.  Returns 1 when the
// line named a setting.
int HandleSettingLine(QvGameContext* ctx, char* line, int32_t saved_system);

}  // namespace qv
