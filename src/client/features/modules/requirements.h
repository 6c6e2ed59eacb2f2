// features/modules/requirements.h -- the module versions a server's control
// message requires: the agent and the client library brought in line with
// them from what is on disk, the server asked for what is not, and distress
// reported for installs that fail.
//
// The control message itself (its numbers, the channel key, the
// acknowledgement) is serverlink's; the step that joins the two is the
// dispatcher's (top).  Only the host's thread calls any of this.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

enum class ModuleLine {
    in_line,   // both versions are the ones required: the message is acknowledged
    waiting,   // a file or an update still arriving, or an install still running, may bring them
    stepped,   // they differ and took their step: an install, a request, a refusal
};

// One control message's requirements.  First a finished install's next
// step and the agent on disk at start; then, while versions differ and
// nothing is waited for, the agent of another version goes, an install is
// made or the server is asked for the package ("<letter>w <required>
// <held>"), and a required client older than this one is refused (once
// per server and version).
ModuleLine BringModulesInLine(QvGameContext* ctx, int32_t required_client, int32_t required_agent);

// A new server period: the refusal of an older client is shown again.
void requirements_on_server_change();

void requirements_reset();

}  // namespace qv
