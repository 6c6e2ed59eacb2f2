// server/key_guess.cpp -- request keys worked out from a client token.
#include "server/key_guess.h"

#include <algorithm>

namespace qvsrv {

namespace {

uint32_t step(uint32_t state) { return state * kGuessMultiplier + kGuessAddend; }
uint32_t draw(uint32_t state) { return (state >> 16) & 0x7FFFu; }

// The key drawn from the state after the seed's first step.
std::string key_from(uint32_t first) {
    const uint32_t length = draw(first) % 8u + 8u;
    std::string key;
    uint32_t state = first;
    for (uint32_t i = 0; i < length; ++i) {
        state = step(state);
        const char c = static_cast<char>(draw(state) % 100u + 33u);
        key.push_back(c == '"' ? 'X' : c);
    }
    return key;
}

}  // namespace

std::vector<std::string> guess_request_keys(uint32_t token) {
    std::vector<std::string> keys;
    const uint32_t high = token >> 16, low = token & 0xFFFFu;
    if (token == 0 || high > 0x7FFFu || low > 0x7FFFu) return keys;
    // The first draw fixes bits 16 to 30 of the state it came from; the
    // other 17 bits are tried, and the second draw sorts them out.  Every
    // state is reachable: the step is a bijection of 32-bit numbers.
    for (uint32_t rest = 0; rest < (1u << 17) && keys.size() < kMaxGuessedKeys; ++rest) {
        const uint32_t first = (rest & 0xFFFFu) | (high << 16) | ((rest >> 16) << 31);
        if (draw(step(first)) != low) continue;
        std::string key = key_from(first);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace qvsrv
