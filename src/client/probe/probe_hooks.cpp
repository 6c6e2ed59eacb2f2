// probe/probe_hooks.cpp -- the clock hook of the test build of the library.
//
// Linked only into qvcl_probe, never into the product: it lets a
// library-level test set the tick count that the client reads, so frame
// pacing can be checked without waiting in real time.
#include <atomic>
#include <cstdint>

#include "base/platform/platform.h"
#include "quorvane/host.h"

namespace {
std::atomic<uint32_t> g_probe_ticks{0};
uint32_t probe_ticks() { return g_probe_ticks.load(); }
}  // namespace

// Sets the client's clock to `ticks` milliseconds from now on.
extern "C" __attribute__((visibility("default"))) void QV_CDECL qv_probe_set_ticks(uint32_t ticks) {
    g_probe_ticks.store(ticks);
    qv::plat::set_tick_source(probe_ticks);
}
