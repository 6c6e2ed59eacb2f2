// client_packets.h -- reading what the client sent, for the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "features/serverlink/channel.h"
#include "features/serverlink/framing.h"

namespace qvtest {

// Bytes as upper-case hexadecimal digits, two per byte, and back: expected
// packets and keys are written this way in the tests.
inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        const uint8_t b = static_cast<uint8_t>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
inline std::string unhex(const std::string& digits) {
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(value(digits[i]) * 16 + value(digits[i + 1])));
    return out;
}

// Four bytes, least significant first (the client token in 'P' packets).
inline std::string le32(uint32_t v) {
    uint8_t b[4];
    qv::proto::put_le32(b, v);
    return std::string(reinterpret_cast<const char*>(b), 4);
}

// The inner messages of the packets the client sent, in order: 'E' packets
// checked and descrambled with the current channel key, 'P' packets checked
// for the client token; each message without its terminating zero byte.
inline std::vector<std::string> sent_messages(const std::vector<std::string>& packets) {
    std::vector<std::string> out;
    for (const std::string& p : packets) {
        std::string m;
        if (p.size() > 3 && p[3] == 'E') {
            std::string payload = p.substr(4);
            EXPECT_EQ(qv::CheckScrambledPacket(qv::channel_key(), reinterpret_cast<uint8_t*>(payload.data()),
                                               static_cast<int32_t>(payload.size())),
                      6);
            m = payload.size() > 6 ? payload.substr(6) : std::string();
        } else {
            EXPECT_EQ(p.substr(0, 8), "QV_P" + le32(qv::client_token()));
            m = p.size() > 8 ? p.substr(8) : std::string();
        }
        EXPECT_FALSE(m.empty());
        EXPECT_EQ(m.empty() ? '?' : m.back(), '\0');
        if (!m.empty()) m.pop_back();
        out.push_back(m);
    }
    return out;
}

}  // namespace qvtest
