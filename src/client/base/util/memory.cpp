// base/util/memory.cpp -- heap allocations with a failure hook for tests.
#include "base/util/memory.h"

#include <cstdlib>

namespace qv {

namespace {
int g_fail_countdown = 0;
}

void* mem_alloc(size_t size) {
    if (g_fail_countdown > 0 && --g_fail_countdown == 0) return nullptr;
    return std::malloc(size ? size : 1);
}

void mem_free(void* p) { std::free(p); }

void mem_fail_after(int n) { g_fail_countdown = n; }

}  // namespace qv
