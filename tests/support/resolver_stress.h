// resolver_stress.h -- the host's side and the resolver thread at full
// speed together: many names, the cache growing past 64 records while the
// resolver works, lookups that take time, names that never resolve.  Used
// by the unit tests (under the sanitizers of the i386 build) and by the
// x86-64 ThreadSanitizer build of the resolver alone.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "fake_names.h"
#include "features/modules/resolver.h"

namespace qvtest {

inline std::string stress_address(int i) {
    return "10." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250) + "." + std::to_string(i % 7 + 1);
}

inline std::string stress_name(int i, int round) {
    std::string name = "host" + std::to_string(i) + ".stress.example";
    if (round % 2) name = upper(name);  // the cache compares without regard to case
    return name;
}

// "" when every answer was right and everything resolved; else what failed.
inline std::string run_resolver_stress(int names, int never) {
    fake_names_clear();
    for (int i = 0; i < names; ++i) fake_name(stress_name(i, 0), stress_address(i));
    fake_names().delay_ms = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0;; ++round) {
        const int asked = names < 8 * (round + 1) ? names : 8 * (round + 1);
        int resolved = 0;
        for (int i = 0; i < asked; ++i) {
            const std::string name = stress_name(i, round);
            const char* a = qv::ResolveHostName(name.c_str());
            if (!a) continue;
            if (stress_address(i) != a) return name + " answered " + a + ", not " + stress_address(i);
            ++resolved;
        }
        for (int j = 0; j < never; ++j) {
            const std::string name = "never" + std::to_string(j) + ".stress.example";
            if (qv::ResolveHostName(name.c_str())) return name + " resolved";
        }
        if (resolved == names) break;
        if (std::chrono::steady_clock::now() > deadline)
            return "only " + std::to_string(resolved) + " of " + std::to_string(names) + " names resolved";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (never > 0 && !qv::resolver_running()) return "the resolver stopped with names still open";
    qv::resolver_reset();
    if (qv::resolver_running()) return "the resolver still runs after the reset";
    return "";
}

}  // namespace qvtest
