// server_client_messages_test.cpp -- the server's decoding of every message
// kind the client sends, malformed messages, and the listing entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/client_messages.h"

namespace {

using qvsrv::ClientKind;
using qvsrv::ClientMessage;
using qvsrv::CvarListingKind;

// Decodes bytes from a buffer of exactly their size, so a read past the end
// shows under the sanitizers.
int decode(const std::string& bytes, ClientMessage& m) {
    std::vector<char> exact(bytes.begin(), bytes.end());
    return qvsrv::decode_client_message(exact.data(), static_cast<int32_t>(exact.size()), m);
}

std::string with_nul(const std::string& text) { return text + std::string(1, '\0'); }

// Every field a decoded message can carry; defaults are the reset values, so
// a row states only what its kind fills and the rest must stay reset.
struct Expected {
    ClientKind kind;
    std::string text;
    uint32_t token = 0;
    int32_t wanted = 0;
    int32_t loaded = 0;
    uint32_t answer = 0;
    int32_t found = 0;
    std::string name;
    std::string checksum;
    int32_t size = 0;
    CvarListingKind listing = CvarListingKind::unknown;
    int32_t entries = 0;
    int32_t closing = -1;
};

struct Row {
    const char* what;
    std::string bytes;
    Expected want;
};

std::string announcement(uint32_t token, const std::string& guid) {
    std::string m = "J";
    for (int i = 0; i < 4; ++i) m += static_cast<char>((token >> (8 * i)) & 0xFF);
    return m + guid + std::string(1, '\0');
}

TEST(ServerClientMessages, DecodesEveryKind) {
    const std::string guid = "0123456789abcdef0123456789abcdef";
    const std::vector<Row> rows = {
        {"announcement", announcement(0x0A0B0C0Du, guid), {ClientKind::announcement, guid, 0x0A0B0C0Du}},
        {"announcement, token with zero bytes", announcement(0x00010000u, "none"),
         {ClientKind::announcement, "none", 0x00010000u}},
        {"acknowledgement", with_nul("Dw ready"), {ClientKind::acknowledgement, ""}},
        {"agent request", with_nul("Ew 7 0"), {ClientKind::agent_request, "", 0, 7, 0}},
        {"client request", with_nul("Fw 1060 1056"), {ClientKind::client_request, "", 0, 1060, 1056}},
        {"key binding listing",
         with_nul("A[TAB = +scores] [MOUSE1 = +attack] [2 key binding matches found]"),
         {.kind = ClientKind::bind_listing, .text = "[TAB = +scores] [MOUSE1 = +attack] [2 key binding matches found]",
          .entries = 2, .closing = 2}},
        {"key binding listing, one match",
         with_nul("A[w = +forward] [1 key binding match found]"),
         {.kind = ClientKind::bind_listing, .text = "[w = +forward] [1 key binding match found]", .entries = 1,
          .closing = 1}},
        {"key binding listing without its closing text", with_nul("A[a = say [hi] there] [b = +back] "),
         {.kind = ClientKind::bind_listing, .text = "[a = say [hi] there] [b = +back] ", .entries = 2}},
        {"forwarded line", with_nul("AQV_YPG_vote map 1"), {ClientKind::forwarded_line, "QV_YPG_vote map 1"}},
        {"cvar search listing", with_nul("Q\"rate\" \"r_gamma\" [2 cvar matches found]"),
         {.kind = ClientKind::cvar_listing, .text = "\"rate\" \"r_gamma\" [2 cvar matches found]",
          .listing = CvarListingKind::search, .entries = 2, .closing = 2}},
        {"user cvar listing", with_nul("Q\"my_colour\" [1 user cvar found]"),
         {.kind = ClientKind::cvar_listing, .text = "\"my_colour\" [1 user cvar found]",
          .listing = CvarListingKind::user, .entries = 1, .closing = 1}},
        {"changed cvar listing, empty", with_nul("Q[0 changed cvars found]"),
         {.kind = ClientKind::cvar_listing, .text = "[0 changed cvars found]", .listing = CvarListingKind::changed,
          .closing = 0}},
        {"M value answer", with_nul("Msensitivity = \"7\""),
         {.kind = ClientKind::value_answer, .text = "7", .name = "sensitivity"}},
        {"L value answer, quoted name, unknown cvar", with_nul("L\"my name\" = \"\""),
         {.kind = ClientKind::value_answer, .text = "", .name = "my name"}},
        {"value answer holding quotes", with_nul("Mname = \"a \"b\"\""),
         {.kind = ClientKind::value_answer, .text = "a \"b\"", .name = "name"}},
        {"challenge answer", with_nul("BK4294967295"), {.kind = ClientKind::challenge_answer, .answer = 4294967295u}},
        {"file answer, found", with_nul("BUgamedata0.pak 9c1d4e7a 2451968"),
         {.kind = ClientKind::file_answer, .found = 1, .name = "gamedata0.pak", .checksum = "9c1d4e7a",
          .size = 2451968}},
        {"file answer, negative size", with_nul("BUa b.pak x -1"),
         {.kind = ClientKind::file_answer, .found = 1, .name = "a b.pak", .checksum = "x", .size = -1}},
        {"file answer, not found", with_nul("BUmissing.pak NOT_FOUND"),
         {.kind = ClientKind::file_answer, .name = "missing.pak"}},
        {"name list",
         with_nul("R\"Tester\" \"0123456789ABCDEF0123456789ABCDEF\" 1 \"Te\" \"FEDCBA9876543210FEDCBA9876543210\" 2 "),
         {.kind = ClientKind::name_list,
          .text = "\"Tester\" \"0123456789ABCDEF0123456789ABCDEF\" 1 \"Te\" \"FEDCBA9876543210FEDCBA9876543210\" 2 ",
          .entries = 2}},
        {"player list", with_nul("BD abc"), {ClientKind::player_list, "abc"}},
        {"player list, empty tail", with_nul("BD "), {ClientKind::player_list, ""}},
        {"cvar value request", with_nul("BBsensitivity"), {ClientKind::cvar_value_request, "sensitivity"}},
        {"list request", with_nul("BTall"), {ClientKind::list_request, "all"}},
        {"power request", with_nul("BJ 3"), {ClientKind::power_request, "3"}},
        {"keyword request", with_nul("BR kick 2"), {ClientKind::keyword_request, "kick 2"}},
        {"kick vote", with_nul("U3"), {ClientKind::kick_vote, "3"}},
        {"kick vote, empty", with_nul("U"), {ClientKind::kick_vote, ""}},
        {"remote command", with_nul("Vstatus"), {ClientKind::remote_command, "status"}},
        {"message without its zero byte", "BK12", {.kind = ClientKind::challenge_answer, .answer = 12}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClientMessage m;
        ASSERT_EQ(decode(row.bytes, m), 1);
        const Expected& w = row.want;
        EXPECT_EQ(m.kind, w.kind);
        EXPECT_EQ(m.letter, row.bytes[0]);
        EXPECT_STREQ(m.text, w.text.c_str());
        EXPECT_EQ(m.token, w.token);
        EXPECT_EQ(m.wanted_version, w.wanted);
        EXPECT_EQ(m.loaded_version, w.loaded);
        EXPECT_EQ(m.answer, w.answer);
        EXPECT_EQ(m.found, w.found);
        EXPECT_STREQ(m.name, w.name.c_str());
        EXPECT_STREQ(m.checksum, w.checksum.c_str());
        EXPECT_EQ(m.size, w.size);
        EXPECT_EQ(m.cvar_listing, w.listing);
        EXPECT_EQ(m.entries, w.entries);
        EXPECT_EQ(m.closing_count, w.closing);
    }
}

TEST(ServerClientMessages, MalformedMessagesAreUnknown) {
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"empty", ""},
        {"announcement without a whole token", std::string("J\x01\x02\x03", 4)},
        {"acknowledgement with more text", with_nul("Dw ready!")},
        {"other D message", with_nul("Dx ready")},
        {"agent request with one number", with_nul("Ew 7")},
        {"agent request with words", with_nul("Ew a b")},
        {"agent request with a wrong second letter", with_nul("Ex 1 2")},
        {"client request with trailing text", with_nul("Fw 1 2 3")},
        {"version beyond 32 bits", with_nul("Fw 1 99999999999")},
        {"challenge answer without digits", with_nul("BK")},
        {"challenge answer with letters", with_nul("BK12a")},
        {"challenge answer beyond 32 bits", with_nul("BK4294967296")},
        {"file answer without fields", with_nul("BU")},
        {"file answer with a name only", with_nul("BUname")},
        {"file answer with a size only", with_nul("BUname 12")},
        {"file answer with a word for size", with_nul("BUname sum big")},
        {"name list with kind 3", with_nul("R\"a\" \"b\" 3 ")},
        {"name list cut inside a digest", with_nul("R\"a\" \"0123")},
        {"name list with trailing text", with_nul("R\"a\" \"b\" 1 junk")},
        {"value answer without equals", with_nul("Mname")},
        {"value answer without closing quote", with_nul("Mname = \"7")},
        {"value answer with an unclosed quoted name", with_nul("M\"my name = \"7\"")},
        {"B alone", with_nul("B")},
        {"unknown B letter", with_nul("BZ1")},
        {"unknown letter", with_nul("Zhello")},
    };
    for (const auto& [what, bytes] : rows) {
        SCOPED_TRACE(what);
        ClientMessage m;
        EXPECT_EQ(decode(bytes, m), 0);
        EXPECT_EQ(m.kind, ClientKind::unknown);
        EXPECT_EQ(m.closing_count, -1);
        EXPECT_EQ(m.entries, 0);
    }
}

