// platform/platform_common.cpp -- backend-independent parts of the seam: the
// replaceable tick source.
#include "platform/platform.h"

#include <atomic>

namespace qv::plat {

uint32_t system_ticks();  // each backend defines it

namespace {
std::atomic<TickSource> g_tick_source{nullptr};
}

uint32_t ticks() {
    TickSource source = g_tick_source.load(std::memory_order_relaxed);
    return source ? source() : system_ticks();
}

void set_tick_source(TickSource source) { g_tick_source.store(source, std::memory_order_relaxed); }

}  // namespace qv::plat
