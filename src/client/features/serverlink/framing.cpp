// features/serverlink/framing.cpp -- the send operation and the 'E' payload check.
#include "features/serverlink/framing.h"

#include <cstring>

#include "base/client_state.h"
#include "base/util/state_reset.h"
#include "base/util/ticks.h"
#include "protocol/codec.h"
#include "protocol/constants.h"
#include "protocol/messages.h"
#include "features/serverlink/channel.h"

namespace qv {

namespace {

constexpr int32_t kPlainHeaderSize = 8;  // "QV_P" and the token
constexpr int32_t kPacketSize = proto::kMaxMessageLength + 4 + kScrambledHeaderSize;

struct FramingState {
    int32_t scrambled_seen;  // an 'E' packet has passed its check
};

FramingState g_framing{};
QV_STATE_RESET(features, framing_reset, g_framing);

}  // namespace

void SendToServer(QvGameContext* ctx, int32_t length, const void* message) {
    int32_t n = length < 0 || !message ? 0 : length;
    if (n > proto::kMaxMessageLength) n = proto::kMaxMessageLength;
    const uint8_t* bytes = static_cast<const uint8_t*>(message);

    uint8_t packet[kPacketSize];
    std::memcpy(packet, proto::kPacketMagic, 3);
    const char* key = channel_key();
    int32_t total = 0;
    // The token announcement must travel in the clear: it is how the server
    // learns the token of this client.
    if (key[0] == '\0' || (n > 0 && bytes[0] == proto::kMsgTokenAnnouncement)) {
        packet[3] = proto::kPacketPlain;
        proto::put_le32(packet + 4, client_token());
        if (n > 0) std::memcpy(packet + kPlainHeaderSize, bytes, static_cast<size_t>(n));
        total = n + kPlainHeaderSize;
    } else {
        packet[3] = proto::kPacketScrambled;
        uint8_t* body = packet + 4 + kScrambledHeaderSize;
        const uint32_t sum = proto::scramble(bytes, body, static_cast<size_t>(n), key);
        proto::put_be32(packet + 4, sum);
        proto::put_be16(packet + 8, static_cast<uint32_t>(n));
        total = n + 4 + kScrambledHeaderSize;
    }

    if (!ctx || !ctx->send) return;
    ctx->send(total, packet);
    count_sent_packet(static_cast<uint32_t>(total));
}

int CheckScrambledPacket(const char* key, uint8_t* payload, int32_t length) {
    if (!payload || length < kScrambledHeaderSize) return 0;
    const uint32_t message_length = proto::get_be16(payload + 4);
    if (static_cast<int64_t>(message_length) + kScrambledHeaderSize != length) return 0;
    const uint32_t received = proto::get_be32(payload);
    // Descrambling happens in place whatever the outcome: a packet that is
    // put back and tried again is XORed with the key of that later moment.
    const uint32_t sum = proto::descramble(payload + kScrambledHeaderSize, message_length, key ? key : "");
    if (sum != received) return 0;
    g_framing.scrambled_seen = 1;
    return kScrambledHeaderSize;
}

bool scrambled_packet_seen() { return g_framing.scrambled_seen != 0; }

void framing_reset() { g_framing = FramingState{}; }

}  // namespace qv
