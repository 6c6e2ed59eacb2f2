// refserver/admin_commands.h -- the admin's command lines of qvserver-ref,
// read and checked before anything goes to the client: a command with
// missing, extra or out-of-range arguments is refused with a line that
// says why (its usage, or the bound it breaks), and nothing is sent.
#pragma once

#include <cstdint>

#include "server/packets.h"

namespace qvrefserver {

enum class AdminWord {
    quit, help, require, say, binds, cvars, usercvars, changedcvars, names, challenge, file, value, lvalue,
    agent, control, rekey, rules, screenshot, forge,
};

// The screenshot options' bounds: the client raises a smaller region to
// 10 pixels without a word, and takes positions in percent and the steps
// 1, 2 and 4 only.
inline constexpr int32_t kShotSmallestSide = 10;
inline constexpr int32_t kShotLargestSide = 8192;

struct AdminCommand {
    AdminWord word;
    char text[qvsrv::kMaxMessage + 1];  // the text or name argument ("" when none); forge: all its words
    uint32_t numbers[5];   // challenge X Y, rekey K1..K4, agent CODE, require N, screenshot options
    int32_t count;         // numbers given
    bool client;           // require: client (else agent)
};

enum class AdminRead {
    run,      // command filled in
    empty,    // a blank line
    unknown,  // not a command (forge counts only for a hostile server)
    refused,  // why holds the admin's line
};

// Reads one admin line.
AdminRead read_admin_command(const char* line, bool hostile, AdminCommand& out, char* why, int why_size);

// "say TEXT | binds [TEXT] | ...": every command's usage, for the help line.
void admin_command_list(bool hostile, char* out, int size);

}  // namespace qvrefserver
