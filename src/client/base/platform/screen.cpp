// base/platform/screen.cpp -- which screen backend the client uses: the system's
// own, or one that a test installed in its place.
#include "base/platform/screen.h"

namespace qv::plat {

namespace {
const ScreenBackend* g_screen_override = nullptr;
}

const ScreenBackend& screen() { return g_screen_override ? *g_screen_override : native_screen_backend(); }

void set_screen_backend(const ScreenBackend* backend) { g_screen_override = backend; }

}  // namespace qv::plat
