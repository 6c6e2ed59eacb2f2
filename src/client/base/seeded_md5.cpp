// base/seeded_md5.cpp -- SeededMd5 with the multipliers a server shares.
#include "base/seeded_md5.h"

#include <cstring>

#include "base/util/state_reset.h"
#include "protocol/constants.h"

namespace qv {

namespace {
SeededMd5TextState g_md5_text{};
QV_STATE_RESET(base, seeded_md5_reset, g_md5_text);
}  // namespace

void seeded_md5_reset() { g_md5_text = SeededMd5TextState{}; }

void seeded_md5_init(Md5State& state, uint32_t seed) {
    uint32_t offsets[4];
    for (int i = 0; i < 4; ++i) offsets[i] = proto::kSeedMultiplier[i] * seed;
    md5_init_offset(state, offsets);
}

void md5_digest(Md5Digest& out, const void* data, size_t length, uint32_t seed) {
    Md5State state;
    seeded_md5_init(state, seed);
    md5_update(state, data, length);
    md5_final(state, out.digest);
    digest_hex(out.digest, out.hex);
}

}  // namespace qv

namespace qv {

const char* seeded_md5_text(const void* data, int32_t length, uint32_t seed) {
    Md5Digest result;
    const size_t size = (data && length > 0) ? static_cast<size_t>(length) : 0;
    md5_digest(result, size ? data : nullptr, size, seed);
    std::memcpy(g_md5_text.hex, result.hex, sizeof g_md5_text.hex);
    return g_md5_text.hex;
}

}  // namespace qv

extern "C" const char* QV_CDECL qv_seeded_md5_hex(const void* data, int32_t length, uint32_t seed) {
    return qv::seeded_md5_text(data, length, seed);
}
