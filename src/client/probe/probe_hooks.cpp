// probe/probe_hooks.cpp -- the hooks of the test build of the library.
//
// Linked only into qvcl_probe, never into the product: a library-level test
// can set the tick count that the client reads, so frame pacing can be
// checked without waiting in real time, and can make the client fault on
// purpose at its next file or heap operation, so the frame pass's exception
// guard can be seen at work through `cb` and `ca` alone.
#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "base/platform/platform.h"
#include "base/util/fault_injection.h"
#include "quorvane/host.h"

#if defined(_WIN32)
// The one system call the probe makes itself, declared here so that the
// probe stays free of system headers.
extern "C" __declspec(dllimport) void __stdcall RaiseException(unsigned long code, unsigned long flags,
                                                               unsigned long count, const unsigned long* args);
#endif

namespace {

std::atomic<uint32_t> g_probe_ticks{0};
uint32_t probe_ticks() { return g_probe_ticks.load(); }

// The fault that the next planned operation raises (see qv_probe_fault).
std::atomic<int32_t> g_fault_kind{0};

void raise_fault(qv::fault::Op) {
    switch (g_fault_kind.load()) {
        case 1: {  // access violation: a write to the lowest page
            volatile uintptr_t address = 8;
            *reinterpret_cast<volatile int*>(address) = 1;
            break;
        }
        case 2:  // illegal instruction
            __builtin_trap();
        case 3: {  // integer division by zero
            volatile int dividend = 1000;  // both unknown, or 1 / x is folded into a comparison
            volatile int zero = 0;
            volatile int quotient = dividend / zero;
            (void)quotient;
            break;
        }
        case 4:  // a software exception of error severity
#if defined(_WIN32)
            RaiseException(0xE0514301u, 0, 0, nullptr);
#endif
            break;
        case 5:  // a C++ exception
            throw std::runtime_error("probe fault");
        default:
            break;
    }
}

}  // namespace

// Sets the client's clock to `ticks` milliseconds from now on.
extern "C" __attribute__((visibility("default"))) void QV_CDECL qv_probe_set_ticks(uint32_t ticks) {
    g_probe_ticks.store(ticks);
    qv::plat::set_tick_source(probe_ticks);
}

// Makes the next operation of the kind `op` (fault::Op: 0 open, 1 read,
// 2 write, 3 rename, 4 delete, 5 allocation) raise the fault `kind`: 1 an
// access violation, 2 an illegal instruction, 3 an integer division by
// zero, 4 a software exception (Windows), 5 a C++ exception.  Kind 0 or an
// unknown op disarms.  One shot: the plan is gone once it has fired.
extern "C" __attribute__((visibility("default"))) void QV_CDECL qv_probe_fault(int32_t op, int32_t kind) {
    if (kind <= 0 || op < 0 || op >= static_cast<int32_t>(qv::fault::kOpCount)) {
        qv::fault::disarm();
        return;
    }
    g_fault_kind.store(kind);
    qv::fault::Plan plan;
    plan.ops = qv::fault::bit(static_cast<qv::fault::Op>(op));
    plan.fail_at = 1;
    plan.trap = raise_fault;
    qv::fault::arm(plan);
}
