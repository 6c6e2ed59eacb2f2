// base/platform/screen.cpp -- which screen backend the client uses: the system's
// own, or one that a test installed in its place.
#include "base/platform/screen.h"

#include "base/util/state_reset.h"

namespace qv::plat {

namespace {
const ScreenBackend* g_screen_override = nullptr;
QV_STATE_KEPT("the test program's screen", g_screen_override);
}

const ScreenBackend& screen() { return g_screen_override ? *g_screen_override : native_screen_backend(); }

void set_screen_backend(const ScreenBackend* backend) { g_screen_override = backend; }

}  // namespace qv::plat
