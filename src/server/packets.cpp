// server/packets.cpp -- framing of server-to-client packets and decoding of
// client-to-server packets.
#include "server/packets.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "protocol/codec.h"
#include "protocol/messages.h"

namespace qvsrv {

namespace {

constexpr int32_t kMagicLength = 3;

void put_header(Packet& out, char type) {
    std::memcpy(out.bytes, qv::proto::kPacketMagic, kMagicLength);
    out.bytes[3] = static_cast<uint8_t>(type);
}

int32_t cut_length(const Message& m) {
    if (m.length < 0) return 0;
    return m.length > kMaxMessage ? kMaxMessage : m.length;
}

}  // namespace

const char* packet_error_text(PacketError e) {
    switch (e) {
        case PacketError::ok: return "ok";
        case PacketError::too_short: return "too short";
        case PacketError::bad_magic: return "bad magic";
        case PacketError::bad_type: return "unknown packet type";
        case PacketError::bad_length: return "length field does not match";
        case PacketError::bad_checksum: return "checksum does not match";
        case PacketError::bad_token: return "wrong client token";
        case PacketError::no_key: return "no channel key yet";
    }
    return "?";
}

void set_message(Message& m, const void* bytes, size_t n) {
    if (n > static_cast<size_t>(kMaxMessage)) n = static_cast<size_t>(kMaxMessage);
    if (n > 0) std::memcpy(m.bytes, bytes, n);
    m.length = static_cast<int32_t>(n);
    m.bytes[n] = '\0';
}

void format_message(Message& m, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(m.bytes, sizeof m.bytes, format, args);
    va_end(args);
    if (n < 0) {
        m.length = 0;
        m.bytes[0] = '\0';
        return;
    }
    m.length = n > kMaxMessage ? kMaxMessage : n;
}

void frame_plain(Packet& out, uint32_t token, const Message& m) {
    const int32_t n = cut_length(m);
    put_header(out, qv::proto::kPacketPlain);
    qv::proto::put_le32(out.bytes + 4, token);
    if (n > 0) std::memcpy(out.bytes + kPlainHeader, m.bytes, static_cast<size_t>(n));
    out.length = kPlainHeader + n;
}

void frame_scrambled(Packet& out, const char* key, const Message& m) {
    const int32_t n = cut_length(m);
    put_header(out, qv::proto::kPacketScrambled);
    const uint32_t sum = qv::proto::scramble(reinterpret_cast<const uint8_t*>(m.bytes),
                                             out.bytes + kScrambledHeader, static_cast<size_t>(n), key);
    qv::proto::put_be32(out.bytes + 4, sum);
    qv::proto::put_be16(out.bytes + 8, static_cast<uint32_t>(n));
    out.length = kScrambledHeader + n;
}

char client_packet_type(const uint8_t* data, int32_t n) {
    if (!data || n < 4) return 0;
    if (std::memcmp(data, qv::proto::kPacketMagic, kMagicLength) != 0) return 0;
    const char type = static_cast<char>(data[3]);
    return (type == qv::proto::kPacketPlain || type == qv::proto::kPacketScrambled) ? type : 0;
}

PacketError read_plain_packet(const uint8_t* data, int32_t n, ClientPacket& out) {
    // The header and at least the message letter.
    if (!data || n < kPlainHeader + 1) return PacketError::too_short;
    if (std::memcmp(data, qv::proto::kPacketMagic, kMagicLength) != 0) return PacketError::bad_magic;
    if (data[3] != qv::proto::kPacketPlain) return PacketError::bad_type;
    if (n > kPlainHeader + kMaxMessage) return PacketError::bad_length;
    out.type = qv::proto::kPacketPlain;
    out.token = qv::proto::get_le32(data + 4);
    out.checksum = 0;
    set_message(out.message, data + kPlainHeader, static_cast<size_t>(n - kPlainHeader));
    return PacketError::ok;
}

PacketError read_scrambled_packet(const uint8_t* data, int32_t n, const char* key, ClientPacket& out) {
    if (!data || n < kScrambledHeader) return PacketError::too_short;
    if (std::memcmp(data, qv::proto::kPacketMagic, kMagicLength) != 0) return PacketError::bad_magic;
    if (data[3] != qv::proto::kPacketScrambled) return PacketError::bad_type;
    const int32_t length = static_cast<int32_t>(qv::proto::get_be16(data + 8));
    if (length + kScrambledHeader != n || length > kMaxMessage) return PacketError::bad_length;
    out.type = qv::proto::kPacketScrambled;
    out.token = 0;
    out.checksum = qv::proto::get_be32(data + 4);
    set_message(out.message, data + kScrambledHeader, static_cast<size_t>(length));
    const uint32_t sum =
        qv::proto::descramble(reinterpret_cast<uint8_t*>(out.message.bytes), static_cast<size_t>(length), key);
    if (sum != out.checksum) return PacketError::bad_checksum;
    return PacketError::ok;
}

}  // namespace qvsrv
