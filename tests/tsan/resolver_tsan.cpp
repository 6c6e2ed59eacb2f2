// resolver_tsan.cpp -- the resolver stress run on its own, for the x86-64
// ThreadSanitizer build (the sanitizer does not support i386).
#include <cstdio>

#include "base/platform/platform.h"
#include "base/util/state_reset.h"
#include "resolver_stress.h"

int main() {
    qv::plat::set_name_lookup(qvtest::fake_lookup);
    const std::string failure = qvtest::run_resolver_stress(300, 3);
    // As the library's unload: the threads that ran are waited for.
    qv::reset_all_state();
    qv::plat::set_name_lookup(nullptr);
    if (!failure.empty()) {
        std::printf("resolver stress failed: %s\n", failure.c_str());
        return 1;
    }
    std::printf("resolver stress passed\n");
    return 0;
}
