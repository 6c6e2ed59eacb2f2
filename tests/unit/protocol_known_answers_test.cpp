// protocol_known_answers_test.cpp -- fixed bytes that the client and every
// server must agree on: the 'E' checksum, channel keys, a scrambled packet as
// the client sends it and as the reference server frames and reads it,
// challenge answers, and digests under the built-in seeds.
//
// The client and the reference server share one codec, so a round trip
// passes whatever its constants are.  These expectations are literals worked
// out from the rules and the constants' values alone (by hand or with a few
// lines of any scripting language, never with this code); a changed constant
// or rule fails here.  To re-derive them:
//
//   checksum     sum = 0x1F3D5B79; for each plain byte p at position i, p read
//                as a signed 8-bit value: sum = sum + (p + 7) * 0x01000193 + i,
//                modulo 2^32.  The empty message sums to 0x1F3D5B79.
//   channel key  start from the 13 characters "QvChannelBase"; for i = 0..12:
//                k = ((i + 3) * (a4 + 7) + a1) * key[i] + (i + 5) * a3 + a2 * a2
//                modulo 256; key[i] = k, or i + 1 when k is 0.
//   'E' packet   "QV_E", the checksum (4 bytes, most significant first), the
//                message length (2 bytes, most significant first), then
//                message byte i XOR key[i mod 13].
//   challenge    v = x XOR y; below 0x10000 it is raised by 0x2A5C3 (173507).
//   seeded MD5   RFC 1321 MD5 whose initial words A, B, C, D are raised by
//                3, 5, 7 and 11 times the seed, modulo 2^32; the GUID seed is
//                0x51A7C0DE, the password seed 0x2E9B4F61.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/seeded_md5.h"
#include "features/serverlink/channel.h"
#include "features/serverlink/framing.h"
#include "protocol/codec.h"
#include "protocol/constants.h"
#include "server/packets.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using namespace std::string_literals;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- checksum -----------------------------------------------------------------------

TEST(KnownAnswers, Checksum) {
    const struct {
        std::string plain;
        uint32_t sum;
    } cases[] = {
        {"", 0x1F3D5B79u},
        {"abcd\0"s, 0xCC3FFEDAu},
        {"\x80\xFF\x7F\x00\x01"s, 0x413D9109u},  // bytes from 0x80 up count as negative
        {"Ahello", 0x9E414975u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.plain));
        std::string out(c.plain.size(), '\0');
        EXPECT_EQ(qv::proto::scramble(bytes(c.plain), reinterpret_cast<uint8_t*>(out.data()), c.plain.size(), ""),
                  c.sum);
        EXPECT_EQ(out, c.plain);  // no key: the bytes stay as they are
        std::string copy = c.plain;
        EXPECT_EQ(qv::proto::descramble(reinterpret_cast<uint8_t*>(copy.data()), copy.size(), ""), c.sum);
    }
}

// ---- channel key --------------------------------------------------------------------

struct KeyCase {
    uint32_t a1, a2, a3, a4;
    const char* key;  // 13 bytes in hexadecimal
};

// The last rows are numbers for which one position works out to 0 and so
// holds its position plus 1 (01 at position 0, 03 at 2, 0D at 12).
const KeyCase kKeys[] = {
    {0, 0, 0, 0, "A5E829109110129E7CA87B066D"},
    {1, 2, 3, 4, "D5D4C154AD601DF3A378C1D5B5"},
    {255, 255, 255, 255, "5D9591318129BC3C60411F3A0D"},
    {17, 0, 200, 9, "7906DB28E91EC63594D2F9C3AD"},
    {0x80, 0x10, 0x01, 0xFE, "443E1238CC3A61464186300228"},
    {12345, 678, 90, 4321, "A7C69D1CBF2630A9E2024BEF13"},
    {11, 22, 33, 44, "6DC469B47D3843FDE15035A33D"},
    {15, 7, 50, 11, "01770AB960776578977B7842F4"},
    {3, 7, 200, 11, "227303891A2BAFC42597B63E2E"},
    {0, 7, 185, 11, "E4B7CED9704BC0E11EFFB2F50D"},
};

// The shared derivation with the shared base text (the reference server's
// way); channel_key_test checks the client's, from its hidden copy.
TEST(KnownAnswers, ChannelKeyOfTheSharedBase) {
    for (const KeyCase& c : kKeys) {
        SCOPED_TRACE(c.key);
        char key[33];
        qv::proto::derive_channel_key(key, qv::proto::kChannelKeyBasePlain, c.a1, c.a2, c.a3, c.a4);
        EXPECT_EQ(hex(key), c.key);
    }
}

