// tests/unit/framing_test.cpp -- the send operation ('P' and 'E' packets,
// the 1100-byte cut, traffic accounting) and the check of incoming 'E'
// payloads, malformed ones included.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "top/frame_pass.h"
#include "protocol/codec.h"
#include "protocol/constants.h"
#include "features/serverlink/channel.h"
#include "top/dispatcher.h"
#include "features/serverlink/framing.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string le32(uint32_t v) {
    uint8_t b[4];
    qv::proto::put_le32(b, v);
    return text_of(b, 4);
}

// Expected checksums and packets are literals worked out from the rules
// alone, not with this code: sum = 0x1F3D5B79; for each plain byte p at
// position i, p read as a signed 8-bit value, sum = sum + (p + 7) * 0x01000193
// + i modulo 2^32; scrambled byte i = plain byte i XOR key[i mod 13].

// An 'E' payload as a server builds it: checksum, length field, scrambled
// message; length_field_delta makes the field disagree with the payload.
Bytes scrambled_payload(const std::string& plain, const char* key, int length_field_delta = 0) {
    Bytes p(6 + plain.size());
    const uint32_t sum = qv::proto::scramble(reinterpret_cast<const uint8_t*>(plain.data()), p.data() + 6,
                                             plain.size(), key);
    qv::proto::put_be32(p.data(), sum);
    qv::proto::put_be16(p.data() + 4, static_cast<uint32_t>(static_cast<int>(plain.size()) + length_field_delta));
    return p;
}

std::string all_byte_values() {
    std::string s;
    for (int round = 0; round < 6; ++round)
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
}

class FramingTest : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
        ASSERT_NE(qv::client_token(), 0u);
        host.packets.clear();
    }
    void TearDown() override {
        UnitClient::TearDown();
    }

    void send(const std::string& message, int32_t length) { qv::SendToServer(&host.ctx, length, message.data()); }
    void send(const std::string& message) { send(message, static_cast<int32_t>(message.size())); }

    // The message inside an 'E' packet, descrambled with the current key.
    std::string open_scrambled(const std::string& packet) {
        Bytes payload = bytes_of(packet.substr(4));
        EXPECT_EQ(qv::CheckScrambledPacket(qv::channel_key(), payload.data(), static_cast<int32_t>(payload.size())),
                  6);
        return text_of(payload.data() + 6, payload.size() - 6);
    }
};

// ---- sending ----------------------------------------------------------------------

TEST_F(FramingTest, WithoutKeyMessageGoesOutPlainWithToken) {
    const std::string message("abcd\0", 5);
    send(message);
    ASSERT_EQ(host.packets.size(), 1u);
    EXPECT_EQ(host.packets[0], "QV_P" + le32(qv::client_token()) + message);
    EXPECT_EQ(host.packets[0].size(), 13u);
}

TEST_F(FramingTest, WithKeyMessageGoesOutScrambledAndChecksDescrambleIt) {
    qv::DeriveChannelKey(11, 22, 33, 44);
    ASSERT_EQ(hex(qv::channel_key()), "6DC469B47D3843FDE15035A33D");
    const std::string message("abcd\0", 5);
    send(message);
    ASSERT_EQ(host.packets.size(), 1u);
    const std::string& packet = host.packets[0];
    ASSERT_EQ(packet.size(), 15u);
    EXPECT_EQ(packet.substr(0, 4), "QV_E");
    EXPECT_EQ(hex(packet.substr(4, 4)), "CC3FFEDA");    // checksum of "abcd" and its zero byte
    EXPECT_EQ(packet.substr(8, 2), std::string("\x00\x05", 2));
    EXPECT_EQ(hex(packet.substr(10)), "0CA60AD07D");  // 61 62 63 64 00 XOR 6D C4 69 B4 7D
    EXPECT_EQ(open_scrambled(packet), message);
}

TEST_F(FramingTest, TokenAnnouncementStaysPlainUnderKey) {
    qv::DeriveChannelKey(1, 2, 3, 4);
    const std::string message("J\x01\x02\x03\x04guid\0", 10);
    send(message);
    ASSERT_EQ(host.packets.size(), 1u);
    EXPECT_EQ(host.packets[0], "QV_P" + le32(qv::client_token()) + message);
    send("Jx");
    send("jx");  // only the capital letter is the announcement
    EXPECT_EQ(host.packets[1].substr(0, 4), "QV_P");
    EXPECT_EQ(host.packets[2].substr(0, 4), "QV_E");
}

