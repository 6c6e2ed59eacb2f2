// commands/interpreter.cpp -- the console command interpreter.
#include "commands/interpreter.h"

#include <cstring>

#include "core/console.h"

namespace qv {

int ExecuteCommandLine(QvGameContext* ctx, int32_t /*length*/, char* line, int32_t /*depth*/) {
    if (!line || line[0] == '\0') return 1;
    if (char* comment = std::strstr(line, "//")) *comment = '\0';
    ConsolePrint(ctx, 0, "Unknown Command/Setting: %s", line);
    return 1;
}

int CompleteCommand(QvGameContext* /*ctx*/, char* /*buffer*/) { return 0; }

void interpreter_reset() {}

}  // namespace qv
