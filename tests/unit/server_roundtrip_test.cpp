// server_roundtrip_test.cpp -- the server side against the client's own
// functions: server packets checked and dispatched by the client, client
// packets decoded by the server, the channel key on both sides, and
// malformed client packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "features/commands/interpreter.h"
#include "features/commands/regnames.h"
#include "base/game_vars.h"
#include "protocol/codec.h"
#include "protocol/constants.h"
#include "server/client_messages.h"
#include "server/packets.h"
#include "server/server_messages.h"
#include "server/session.h"
#include "features/serverlink/channel.h"
#include "top/dispatcher.h"
#include "features/serverlink/framing.h"
#include "unit_client.h"

namespace {

using namespace std::string_literals;
using qvsrv::ClientKind;
using qvsrv::ClientMessage;
using qvsrv::ClientPacket;
using qvsrv::Message;
using qvsrv::Packet;
using qvsrv::PacketError;

Message message_of(const std::string& bytes) {
    Message m;
    qvsrv::set_message(m, bytes.data(), bytes.size());
    return m;
}

std::vector<uint8_t> bytes_of(const Packet& p) { return std::vector<uint8_t>(p.bytes, p.bytes + p.length); }

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string derived_key(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    char key[33];
    qv::proto::derive_channel_key(key, qv::proto::kChannelKeyBasePlain, a1, a2, a3, a4);
    return key;
}

// ---- server packets through the client's check ------------------------------------

TEST(ServerPackets, PlainLayout) {
    struct Row {
        uint32_t token;
        std::string message;
        std::string want;
    };
    const std::vector<Row> rows = {
        {0, "A", "QV_P\0\0\0\0A"s},
        {0x11223344u, "Cx 1", "QV_P\x44\x33\x22\x11" "Cx 1"s},
        {0xFFFFFFFFu, "", "QV_P\xFF\xFF\xFF\xFF"s},
    };
    for (const Row& row : rows) {
        Packet p;
        qvsrv::frame_plain(p, row.token, message_of(row.message));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.bytes), static_cast<size_t>(p.length)), row.want);
    }
}

TEST(ServerPackets, ScrambledPacketsPassTheClientsCheck) {
    std::string every_byte;
    for (int i = 0; i < qvsrv::kMaxMessage; ++i) every_byte += static_cast<char>(i * 7 + 3);
    const std::vector<std::string> keys = {derived_key(11, 22, 33, 44), derived_key(255, 0, 17, 9), "k"};
    const std::vector<std::string> messages = {"Ahello", "Cref 1100 1056 0 1 2 3 4 g", "", every_byte};
    for (const std::string& key : keys) {
        for (const std::string& text : messages) {
            SCOPED_TRACE(key + " / " + std::to_string(text.size()));
            Packet p;
            qvsrv::frame_scrambled(p, key.c_str(), message_of(text));
            ASSERT_EQ(p.length, static_cast<int32_t>(text.size()) + 10);
            EXPECT_EQ(p.bytes[3], 'E');
            EXPECT_EQ(qv::proto::get_be16(p.bytes + 8), text.size());
            if (!text.empty()) {
                EXPECT_NE(std::memcmp(p.bytes + 10, text.data(), text.size()), 0);
            }

            std::vector<uint8_t> payload(p.bytes + 4, p.bytes + p.length);
            ASSERT_EQ(qv::CheckScrambledPacket(key.c_str(), payload.data(), static_cast<int32_t>(payload.size())), 6);
            EXPECT_EQ(std::string(payload.begin() + 6, payload.end()), text);

            std::vector<uint8_t> wrong(p.bytes + 4, p.bytes + p.length);
            const int other = qv::CheckScrambledPacket("another key", wrong.data(), static_cast<int32_t>(wrong.size()));
            EXPECT_EQ(other, text.empty() ? 6 : 0);  // an empty message carries nothing to scramble
        }
    }
}

