// exception_guard_test.cpp -- run_guarded on its own: a body that returns,
// one that throws, and on Windows one that faults; guards inside guards;
// and, on Windows, exceptions that are no faults (a debug-output exception
// that the system handles itself) passing through untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "base/platform/exception_guard.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qvtest {
namespace {

using qv::plat::run_guarded;

// Volatile, so that no step of a body moves across the fault.
struct Trace {
    volatile int before = 0;
    volatile int after = 0;
};

void returns(void* p) {
    auto* t = static_cast<Trace*>(p);
    t->before = t->before + 1;
    t->after = t->after + 1;
}

void throws(void* p) {
    auto* t = static_cast<Trace*>(p);
    t->before = t->before + 1;
    throw std::runtime_error("from the body");
}

TEST(ExceptionGuard, ReturnsWhetherTheBodyRanToItsEnd) {
    Trace t;
    EXPECT_TRUE(run_guarded(returns, &t));
    EXPECT_EQ(t.after, 1);
    Trace u;
    EXPECT_FALSE(run_guarded(throws, &u));
    EXPECT_EQ(u.before, 1);
    EXPECT_EQ(u.after, 0);
}

#if defined(_WIN32)

void* chain_head() {
    void* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void faults(void* p) {
    auto* t = static_cast<Trace*>(p);
    t->before = t->before + 1;
    volatile uintptr_t address = 8;
    *reinterpret_cast<volatile int*>(address) = 1;
    t->after = t->after + 1;
}

void divides_by_zero(void* p) {
    auto* t = static_cast<Trace*>(p);
    t->before = t->before + 1;
    volatile int dividend = 7, zero = 0;
    volatile int q = dividend / zero;
    (void)q;
    t->after = t->after + 1;
}

// A guard inside the body of another: the inner one takes the fault, the
// outer body goes on.
void nests(void* p) {
    auto* t = static_cast<Trace*>(p);
    t->before = t->before + 1;
    Trace inner;
    if (!run_guarded(faults, &inner) && inner.before == 1 && inner.after == 0) t->after = t->after + 1;
}

void prints_debug_output(void* p) {
    OutputDebugStringA("guard test\n");  // raised and handled inside the system
    returns(p);
}

TEST(ExceptionGuard, StructuredExceptionsEndTheBody) {
    const void* head = chain_head();
    for (auto body : {faults, divides_by_zero}) {
        Trace t;
        EXPECT_FALSE(run_guarded(body, &t));
        EXPECT_EQ(t.before, 1);
        EXPECT_EQ(t.after, 0);
        EXPECT_EQ(chain_head(), head) << "the guard's record left the handler chain";
    }
    // Again and again: nothing of the first recovery is left in the way.
    for (int i = 0; i < 100; ++i) {
        Trace t;
        ASSERT_FALSE(run_guarded(faults, &t));
    }
    EXPECT_EQ(chain_head(), head);
    Trace t;
    EXPECT_TRUE(run_guarded(returns, &t));
    EXPECT_EQ(chain_head(), head);
}

TEST(ExceptionGuard, GuardsNest) {
    const void* head = chain_head();
    Trace t;
    EXPECT_TRUE(run_guarded(nests, &t));
    EXPECT_EQ(t.after, 1);
    EXPECT_EQ(chain_head(), head);
}

TEST(ExceptionGuard, ExceptionsThatAreNoFaultsPassThrough) {
    Trace t;
    EXPECT_TRUE(run_guarded(prints_debug_output, &t));
    EXPECT_EQ(t.after, 1);
}

#endif  // _WIN32

}  // namespace
}  // namespace qvtest