struct CutCase {
    const char* name;
    int32_t length;       // as passed
    size_t framed_bytes;  // message bytes in the packet
};

TEST_F(FramingTest, LengthsAreCutTo1100AndNegativeCountsAsEmpty) {
    const std::string long_message = all_byte_values().substr(0, 1500);
    ASSERT_EQ(long_message.size(), 1500u);
    const CutCase cases[] = {
        {"1500 bytes", 1500, 1100}, {"1101 bytes", 1101, 1100}, {"exactly 1100", 1100, 1100},
        {"one byte", 1, 1},         {"empty", 0, 0},            {"negative", -7, 0},
    };
    for (bool with_key : {false, true}) {
        if (with_key)
            qv::DeriveChannelKey(5, 6, 7, 8);
        else
            qv::clear_channel_key();
        for (const CutCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_key ? " under key" : " plain"));
            host.packets.clear();
            // Start with a byte that is not 'J', so the key decides the type.
            std::string message = "x" + long_message.substr(1);
            send(message, c.length);
            ASSERT_EQ(host.packets.size(), 1u);
            const std::string& packet = host.packets[0];
            const std::string expected = message.substr(0, c.framed_bytes);
            if (with_key) {
                ASSERT_EQ(packet.size(), c.framed_bytes + 10);
                EXPECT_EQ(packet.substr(0, 4), "QV_E");
                EXPECT_EQ(qv::proto::get_be16(reinterpret_cast<const uint8_t*>(packet.data() + 8)), c.framed_bytes);
                EXPECT_EQ(open_scrambled(packet), expected);
            } else {
                ASSERT_EQ(packet.size(), c.framed_bytes + 8);
                EXPECT_EQ(packet.substr(0, 8), "QV_P" + le32(qv::client_token()));
                EXPECT_EQ(packet.substr(8), expected);
            }
        }
    }
}

TEST_F(FramingTest, EveryByteValueSurvivesScrambling) {
    const std::string message = "Z" + all_byte_values().substr(0, 700);
    const uint32_t keys[][4] = {{0, 0, 0, 0}, {1, 2, 3, 4}, {255, 255, 255, 255}, {0x1234, 0xFFFF00, 7, 0x80000000u}};
    for (const auto& k : keys) {
        qv::DeriveChannelKey(k[0], k[1], k[2], k[3]);
        ASSERT_EQ(std::strlen(qv::channel_key()), 13u);
        host.packets.clear();
        send(message);
        ASSERT_EQ(host.packets.size(), 1u);
        EXPECT_EQ(open_scrambled(host.packets[0]), message);
        EXPECT_NE(host.packets[0].substr(10), message);
    }
}

TEST_F(FramingTest, EverySendIsCountedInTheStatistics) {
    qv::reset_traffic_statistics();
    g_now = 5000;
    const int32_t sends_before = qv::frame_state().send_counter;
    send(std::string("abcd\0", 5));  // 13 bytes
    EXPECT_EQ(qv::frame_state().traffic_seen, 1);
    EXPECT_EQ(qv::frame_state().first_traffic, 5000u);
    qv::DeriveChannelKey(1, 1, 1, 1);
    g_now = 6000;
    send(std::string(1500, 'q'));  // 1110 bytes
    EXPECT_EQ(qv::frame_state().bytes_sent, 13u + 1110u);
    EXPECT_EQ(qv::frame_state().first_traffic, 5000u);  // the first traffic stays
    EXPECT_EQ(qv::frame_state().send_counter, sends_before + 2);
}

// ---- checking 'E' payloads ---------------------------------------------------------

struct MalformedCase {
    const char* name;
    Bytes payload;
    int32_t length;  // as passed
};

TEST_F(FramingTest, MalformedPayloadsFailAndStayUntouched) {
    const char* key = "ThirteenChars";
    const Bytes good = scrambled_payload("Ahello", key);
    std::vector<MalformedCase> cases = {
        {"empty", {}, 0},
        {"one byte", {0x1F}, 1},
        {"checksum only", {0x1F, 0x3D, 0x5B, 0x79}, 4},
        {"five bytes", {0x1F, 0x3D, 0x5B, 0x79, 0}, 5},
        {"field one more", scrambled_payload("Ahello", key, +1), 12},
        {"field one less", scrambled_payload("Ahello", key, -1), 12},
        {"field 0xFFFF", scrambled_payload("Ahello", key, 0xFFFF - 6), 12},
        {"one byte missing", Bytes(good.begin(), good.end() - 1), 11},
        {"one byte extra", [&] { Bytes b = good; b.push_back('!'); return b; }(), 13},
        {"negative length", good, -12},
    };
    for (MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes copy = c.payload;
        EXPECT_EQ(qv::CheckScrambledPacket(key, c.payload.empty() ? nullptr : c.payload.data(), c.length), 0);
        EXPECT_EQ(c.payload, copy);
    }
    EXPECT_EQ(qv::CheckScrambledPacket(key, nullptr, 6), 0);
    EXPECT_FALSE(qv::scrambled_packet_seen());
}

