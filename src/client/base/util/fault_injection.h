// base/util/fault_injection.h -- planned failures of file operations and
// allocations, for tests.
//
// The platform layer (file open, rename and delete; the File object's reads,
// writes and commits), the heap (mem_alloc) and the signature check's start
// of its cryptography ask should_fail() at every operation.  With no plan
// armed that is one relaxed load and a branch.  A test arms a plan: the
// operations of the chosen kinds are counted from then on, and the n-th of
// them fails (and, in persistent mode, every one after it), or calls a trap
// instead, which lets a test build fault on purpose.  Nothing in the shipped
// library arms a plan; the product exports no way to reach these functions.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::fault {

// kCrypto: the start of the cryptography library behind the signature
// checks (counted by each attempt to start it).
enum Op : unsigned { kOpen, kRead, kWrite, kRename, kDelete, kAlloc, kCrypto, kOpCount };

constexpr unsigned bit(Op op) { return 1u << op; }
constexpr unsigned kFileOps = bit(kOpen) | bit(kRead) | bit(kWrite) | bit(kRename) | bit(kDelete);
constexpr unsigned kAllOps = kFileOps | bit(kAlloc);

const char* op_name(Op op);

// Called in place of failing the chosen operation, when set.  A trap that
// returns lets the operation fail as planned.
using Trap = void (*)(Op op);

struct Plan {
    unsigned ops = 0;        // kinds that count (bit mask)
    uint32_t fail_at = 0;    // the fail_at-th counted operation fails (1 = the next); 0 = count only
    bool persistent = false; // every counted operation after it fails too
    Trap trap = nullptr;
};

void arm(const Plan& plan);
void disarm();
uint32_t counted();   // operations of the planned kinds since arm()
uint32_t injected();  // failures injected since arm()

namespace detail {
extern std::atomic<unsigned> g_armed_ops;
bool should_fail_slow(Op op);
}  // namespace detail

// True when this operation must fail.
inline bool should_fail(Op op) {
    return detail::g_armed_ops.load(std::memory_order_relaxed) != 0 && detail::should_fail_slow(op);
}

}  // namespace qv::fault
