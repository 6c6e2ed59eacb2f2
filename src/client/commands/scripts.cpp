// commands/scripts.cpp -- command scripts and the configuration files.
#include "commands/scripts.h"

namespace qv {

int LoadCommandScript(QvGameContext* /*ctx*/, const char* /*name*/, int32_t /*depth*/, bool /*report_missing*/) {
    return 0;
}

}  // namespace qv