TEST_F(FramingTest, EmptyMessagePassesOnlyWithTheStartValue) {
    const uint32_t start = 0x1F3D5B79u;
    const struct {
        uint32_t checksum;
        int expected;
    } cases[] = {{start, 6}, {start + 1, 0}, {start - 1, 0}, {0, 0}, {~start, 0}};
    for (const char* key : {"", "ThirteenChars"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.checksum);
            Bytes p(6, 0);
            qv::proto::put_be32(p.data(), c.checksum);
            EXPECT_EQ(qv::CheckScrambledPacket(key, p.data(), 6), c.expected);
        }
    }
}

TEST_F(FramingTest, WrongChecksumFailsButDescramblesInPlace) {
    const char* key = "ThirteenChars";
    const std::string plain = "Kline one\nline two";
    Bytes p = scrambled_payload(plain, key);
    p[3] ^= 0x01;
    EXPECT_EQ(qv::CheckScrambledPacket(key, p.data(), static_cast<int32_t>(p.size())), 0);
    EXPECT_EQ(text_of(p.data() + 6, p.size() - 6), plain);
    EXPECT_FALSE(qv::scrambled_packet_seen());
}

TEST_F(FramingTest, SignedBytesCountInTheChecksum) {
    // Bytes from 0x80 up count as negative values.
    const std::string plain("\x80\xFF\x7F\x00\x01", 5);
    Bytes p(6 + plain.size());
    std::memcpy(p.data() + 6, plain.data(), plain.size());
    // The sum over -128, -1, 127, 0, 1; over 128, 255, 127, 0, 1 it would be 0x4140B709.
    qv::proto::put_be32(p.data(), 0x413D9109u);
    qv::proto::put_be16(p.data() + 4, 5);
    EXPECT_EQ(qv::CheckScrambledPacket("", p.data(), static_cast<int32_t>(p.size())), 6);
    EXPECT_TRUE(qv::scrambled_packet_seen());
}

TEST_F(FramingTest, RetriesDescrambleAgainOnTopOfEarlierTries) {
    const char* right = "RightKeyText1";
    const char* wrong = "WrongKeyText2";
    const std::string plain = "Ahello there";
    Bytes p = scrambled_payload(plain, right);
    const int32_t n = static_cast<int32_t>(p.size());

    // A try with an empty key leaves the bytes alone, so the right key still
    // opens the packet later.
    Bytes early = p;
    EXPECT_EQ(qv::CheckScrambledPacket("", early.data(), n), 0);
    EXPECT_EQ(early, p);
    EXPECT_EQ(qv::CheckScrambledPacket(right, early.data(), n), 6);
    EXPECT_EQ(text_of(early.data() + 6, plain.size()), plain);

    // Every try XORs once more: wrong, then right, fail; wrong again undoes
    // the first wrong try and leaves the plain text.
    EXPECT_EQ(qv::CheckScrambledPacket(wrong, p.data(), n), 0);
    EXPECT_EQ(qv::CheckScrambledPacket(right, p.data(), n), 0);
    EXPECT_EQ(qv::CheckScrambledPacket(wrong, p.data(), n), 6);
    EXPECT_EQ(text_of(p.data() + 6, plain.size()), plain);
}

TEST_F(FramingTest, SentPacketsPassTheCheckOfTheSameKey) {
    qv::DeriveChannelKey(9, 8, 7, 6);
    const std::string key = qv::channel_key();
    send(std::string("Rsome reply\0", 12));
    ASSERT_EQ(host.packets.size(), 1u);
    Bytes payload = bytes_of(host.packets[0].substr(4));
    Bytes other = payload;
    EXPECT_EQ(qv::CheckScrambledPacket("AnotherKey123", other.data(), static_cast<int32_t>(other.size())), 0);
    EXPECT_EQ(qv::CheckScrambledPacket(key.c_str(), payload.data(), static_cast<int32_t>(payload.size())), 6);
    EXPECT_EQ(text_of(payload.data() + 6, 12), std::string("Rsome reply\0", 12));
}

}  // namespace
}  // namespace qvtest
