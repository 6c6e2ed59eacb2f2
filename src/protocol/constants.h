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
// derivation.  The client keeps the base text out of its binary's plain
// strings (it passes it through its hidden-text helper at compile time).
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

namespace qv::proto {

// Rolling checksum of 'E' packets: sum = start; for each plain byte p (as a
// signed 8-bit value) at position i: sum += (p + addend) * multiplier + i.
inline constexpr uint32_t kChecksumStart = 0x1F3D5B79u;
inline constexpr int32_t kChecksumAddend = 7;
inline constexpr uint32_t kChecksumMultiplier = 0x01000193u;

// Challenge answer: v = X xor Y, raised by the addend when below the threshold.
inline constexpr uint32_t kChallengeThreshold = 0x00010000u;
inline constexpr uint32_t kChallengeAddend = 0x0002A5C3u;

// The acknowledgement of a control message whose versions match, applied to
// the letters 'D' and 'w'.
inline constexpr char kAcknowledgementFormatPlain[] = "%c%c ready";

// Outgoing packets begin with these three characters.
inline constexpr char kPacketMagic[] = "QV_";
inline constexpr int kMaxMessageLength = 1100;  // longer messages are cut

}  // namespace qv::proto

namespace qv::proto {

// Screenshot request test: (R xor key_params[2]) / divisor must have this
// bit clear for the client to take the screenshot.
inline constexpr uint32_t kRequestTestDivisor = 7;
inline constexpr uint32_t kRequestTestBit = 0x4;

}  // namespace qv::proto
