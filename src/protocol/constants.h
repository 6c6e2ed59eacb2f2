// protocol/constants.h -- values that the client and the server side must share.
//
// Both the client library and the reference server include this header, so
// each constant has exactly one definition.
#pragma once

#include <cstdint>

namespace qv::proto {

// Multipliers of the seed in the initial MD5 chaining words (A, B, C, D).
inline constexpr uint32_t kSeedMultiplier[4] = {3, 5, 7, 11};

// Channel key: a 13-character base text and the constants c1..c3 of the
// derivation.  The base text is stored XOR-encoded (see util/hidden_text.h);
// the plain form is kChannelKeyBasePlain only inside consteval code.
inline constexpr char kChannelKeyBasePlain[] = "QvChannelBase";
static_assert(sizeof(kChannelKeyBasePlain) == 14, "the channel key base text has 13 characters");
inline constexpr uint8_t kChannelKeyC1 = 3;
inline constexpr uint8_t kChannelKeyC2 = 7;
inline constexpr uint8_t kChannelKeyC3 = 5;

}  // namespace qv::proto

namespace qv::proto {

// Seeds of the seeded digests.
inline constexpr uint32_t kGuidSeed = 0x51A7C0DEu;           // GUID from the identity file
inline constexpr uint32_t kPasswordDigestSeed = 0x2E9B4F61u; // registered-name passwords

}  // namespace qv::proto