TEST(ServerPackets, LongMessagesAreCut) {
    const std::string text(1500, 'x');
    Packet p;
    qvsrv::frame_plain(p, 1, message_of(text));
    EXPECT_EQ(p.length, 1108);
    qvsrv::frame_scrambled(p, "key", message_of(text));
    EXPECT_EQ(p.length, 1110);
    EXPECT_EQ(qv::proto::get_be16(p.bytes + 8), 1100u);
}

TEST(ServerPackets, MalformedClientPacketsAreRejected) {
    const std::string key = derived_key(1, 2, 3, 4);
    Packet good;
    qvsrv::frame_scrambled(good, key.c_str(), message_of("Dw ready\0"s));
    const std::vector<uint8_t> e = bytes_of(good);
    auto with = [&e](size_t at, uint8_t value) {
        std::vector<uint8_t> v = e;
        v[at] = value;
        return v;
    };
    std::vector<uint8_t> longer = e;
    longer.push_back(0);
    std::vector<uint8_t> shorter = e;
    shorter.pop_back();
    std::vector<uint8_t> oversized_plain = bytes_of("QV_P\1\2\3\4"s);
    oversized_plain.resize(8 + 1101, 'x');

    struct Row {
        const char* what;
        char reader;
        std::vector<uint8_t> bytes;
        PacketError want;
    };
    const std::vector<Row> rows = {
        {"empty 'P'", 'P', {}, PacketError::too_short},
        {"header only", 'P', bytes_of("QV_P"s), PacketError::too_short},
        {"token without a message", 'P', bytes_of("QV_P\1\2\3\4"s), PacketError::too_short},
        {"bad magic", 'P', bytes_of("QW_P\1\2\3\4A"s), PacketError::bad_magic},
        {"'E' given to the 'P' reader", 'P', e, PacketError::bad_type},
        {"'P' beyond the largest message", 'P', oversized_plain, PacketError::bad_length},
        {"empty 'E'", 'E', {}, PacketError::too_short},
        {"'E' header cut", 'E', std::vector<uint8_t>(e.begin(), e.begin() + 9), PacketError::too_short},
        {"'E' bad magic", 'E', with(0, 'X'), PacketError::bad_magic},
        {"'E' length one more than held", 'E', shorter, PacketError::bad_length},
        {"'E' length one less than held", 'E', longer, PacketError::bad_length},
        {"'E' length field far too large", 'E', with(8, 0xFF), PacketError::bad_length},
        {"'E' checksum changed", 'E', with(7, static_cast<uint8_t>(e[7] ^ 1)), PacketError::bad_checksum},
        {"'E' message byte changed", 'E', with(12, static_cast<uint8_t>(e[12] ^ 0x40)), PacketError::bad_checksum},
        {"'E' intact", 'E', e, PacketError::ok},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // An exact-size copy: a read past the end shows under the sanitizers.
        std::vector<uint8_t> exact = row.bytes;
        const uint8_t* data = exact.empty() ? nullptr : exact.data();
        ClientPacket out;
        const int32_t n = static_cast<int32_t>(exact.size());
        const PacketError got = row.reader == 'P' ? qvsrv::read_plain_packet(data, n, out)
                                                  : qvsrv::read_scrambled_packet(data, n, key.c_str(), out);
        EXPECT_EQ(got, row.want);
    }
    ClientPacket out;
    EXPECT_EQ(qvsrv::read_scrambled_packet(e.data(), static_cast<int32_t>(e.size()), "wrong", out),
              PacketError::bad_checksum);
}

// ---- the client's packets and replies ----------------------------------------------

struct Reply {
    char channel;
    PacketError error;
    ClientMessage message;
};

class ServerRoundTrip : public qvtest::UnitClient {
  protected:
    qvsrv::Session session{};
    size_t seen = 0;