TEST(ServerClientMessages, UnknownMessagesKeepAPrintableCopy) {
    ClientMessage m;
    EXPECT_EQ(decode(with_nul("Z\x1b[2Jx\x7f"), m), 0);
    EXPECT_STREQ(m.text, "Z.[2Jx.");
    char line[256];
    qvsrv::describe_client_message(m, line, sizeof line);
    EXPECT_STREQ(line, "unknown message: Z.[2Jx.");
}

TEST(ServerClientMessages, ListingEntries) {
    ClientMessage m;
    ASSERT_EQ(decode(with_nul("A[= = say a = b] [a = say [hi] there] [F1 = vote yes] [3 key binding matches found]"), m),
              1);
    const std::vector<std::pair<std::string, std::string>> binds = {
        {"=", "say a = b"}, {"a", "say [hi] there"}, {"F1", "vote yes"}};
    size_t pos = 0;
    qvsrv::BindEntry e;
    for (const auto& [key, command] : binds) {
        ASSERT_EQ(qvsrv::next_bind_entry(m.text, &pos, &e), 1);
        EXPECT_STREQ(e.key, key.c_str());
        EXPECT_STREQ(e.command, command.c_str());
    }
    EXPECT_EQ(qvsrv::next_bind_entry(m.text, &pos, &e), 0);  // the closing text is no entry
    EXPECT_EQ(m.entries, 3);
    EXPECT_EQ(m.closing_count, 3);

    // A listing cut at its length limit ends inside its last entry.
    ASSERT_EQ(decode(with_nul("A[w = +forward] [s = +ba"), m), 1);
    EXPECT_EQ(m.entries, 2);
    EXPECT_EQ(m.closing_count, -1);

    ASSERT_EQ(decode(with_nul("Q\"name\" \"my crosshair\" [2 cvar matches found]"), m), 1);
    pos = 0;
    char name[256];
    ASSERT_EQ(qvsrv::next_cvar_entry(m.text, &pos, name, sizeof name), 1);
    EXPECT_STREQ(name, "name");
    ASSERT_EQ(qvsrv::next_cvar_entry(m.text, &pos, name, sizeof name), 1);
    EXPECT_STREQ(name, "my crosshair");
    EXPECT_EQ(qvsrv::next_cvar_entry(m.text, &pos, name, sizeof name), 0);

    ASSERT_EQ(decode(with_nul("R\"Tester\" \"0123456789ABCDEF0123456789ABCDEF\" 2 "), m), 1);
    pos = 0;
    qvsrv::NameEntry n;
    ASSERT_EQ(qvsrv::next_name_entry(m.text, &pos, &n), 1);
    EXPECT_STREQ(n.match, "Tester");
    EXPECT_STREQ(n.digest, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(n.kind, 2);
    EXPECT_EQ(qvsrv::next_name_entry(m.text, &pos, &n), 0);
}

TEST(ServerClientMessages, ReadableLines) {
    const std::vector<std::pair<std::string, const char*>> rows = {
        {announcement(0x1A2B3C4Du, "abc"), "announcement: token 1A2B3C4D, guid abc"},
        {with_nul("Dw ready"), "acknowledgement of the control message"},
        {with_nul("Fw 1060 1056"), "client module request: wants version 1060, has 1056"},
        {with_nul("A[w = +forward] [2 key binding matches found]"),
         "key binding listing: 1 shown, 2 found: [w = +forward] [2 key binding matches found]"},
        {with_nul("Q\"rate\" "), "cvar listing: 1 shown, no closing count: \"rate\" "},
        {with_nul("Q[0 user cvars found]"), "user cvar listing: 0 shown, 0 found: [0 user cvars found]"},
        {with_nul("BK77"), "challenge answer: 77"},
        {with_nul("BUx.pak NOT_FOUND"), "file answer: x.pak NOT_FOUND"},
        {with_nul("Lrate = \"25000\""), "value answer (L): rate = \"25000\""},
        {with_nul("Vstatus\x01"), "remote command: status."},
    };
    for (const auto& [bytes, line] : rows) {
        SCOPED_TRACE(line);
        ClientMessage m;
        decode(bytes, m);
        char out[512];
        qvsrv::describe_client_message(m, out, sizeof out);
        EXPECT_STREQ(out, line);
    }
    // Lines are cut to the buffer.
    ClientMessage m;
    decode(with_nul("BK77"), m);
    char small[8];
    qvsrv::describe_client_message(m, small, sizeof small);
    EXPECT_STREQ(small, "challen");
}

}  // namespace