// ---- a scrambled packet, both sides -------------------------------------------------

// "abcd" and its zero byte under the key of (11, 22, 33, 44).
const std::string kMessage = "abcd\0"s;
const char kKey11223344[] = "6DC469B47D3843FDE15035A33D";
const char kPacket[] = "51565F45" "CC3FFEDA" "0005" "0CA60AD07D";
// The acknowledgement "Dw ready" and its zero byte under the key of (1, 2, 3, 4).
const std::string kAcknowledgement = "Dw ready\0"s;
const char kKey1234[] = "D5D4C154AD601DF3A378C1D5B5";
const char kAcknowledgementPacket[] = "51565F45" "4E425E9A" "0009" "91A3E126C801798AA3";

class KnownPackets : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
        host.packets.clear();
    }
};

TEST_F(KnownPackets, ClientSendsTheExactBytes) {
    qv::DeriveChannelKey(11, 22, 33, 44);
    qv::SendToServer(&host.ctx, static_cast<int32_t>(kMessage.size()), kMessage.data());
    qv::DeriveChannelKey(1, 2, 3, 4);
    qv::SendToServer(&host.ctx, static_cast<int32_t>(kAcknowledgement.size()), kAcknowledgement.data());
    ASSERT_EQ(host.packets.size(), 2u);
    EXPECT_EQ(hex(host.packets[0]), kPacket);
    EXPECT_EQ(hex(host.packets[1]), kAcknowledgementPacket);
}

TEST_F(KnownPackets, ClientOpensTheExactBytes) {
    const std::string key = unhex(kKey11223344);
    std::string payload = unhex(kPacket).substr(4);
    EXPECT_EQ(qv::CheckScrambledPacket(key.c_str(), reinterpret_cast<uint8_t*>(payload.data()),
                                       static_cast<int32_t>(payload.size())),
              6);
    EXPECT_EQ(payload.substr(6), kMessage);
}

TEST(KnownAnswers, ServerFramesAndReadsTheExactBytes) {
    const std::string key = unhex(kKey11223344);
    qvsrv::Message m;
    qvsrv::set_message(m, kMessage.data(), kMessage.size());
    qvsrv::Packet p;
    qvsrv::frame_scrambled(p, key.c_str(), m);
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(p.bytes), static_cast<size_t>(p.length))), kPacket);

    const std::string ack = unhex(kAcknowledgementPacket);
    qvsrv::ClientPacket out;
    ASSERT_EQ(qvsrv::read_scrambled_packet(bytes(ack), static_cast<int32_t>(ack.size()), unhex(kKey1234).c_str(), out),
              qvsrv::PacketError::ok);
    EXPECT_EQ(std::string(out.message.bytes, static_cast<size_t>(out.message.length)), kAcknowledgement);
    EXPECT_EQ(out.checksum, 0x4E425E9Au);
}

// ---- challenge ----------------------------------------------------------------------

TEST(KnownAnswers, ChallengeAnswer) {
    const struct {
        uint32_t x, y, answer;
    } cases[] = {
        {0, 0, 173507u},          {1, 0, 173508u},          {5, 9, 173519u},
        {65535, 0, 239042u},      {65536, 0, 65536u},       {65536, 1, 65537u},
        {0x1234, 0xFF, 178318u},  {305419896u, 252645135u, 490428791u},
        {0x9E3779B9u, 0x7F4A7C15u, 3783067052u},             {4294967295u, 1, 4294967294u},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::proto::challenge_answer(c.x, c.y), c.answer) << c.x << " " << c.y;
}

// ---- seeded digests under the built-in seeds ----------------------------------------

TEST(KnownAnswers, DigestsUnderTheBuiltInSeeds) {
    const struct {
        uint32_t seed;
        const char* data;
        const char* hex;
    } cases[] = {
        {qv::proto::kGuidSeed, "", "A0C770ED62C0F0342058914493B39AF1"},
        {qv::proto::kGuidSeed, "abc", "213636FB9D1056522469109D0EC1A3FB"},
        {qv::proto::kPasswordDigestSeed, "", "3C838A1477AC5C7EA053994D9EB47207"},
        {qv::proto::kPasswordDigestSeed, "secret", "03C73431AE16B2996F7CF4DAE9A3E304"},
    };
    for (const auto& c : cases) {
        qv::Md5Digest d;
        qv::md5_digest(d, c.data, std::strlen(c.data), c.seed);
        EXPECT_STREQ(d.hex, c.hex) << c.seed << " " << c.data;
    }
}

}  // namespace
}  // namespace qvtest