    void SetUp() override {
        UnitClient::SetUp();
        start();
        qvsrv::ControlFields c{};
        std::strcpy(c.tag, "ref");
        c.server_version = 1100;
        c.client_version = qvtest::kClientVersion;
        c.keys[0] = 11;
        c.keys[1] = 22;
        c.keys[2] = 33;
        c.keys[3] = 44;
        qvsrv::session_start(session, "client", c);
    }

    // Frames m for the client as the server would and hands the packet to the
    // client's packet handler; its result (1 handled, 0 put back).
    int deliver(const Message& m) {
        Packet p;
        qvsrv::session_frame(session, m, p);
        std::vector<uint8_t> payload(p.bytes + 4, p.bytes + p.length);
        payload.push_back(0);  // the queue's copy ends in a zero byte
        return qv::HandleServerPacket(&host.ctx, static_cast<char>(p.bytes[3]), payload.data(), p.length - 4);
    }

    // The packets the client has sent since the last call, as the server
    // decodes them.
    std::vector<Reply> replies() {
        std::vector<Reply> out;
        for (; seen < host.packets.size(); ++seen) {
            const std::string& bytes = host.packets[seen];
            std::vector<uint8_t> exact(bytes.begin(), bytes.end());
            ClientPacket packet;
            Reply r{};
            r.error = qvsrv::session_receive(session, exact.data(), static_cast<int32_t>(exact.size()), packet);
            r.channel = packet.type;
            if (r.error == PacketError::ok)
                qvsrv::decode_client_message(packet.message.bytes, packet.message.length, r.message);
            out.push_back(r);
        }
        return out;
    }

    // The one reply to the last request, decoded.
    ClientMessage only_reply() {
        std::vector<Reply> r = replies();
        EXPECT_EQ(r.size(), 1u);
        if (r.empty()) return ClientMessage{};
        EXPECT_EQ(r[0].error, PacketError::ok);
        return r[0].message;
    }

    // Announcement, control message, acknowledgement: afterwards both sides
    // use the channel key.
    void handshake() {
        Message m;
        qvsrv::build_text(m, "hello");
        ASSERT_EQ(deliver(m), 0);  // token 0 addresses nobody
        const ClientMessage announcement = only_reply();
        ASSERT_EQ(announcement.kind, ClientKind::announcement);
        qvsrv::session_take_announcement(session, announcement);
        qvsrv::session_build_control(session, m);
        ASSERT_EQ(deliver(m), 1);
        std::vector<Reply> r = replies();
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].error, PacketError::ok);
        ASSERT_EQ(r[0].channel, 'E');
        ASSERT_EQ(r[0].message.kind, ClientKind::acknowledgement);
    }

    bool console_contains(const std::string& text) const {
        for (const std::string& line : host.console)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ServerRoundTrip, HandshakeGivesBothSidesTheSameKey) {
    Message m;
    qvsrv::build_text(m, "hello");
    EXPECT_EQ(deliver(m), 0);
    const ClientMessage announcement = only_reply();
    ASSERT_EQ(announcement.kind, ClientKind::announcement);
    EXPECT_EQ(announcement.token, qv::client_token());
    EXPECT_STREQ(announcement.text, qv::guid_text());
    EXPECT_FALSE(console_contains("hello"));

    qvsrv::session_take_announcement(session, announcement);
    qvsrv::session_build_control(session, m);
    EXPECT_EQ(m.bytes[0], 'C');
    EXPECT_EQ(deliver(m), 1);
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error, PacketError::ok);
    EXPECT_EQ(r[0].channel, 'E');
    EXPECT_EQ(r[0].message.kind, ClientKind::acknowledgement);
    EXPECT_STREQ(session.key, qv::channel_key());
    EXPECT_STREQ(host.ctx.guid_text, session.control.guid);

    // From now on the server's messages travel scrambled.
    qvsrv::build_text(m, "100%s from the server");
    EXPECT_EQ(deliver(m), 1);
    EXPECT_TRUE(console_contains("100%s from the server"));
    EXPECT_TRUE(qv::scrambled_packet_seen());
}

