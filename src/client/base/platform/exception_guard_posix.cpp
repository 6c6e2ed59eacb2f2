// base/platform/exception_guard_posix.cpp -- the guard without structured
// exceptions: C++ exceptions only (exception_guard.h says why not signals).
#if !defined(_WIN32)

#include "base/platform/exception_guard.h"

namespace qv::plat {

bool run_guarded(GuardedBody body, void* arg) {
    try {
        body(arg);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qv::plat

#endif  // !_WIN32
