// server_session_test.cpp -- the server's session: token rules, the channel
// key from its own control message and its confirmation, challenges, the
// assigned GUID, and the message builders' wire texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "server/client_messages.h"
#include "server/packets.h"
#include "server/server_messages.h"
#include "server/session.h"

namespace {

using namespace std::string_literals;
using qvsrv::ClientPacket;
using qvsrv::Message;
using qvsrv::Packet;
using qvsrv::PacketError;
using qvsrv::Session;

Message message_of(const std::string& bytes) {
    Message m;
    qvsrv::set_message(m, bytes.data(), bytes.size());
    return m;
}

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string announcement(uint32_t token, const std::string& guid) { return "J" + le32(token) + guid + '\0'; }

// A client packet: 'P' with a token, or 'E' under a key (the same layout
// as the server's packets).
std::vector<uint8_t> client_plain(uint32_t token, const std::string& message) {
    Packet p;
    qvsrv::frame_plain(p, token, message_of(message));
    return std::vector<uint8_t>(p.bytes, p.bytes + p.length);
}

std::vector<uint8_t> client_scrambled(const char* key, const std::string& message) {
    Packet p;
    qvsrv::frame_scrambled(p, key, message_of(message));
    return std::vector<uint8_t>(p.bytes, p.bytes + p.length);
}

PacketError receive(Session& s, const std::vector<uint8_t>& packet, ClientPacket& out) {
    return qvsrv::session_receive(s, packet.data(), static_cast<int32_t>(packet.size()), out);
}

qvsrv::ControlFields fields(uint32_t k1, uint32_t k2, uint32_t k3, uint32_t k4) {
    qvsrv::ControlFields c{};
    std::strcpy(c.tag, "ref");
    c.server_version = 1100;
    c.client_version = 1056;
    c.keys[0] = k1;
    c.keys[1] = k2;
    c.keys[2] = k3;
    c.keys[3] = k4;
    return c;
}

char framed_type(Session& s) {
    Packet p;
    qvsrv::session_frame(s, message_of("Ahello"), p);
    return static_cast<char>(p.bytes[3]);
}

constexpr uint32_t kToken = 0xC0FFEE01u;

// A session whose client has announced itself.
void announced(Session& s, const qvsrv::ControlFields& c, uint32_t token = kToken) {
    qvsrv::session_start(s, "127.0.0.1:5000", c);
    ClientPacket packet;
    ASSERT_EQ(receive(s, client_plain(token, announcement(token, "guid")), packet), PacketError::ok);
    qvsrv::ClientMessage m;
    ASSERT_EQ(qvsrv::decode_client_message(packet.message.bytes, packet.message.length, m), 1);
    qvsrv::session_take_announcement(s, m);
}

TEST(ServerSession, ChannelKeyFollowsTheControlMessage) {
    Session s;
    announced(s, fields(11, 22, 33, 44));
    EXPECT_EQ(framed_type(s), 'P');

    Message control;
    qvsrv::session_build_control(s, control);
    EXPECT_STREQ(s.key, "");  // not confirmed yet: still 'P'
    EXPECT_EQ(std::strlen(s.pending_key), 13u);
    EXPECT_EQ(framed_type(s), 'P');
    const std::string first_key = s.pending_key;

    // The client's acknowledgement under the new key confirms it.
    ClientPacket packet;
    ASSERT_EQ(receive(s, client_scrambled(first_key.c_str(), "Dw ready\0"s), packet), PacketError::ok);
    EXPECT_EQ(packet.type, 'E');
    EXPECT_STREQ(packet.message.bytes, "Dw ready");
    EXPECT_EQ(first_key, s.key);
    EXPECT_EQ(framed_type(s), 'E');

    // The same numbers again keep the key in use.
    qvsrv::session_build_control(s, control);
    EXPECT_EQ(first_key, s.key);

    // New numbers: the key in use is cleared until the client shows it has
    // the new one.  Replies under the old key still pass until then, and no
    // longer afterwards.
    const uint32_t next[4] = {12, 22, 33, 44};
    qvsrv::session_set_keys(s, next);
    qvsrv::session_build_control(s, control);
    EXPECT_STREQ(s.key, "");
    EXPECT_NE(first_key, s.pending_key);
    EXPECT_EQ(framed_type(s), 'P');
    ASSERT_EQ(receive(s, client_scrambled(first_key.c_str(), "BK4\0"s), packet), PacketError::ok);
    EXPECT_STREQ(packet.message.bytes, "BK4");
    EXPECT_STREQ(s.key, "");  // the old key confirms nothing
    ASSERT_EQ(receive(s, client_scrambled(s.pending_key, "Dw ready\0"s), packet), PacketError::ok);
    EXPECT_STREQ(s.key, s.pending_key);
    EXPECT_EQ(framed_type(s), 'E');
    const uint32_t rejected = s.rejected;
    EXPECT_EQ(receive(s, client_scrambled(first_key.c_str(), "BK5\0"s), packet), PacketError::bad_checksum);
    EXPECT_EQ(s.rejected, rejected + 1);
    EXPECT_EQ(receive(s, client_scrambled("unrelated", "BK5\0"s), packet), PacketError::bad_checksum);
}

TEST(ServerSession, ScrambledPacketChecksAgainstKeyInUseThenPending) {
    Session s;
    announced(s, fields(1, 2, 3, 4));
    Message control;
    qvsrv::session_build_control(s, control);
    const std::string old_key = s.pending_key;
    ClientPacket packet;
    ASSERT_EQ(receive(s, client_scrambled(old_key.c_str(), "Dw ready\0"s), packet), PacketError::ok);

    // A structural fault is reported as such whatever the key.
    std::vector<uint8_t> cut = client_scrambled(old_key.c_str(), "Dw ready\0"s);
    cut.pop_back();
    EXPECT_EQ(receive(s, cut, packet), PacketError::bad_length);
    EXPECT_EQ(old_key, s.key);
}

TEST(ServerSession, PacketRules) {
    struct Row {
        const char* what;
        bool after_announcement;
        std::vector<uint8_t> packet;
        PacketError want;
    };
    const std::vector<Row> rows = {
        {"message before any announcement", false, client_plain(kToken, "BK1\0"s), PacketError::bad_token},
        {"announcement", false, client_plain(kToken, announcement(kToken, "g")), PacketError::ok},
        {"announcement naming another token", false, client_plain(kToken, announcement(kToken + 1, "g")),
         PacketError::bad_token},
        {"announcement too short for a token", false, client_plain(kToken, "J\x01"), PacketError::bad_token},
        {"message with the known token", true, client_plain(kToken, "BK1\0"s), PacketError::ok},
        {"message with another token", true, client_plain(kToken ^ 1, "BK1\0"s), PacketError::bad_token},
        {"announcement of a restarted client", true, client_plain(7, announcement(7, "g")), PacketError::ok},
        {"'E' before any control message", true, client_scrambled("", "BK1\0"s), PacketError::no_key},
        {"'E' of the wrong form before any control message", false,
         std::vector<uint8_t>{'Q', 'V', '_', 'E', 0, 0, 0, 0, 0, 9}, PacketError::bad_length},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Session s;
        if (row.after_announcement)
            announced(s, fields(1, 2, 3, 4));
        else
            qvsrv::session_start(s, "127.0.0.1:5000", fields(1, 2, 3, 4));
        ClientPacket packet;
        EXPECT_EQ(receive(s, row.packet, packet), row.want);
    }
}

TEST(ServerSession, RestartedClientStartsOver) {
    Session s;
    announced(s, fields(1, 2, 3, 4));
    Message control;
    qvsrv::session_build_control(s, control);
    ClientPacket packet;
    ASSERT_EQ(receive(s, client_scrambled(s.pending_key, "Dw ready\0"s), packet), PacketError::ok);
    qvsrv::session_note_challenge(s, 1, 2);
    EXPECT_STREQ(s.control.guid, "guid");

    qvsrv::ClientMessage m;
    const std::string same = announcement(kToken, "guid");
    ASSERT_EQ(qvsrv::decode_client_message(same.data(), static_cast<int32_t>(same.size()), m), 1);
    EXPECT_EQ(qvsrv::session_take_announcement(s, m), 0);  // the same client again
    EXPECT_NE(s.key[0], '\0');
    EXPECT_EQ(s.challenge_count, 1);

    const std::string other = announcement(99, "other");
    ASSERT_EQ(qvsrv::decode_client_message(other.data(), static_cast<int32_t>(other.size()), m), 1);
    EXPECT_EQ(qvsrv::session_take_announcement(s, m), 1);
    EXPECT_EQ(s.token, 99u);
    EXPECT_STREQ(s.key, "");
    EXPECT_EQ(s.challenge_count, 0);
    EXPECT_STREQ(s.control.guid, "other");
    EXPECT_EQ(framed_type(s), 'P');
}

TEST(ServerSession, AssignedGuid) {
    struct Row {
        const char* announced;
        const char* configured;
        const char* want;
    };
    const std::vector<Row> rows = {
        {"0123456789abcdef0123456789abcdef", "", "0123456789abcdef0123456789abcdef"},
        {"ab cd-ef\t9", "", "abcdef9"},
        {"0123456789012345678901234567890123456789", "", "01234567890123456789012345678901"},
        {"", "", "c0ffee01"},
        {"- -", "", "c0ffee01"},
        {"announced", "Configured1", "Configured1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.announced);
        qvsrv::ControlFields c = fields(1, 2, 3, 4);
        std::strcpy(c.guid, row.configured);
        Session s;
        qvsrv::session_start(s, "127.0.0.1:5000", c);
        qvsrv::ClientMessage m;
        const std::string a = announcement(kToken, row.announced);
        ASSERT_EQ(qvsrv::decode_client_message(a.data(), static_cast<int32_t>(a.size()), m), 1);
        qvsrv::session_take_announcement(s, m);
        EXPECT_STREQ(s.control.guid, row.want);
    }
}

TEST(ServerSession, ChallengesAreAnsweredInOrder) {
    Session s;
    qvsrv::session_start(s, "127.0.0.1:5000", fields(1, 2, 3, 4));
    uint32_t expected = 0;
    EXPECT_EQ(qvsrv::session_check_challenge(s, 5, &expected), -1);

    qvsrv::session_note_challenge(s, 0x1234, 0xFF);
    qvsrv::session_note_challenge(s, 0x9E3779B9u, 0x7F4A7C15u);
    EXPECT_EQ(qvsrv::session_check_challenge(s, qv::proto::challenge_answer(0x1234, 0xFF), &expected), 1);
    EXPECT_EQ(qvsrv::session_check_challenge(s, 1, &expected), 0);
    EXPECT_EQ(expected, qv::proto::challenge_answer(0x9E3779B9u, 0x7F4A7C15u));
    EXPECT_EQ(qvsrv::session_check_challenge(s, 1, &expected), -1);

    // More challenges than room: the oldest is dropped.
    for (uint32_t i = 0; i <= static_cast<uint32_t>(qvsrv::kMaxPendingChallenges); ++i)
        qvsrv::session_note_challenge(s, i, 0);
    EXPECT_EQ(s.challenge_count, qvsrv::kMaxPendingChallenges);
    EXPECT_EQ(qvsrv::session_check_challenge(s, qv::proto::challenge_answer(1, 0), &expected), 1);
}

TEST(ServerMessages, WireTexts) {
    Message m;
    struct Row {
        std::string got;
        const char* want;
    };
    auto text = [&m](auto build) {
        build();
        EXPECT_EQ(m.length, static_cast<int32_t>(std::strlen(m.bytes)));
        return std::string(m.bytes, static_cast<size_t>(m.length));
    };
    qvsrv::ControlFields c = fields(11, 22, 33, 44);
    std::strcpy(c.guid, "abc");
    qvsrv::ControlFields untagged = fields(1, 2, 3, 4294967295u);
    untagged.tag[0] = '\0';
    untagged.agent_version = 7;
    const std::vector<Row> rows = {
        {text([&] { qvsrv::build_text(m, "100%s done"); }), "A100%s done"},
        {text([&] { qvsrv::build_value_query(m, "rate", false); }), "BArate"},
        {text([&] { qvsrv::build_value_query(m, "rate", true); }), "BBrate"},
        {text([&] { qvsrv::build_bind_listing(m, "+"); }), "BE+"},
        {text([&] { qvsrv::build_cvar_listing(m, "r_"); }), "BFr_"},
        {text([&] { qvsrv::build_user_cvar_listing(m); }), "BG"},
        {text([&] { qvsrv::build_changed_cvar_listing(m); }), "BH"},
        {text([&] { qvsrv::build_name_request(m); }), "BI"},
        {text([&] { qvsrv::build_challenge(m, 4660, 4294967295u, "x", false); }), "BL4660 4294967295 x"},
        {text([&] { qvsrv::build_challenge(m, 1, 2, "", true); }), "BO1 2 "},
        {text([&] { qvsrv::build_file_query(m, "gamedata0.pak"); }), "BUgamedata0.pak"},
        {text([&] { qvsrv::build_agent_command(m, 40, "libc.so.6"); }), "N40 libc.so.6"},
        {text([&] { qvsrv::build_agent_command(m, 40, "my lib.dll"); }), "N40 \"my lib.dll\""},
        {text([&] { qvsrv::build_agent_command(m, 5, ""); }), "N5 \"\""},
        {text([&] { qvsrv::build_control(m, c); }), "Cref 1100 1056 0 11 22 33 44 abc"},
        {text([&] { qvsrv::build_control(m, untagged); }), "C- 1100 1056 7 1 2 3 4294967295 "},
    };
    for (const Row& row : rows) EXPECT_EQ(row.got, row.want);

    // Long texts are cut to the largest message.
    const std::string long_text(1500, 'x');
    qvsrv::build_text(m, long_text.c_str());
    EXPECT_EQ(m.length, qvsrv::kMaxMessage);
    EXPECT_EQ(m.bytes[m.length], '\0');
}

}  // namespace