TEST_F(ServerRoundTrip, RekeyMovesBothSidesToTheNewKey) {
    handshake();
    const std::string old_key = session.key;
    // A reply the client sends under the old key, read only after the
    // server has moved on to new numbers, still counts.
    Message m;
    qvsrv::session_note_challenge(session, 3, 4);
    qvsrv::build_challenge(m, 3, 4, "", false);
    ASSERT_EQ(deliver(m), 1);
    const uint32_t next[4] = {4000000000u, 91, 92, 93};  // beyond 31 bits on purpose
    qvsrv::session_set_keys(session, next);
    qvsrv::session_build_control(session, m);
    EXPECT_EQ(deliver(m), 1);  // sent as 'P': the new key is not confirmed yet
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].error, PacketError::ok);
    EXPECT_EQ(r[0].message.kind, ClientKind::challenge_answer);
    EXPECT_EQ(qvsrv::session_check_challenge(session, r[0].message.answer, nullptr), 1);
    EXPECT_EQ(r[1].error, PacketError::ok);
    EXPECT_EQ(r[1].message.kind, ClientKind::acknowledgement);
    EXPECT_NE(old_key, session.key);
    EXPECT_STREQ(session.key, qv::channel_key());
}

TEST_F(ServerRoundTrip, ServerKeyEqualsClientKey) {
    const std::vector<std::vector<uint32_t>> numbers = {
        {11, 22, 33, 44}, {0, 0, 0, 0}, {255, 255, 255, 255}, {0x1FF, 0x2300, 0x7FFFFFFF, 0xFFFFFF01u}};
    for (const std::vector<uint32_t>& k : numbers) {
        SCOPED_TRACE(k[0]);
        qvsrv::session_set_keys(session, k.data());
        Message m;
        qvsrv::session_build_control(session, m);
        qv::DeriveChannelKey(k[0], k[1], k[2], k[3]);
        EXPECT_STREQ(session.pending_key, qv::channel_key());
        EXPECT_EQ(std::strlen(session.pending_key), 13u);
    }
    // Only the low bytes count, on both sides.
    qv::DeriveChannelKey(0x1FF, 0x2300, 0x7FFFFFFF, 0xFFFFFF01u);
    EXPECT_EQ(derived_key(0xFF, 0x00, 0xFF, 0x01), qv::channel_key());
}

TEST_F(ServerRoundTrip, ClientPacketsDecodeOnTheServer) {
    handshake();
    struct Row {
        const char* what;
        bool with_key;
        std::string message;
        char channel;
        int32_t length;
    };
    const std::vector<Row> rows = {
        {"without a key", false, "BK123\0"s, 'P', 6},
        {"with a key", true, "BK123\0"s, 'E', 6},
        {"announcement with a key", true, "J\1\2\3\4g\0"s, 'P', 7},
        {"long message with a key", true, std::string(1500, 'V'), 'E', 1100},
        {"long message without a key", false, std::string(1500, 'V'), 'P', 1100},
    };
    const std::string key = session.key;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.with_key)
            qv::DeriveChannelKey(11, 22, 33, 44);
        else
            qv::clear_channel_key();
        qv::SendToServer(&host.ctx, static_cast<int32_t>(row.message.size()), row.message.data());
        const std::string& sent = host.packets.back();
        seen = host.packets.size();
        std::vector<uint8_t> exact(sent.begin(), sent.end());
        ClientPacket packet;
        const PacketError e = row.channel == 'P'
                                  ? qvsrv::read_plain_packet(exact.data(), static_cast<int32_t>(exact.size()), packet)
                                  : qvsrv::read_scrambled_packet(exact.data(), static_cast<int32_t>(exact.size()),
                                                                 key.c_str(), packet);
        ASSERT_EQ(e, PacketError::ok);
        EXPECT_EQ(packet.type, row.channel);
        if (row.channel == 'P') {
            EXPECT_EQ(packet.token, qv::client_token());
        }
        EXPECT_EQ(packet.message.length, row.length);
        EXPECT_EQ(std::string(packet.message.bytes, static_cast<size_t>(packet.message.length)),
                  row.message.substr(0, static_cast<size_t>(row.length)));
    }
}

