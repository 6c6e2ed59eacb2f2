// base/util/memory.cpp -- heap allocations, with planned failures for tests.
#include "base/util/memory.h"

#include <cstdlib>

#include "base/util/fault_injection.h"

namespace qv {

void* mem_alloc(size_t size) {
    if (fault::should_fail(fault::kAlloc)) return nullptr;
    return std::malloc(size ? size : 1);
}

void mem_free(void* p) { std::free(p); }

void* mem_resize(void* p, size_t size) {
    if (fault::should_fail(fault::kAlloc)) return nullptr;
    return std::realloc(p, size ? size : 1);
}

void mem_fail_after(int n) {
    if (n <= 0) {
        fault::disarm();
        return;
    }
    fault::Plan plan;
    plan.ops = fault::bit(fault::kAlloc);
    plan.fail_at = static_cast<uint32_t>(n);
    fault::arm(plan);
}

}  // namespace qv
