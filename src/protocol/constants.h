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

// The platform a client of this system speaks for: its letter in the
// control message's replies and in the names of its module files, and in
// upper case the letter of its lists in the module database.
inline constexpr char kClientPlatform = 'w';
inline constexpr char kClientPlatformList = static_cast<char>(kClientPlatform - 'a' + 'A');
static_assert(kClientPlatform >= 'a' && kClientPlatform <= 'z', "the platform letter is a lower-case letter");

// The acknowledgement of a control message whose versions match, applied to
// the letter 'D' and the platform letter.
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

namespace qv::proto {

// Screenshot upload.  The client announces a finished PNG with
//   'G' <length> ' ' <32 hex digits of its MD5> ' ' <id letter> <image name>
// and sends it in pieces: 'H', the piece number (16 bits, most significant
// byte first), the id letter, then up to kScreenshotPieceSize bytes of the
// file.  The server asks for pieces again with an 'O' message: "PNG", the
// id letter, then '-' (from the announcement on) or a piece number.
inline constexpr char kScreenshotImageNameFormatPlain[] = "qv%06d.png";  // applied to the request number
inline constexpr char kScreenshotAnnouncementLetter = 'G';
inline constexpr char kScreenshotPieceLetter = 'H';
inline constexpr int kScreenshotPieceHeaderSize = 4;
inline constexpr uint32_t kScreenshotPieceSize = 1024;
inline constexpr uint32_t kScreenshotPieceIntervalMs = 500;  // at least this long between two pieces
inline constexpr char kUploadRestartPrefix[] = "PNG";
inline constexpr int32_t kUploadRestartLimit = 20;  // a job follows at most 19 restarts

}  // namespace qv::proto
