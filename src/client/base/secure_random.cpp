// base/secure_random.cpp -- uniform values from the system's cryptographic
// generator, through libsodium or the platform layer.
#include "base/secure_random.h"

#include <sodium.h>

#include <atomic>

#include "base/platform/platform.h"
#include "base/util/state_reset.h"

namespace qv {

namespace {

std::atomic<SodiumInit> g_sodium_init{nullptr};
QV_STATE_KEPT("the test program's seam", g_sodium_init);

// sodium_init answers 0 the first time, 1 once it has run, -1 on failure;
// it is cheap and safe to call again.
bool sodium_ready() {
    SodiumInit init = g_sodium_init.load(std::memory_order_acquire);
    return (init ? init() : sodium_init()) >= 0;
}

// The same rejection rule as randombytes_uniform: values below
// 2^32 mod upper_bound are drawn again, so that every remainder is equally
// likely.
bool platform_uniform(uint32_t upper_bound, uint32_t& out) {
    const uint32_t low = static_cast<uint32_t>(-upper_bound) % upper_bound;
    for (;;) {
        uint32_t r = 0;
        if (!plat::random_bytes(&r, sizeof r)) return false;
        if (r >= low) {
            out = r % upper_bound;
            return true;
        }
    }
}

}  // namespace

bool secure_random_uniform(uint32_t upper_bound, uint32_t& out) {
    out = 0;
    if (upper_bound < 2) return true;
    if (sodium_ready()) {
        out = randombytes_uniform(upper_bound);
        return true;
    }
    return platform_uniform(upper_bound, out);
}

void set_sodium_init(SodiumInit init) { g_sodium_init.store(init, std::memory_order_release); }

}  // namespace qv
