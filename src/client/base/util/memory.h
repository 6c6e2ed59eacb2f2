// base/util/memory.h -- the client's heap allocations.
//
// Every owned buffer of the client (record-list arrays, queued event texts,
// image records) comes from here, so that tests can make allocation fail at a
// chosen point and every failure path can be reached.
#pragma once

#include <cstddef>

namespace qv {

void* mem_alloc(size_t size);  // nullptr on failure
void mem_free(void* p);
// Grows or shrinks p (nullptr: a new block), keeping its bytes; on failure
// nullptr, and p stays as it was.
void* mem_resize(void* p, size_t size);

// Test hook: the n-th allocation from now fails (1 = the next one); 0 turns
// every planned failure off (base/util/fault_injection.h has the general form).
void mem_fail_after(int n);

}  // namespace qv
