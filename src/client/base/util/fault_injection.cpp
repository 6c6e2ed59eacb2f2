// base/util/fault_injection.cpp -- the counter behind planned failures.
//
// Operations may come from more than one thread (the host's and a worker),
// so the counters are atomic; tests arm and disarm on the host's thread.
#include "base/util/fault_injection.h"

#include <atomic>

#include "base/util/state_reset.h"

namespace qv::fault {

namespace detail {
std::atomic<unsigned> g_armed_ops{0};
}

namespace {
std::atomic<uint32_t> g_fail_at{0};
std::atomic<bool> g_persistent{false};
std::atomic<Trap> g_trap{nullptr};
std::atomic<uint32_t> g_counted{0};
std::atomic<uint32_t> g_injected{0};
QV_STATE_KEPT("the test's fault plan, armed and disarmed by the test", detail::g_armed_ops, g_fail_at, g_persistent,
              g_trap, g_counted, g_injected);
}  // namespace

const char* op_name(Op op) {
    switch (op) {
        case kOpen: return "open";
        case kRead: return "read";
        case kWrite: return "write";
        case kRename: return "rename";
        case kDelete: return "delete";
        case kAlloc: return "alloc";
        case kCrypto: return "crypto";
        case kOpCount: break;
    }
    return "?";
}

void arm(const Plan& plan) {
    detail::g_armed_ops = 0;
    g_fail_at = plan.fail_at;
    g_persistent = plan.persistent;
    g_trap = plan.trap;
    g_counted = 0;
    g_injected = 0;
    detail::g_armed_ops = plan.ops;
}

void disarm() {
    detail::g_armed_ops = 0;
    g_trap = nullptr;
}

uint32_t counted() { return g_counted; }
uint32_t injected() { return g_injected; }

bool detail::should_fail_slow(Op op) {
    if (!(g_armed_ops.load(std::memory_order_relaxed) & bit(op))) return false;
    const uint32_t n = ++g_counted;
    const uint32_t at = g_fail_at;
    if (at == 0 || n < at || (n > at && !g_persistent)) return false;
    ++g_injected;
    if (Trap trap = g_trap.load()) {
        if (!g_persistent) disarm();  // a trap that raises never comes back to do it
        trap(op);
    }
    return true;
}

}  // namespace qv::fault
