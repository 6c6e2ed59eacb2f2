// server_key_guess_test.cpp -- the hostile server's guess of a request key
// from a client token, against keys and tokens drawn with the client's own
// generator in the order a client once drew them: the seed, the key, the
// same seed again, the token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/util/random.h"
#include "server/key_guess.h"

namespace qvtest {
namespace {

struct Drawn {
    std::string key;
    uint32_t token;
};

Drawn draw_as_before(uint32_t seed) {
    Drawn d;
    qv::random_seed(seed);
    const int length = qv::random_next() % 8 + 8;
    for (int i = 0; i < length; ++i) {
        const char c = static_cast<char>(qv::random_next() % 100 + 33);
        d.key.push_back(c == '"' ? 'X' : c);
    }
    qv::random_seed(seed);
    const uint32_t high = static_cast<uint32_t>(qv::random_next());
    const uint32_t low = static_cast<uint32_t>(qv::random_next());
    d.token = (high << 16) | low;
    return d;
}

TEST(KeyGuess, FindsTheKeyAmongFewCandidates) {
    // Tick counts of a start: just after boot, hours in, near the wrap.
    const uint32_t seeds[] = {1u, 977u, 65536u, 3600000u, 86400000u, 0x7FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu};
    for (uint32_t seed : seeds) {
        const Drawn d = draw_as_before(seed);
        const auto keys = qvsrv::guess_request_keys(d.token);
        EXPECT_NE(std::find(keys.begin(), keys.end(), d.key), keys.end()) << "seed " << seed;
        EXPECT_LE(keys.size(), 16u) << "seed " << seed;
        for (const std::string& k : keys) {
            EXPECT_GE(k.size(), 8u);
            EXPECT_LE(k.size(), 15u);
            EXPECT_EQ(k.find('"'), std::string::npos);
        }
    }
    qv::random_reset();
}

TEST(KeyGuess, NoKeysForTokensNoSuchClientHolds) {
    // Token 0 is never held; each half of a token is a 15-bit draw.
    const uint32_t tokens[] = {0u, 0x80000000u, 0x00008000u, 0xFFFFFFFFu};
    for (uint32_t token : tokens) EXPECT_TRUE(qvsrv::guess_request_keys(token).empty()) << token;
}

}  // namespace
}  // namespace qvtest