TEST_F(ServerRoundTrip, Listings) {
    qvhost::add_key(host, 9, "TAB", "+scores");
    qvhost::add_key(host, 97, "a", "+moveleft");
    qvhost::add_key(host, 145, "F1", "vote yes");
    qvhost::add_key(host, 178, "MOUSE1", "+attack");
    qvhost::add_cvar(host, "rate", "25000");
    qvhost::add_cvar(host, "r_gamma", "1.2", 1, false, true);
    qvhost::add_cvar(host, "password", "secret", 0, false, true);
    qvhost::add_cvar(host, "my_colour", "3", 128, true, true);
    handshake();

    struct Row {
        const char* what;
        void (*build)(Message&);
        ClientKind kind;
        qvsrv::CvarListingKind listing;
        int32_t count;
    };
    const std::vector<Row> rows = {
        {"key bindings", [](Message& m) { qvsrv::build_bind_listing(m, "+"); }, ClientKind::bind_listing,
         qvsrv::CvarListingKind::unknown, 3},
        {"key bindings, one", [](Message& m) { qvsrv::build_bind_listing(m, "vote"); }, ClientKind::bind_listing,
         qvsrv::CvarListingKind::unknown, 1},
        {"key bindings, none", [](Message& m) { qvsrv::build_bind_listing(m, "nothing"); }, ClientKind::bind_listing,
         qvsrv::CvarListingKind::unknown, 0},
        {"cvar search", [](Message& m) { qvsrv::build_cvar_listing(m, "r"); }, ClientKind::cvar_listing,
         qvsrv::CvarListingKind::search, 3},
        {"user cvars", [](Message& m) { qvsrv::build_user_cvar_listing(m); }, ClientKind::cvar_listing,
         qvsrv::CvarListingKind::user, 1},
        {"changed cvars", [](Message& m) { qvsrv::build_changed_cvar_listing(m); }, ClientKind::cvar_listing,
         qvsrv::CvarListingKind::changed, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Message m;
        row.build(m);
        EXPECT_EQ(deliver(m), 1);
        const ClientMessage reply = only_reply();
        EXPECT_EQ(reply.kind, row.kind);
        EXPECT_EQ(reply.cvar_listing, row.listing);
        EXPECT_EQ(reply.entries, row.count);
        EXPECT_EQ(reply.closing_count, row.count);
    }

    // The entries are the host's own.
    Message m;
    qvsrv::build_bind_listing(m, "+");
    deliver(m);
    const ClientMessage reply = only_reply();
    const std::vector<std::pair<std::string, std::string>> want = {
        {"TAB", "+scores"}, {"a", "+moveleft"}, {"MOUSE1", "+attack"}};
    size_t pos = 0;
    qvsrv::BindEntry e;
    for (const auto& [key, command] : want) {
        ASSERT_EQ(qvsrv::next_bind_entry(reply.text, &pos, &e), 1);
        EXPECT_STREQ(e.key, key.c_str());
        EXPECT_STREQ(e.command, command.c_str());
    }
}

TEST_F(ServerRoundTrip, ChallengeAnswersAreRight) {
    handshake();
    struct Row {
        uint32_t x;
        uint32_t y;
        bool alternate;
    };
    const std::vector<Row> rows = {
        {0x1234, 0xFF, false},  // below the threshold
        {0x1234, 0xFF, true},
        {0x9E3779B9u, 0x7F4A7C15u, false},
        {0, 0, true},
        {4294967295u, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.x);
        qvsrv::session_note_challenge(session, row.x, row.y);
        Message m;
        qvsrv::build_challenge(m, row.x, row.y, "some text", row.alternate);
        EXPECT_EQ(deliver(m), 1);
        const ClientMessage reply = only_reply();
        ASSERT_EQ(reply.kind, ClientKind::challenge_answer);
        uint32_t expected = 0;
        EXPECT_EQ(qvsrv::session_check_challenge(session, reply.answer, &expected), 1);
    }
}

TEST_F(ServerRoundTrip, FileQueries) {
    qvhost::add_answer(host, QV_QUERY_TOKENS, "0", 0, "gamedata0.pak 9c1d4e7a 2451968");
    qvhost::add_answer(host, QV_QUERY_TOKENS, "1", 0, "maps/arena1.map 5e2a0c11 413696");
    handshake();
    struct Row {
        const char* query;
        int32_t found;
        const char* name;
        const char* checksum;
        int32_t size;
    };
    const std::vector<Row> rows = {
        {"GAMEDATA0.PAK", 1, "gamedata0.pak", "9c1d4e7a", 2451968},
        {"maps/arena1.map", 1, "maps/arena1.map", "5e2a0c11", 413696},
        {"missing.pak", 0, "missing.pak", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        Message m;
        qvsrv::build_file_query(m, row.query);
        EXPECT_EQ(deliver(m), 1);
        const ClientMessage reply = only_reply();
        ASSERT_EQ(reply.kind, ClientKind::file_answer);
        EXPECT_EQ(reply.found, row.found);
        EXPECT_STREQ(reply.name, row.name);
        EXPECT_STREQ(reply.checksum, row.checksum);
        EXPECT_EQ(reply.size, row.size);
    }
}

TEST_F(ServerRoundTrip, NameList) {
    handshake();
    qv::AddRegisteredName(&host.ctx, "Tester", "secret", "Full", false);
    qv::AddRegisteredName(&host.ctx, "Te", "pw", "partial", false);
    replies();
    qv::SendRegisteredNames(&host.ctx);
    const ClientMessage reply = only_reply();
    ASSERT_EQ(reply.kind, ClientKind::name_list);
    EXPECT_EQ(reply.entries, 2);
    size_t pos = 0;
    qvsrv::NameEntry e;
    const std::vector<std::pair<std::string, int32_t>> want = {{"Tester", 1}, {"Te", 2}};
    for (const auto& [match, kind] : want) {
        ASSERT_EQ(qvsrv::next_name_entry(reply.text, &pos, &e), 1);
        EXPECT_EQ(e.match, match);
        EXPECT_EQ(e.kind, kind);
        EXPECT_EQ(std::strlen(e.digest), 32u);
        EXPECT_EQ(std::strspn(e.digest, "0123456789ABCDEF"), 32u);
    }
}

TEST_F(ServerRoundTrip, PlayerRequestsFromTheConsole) {
    handshake();
    struct Row {
        std::string line;
        ClientKind kind;
        const char* text;
    };
    const std::vector<Row> rows = {
        {"qv_Plist abc", ClientKind::player_list, "abc"},
        {"qv_Plist", ClientKind::player_list, ""},
        {"qv_Power 3", ClientKind::power_request, "3"},
        {"qv_Kick 3 now", ClientKind::kick_vote, "3 now"},
        {"qv_Kick", ClientKind::kick_vote, ""},
        {"qv_CvarVal sensitivity", ClientKind::cvar_value_request, "sensitivity"},
        {"QV_ALIST all", ClientKind::list_request, "all"},
        {"QV_RCON status", ClientKind::remote_command, "status"},
        {std::string(qv::remote_command_keyword()) + " kick 2", ClientKind::keyword_request, "kick 2"},
        {"qv_ypg_vote yes", ClientKind::forwarded_line, "qv_ypg_vote yes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        qvtest::g_now += 5000;  // past the limit on forwarded lines
        run(row.line);
        const ClientMessage reply = only_reply();
        EXPECT_EQ(reply.kind, row.kind);
        EXPECT_STREQ(reply.text, row.text);
    }
}

}  // namespace
