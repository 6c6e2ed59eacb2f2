// tests/unit/dispatcher_test.cpp -- incoming packets by outer type, the 'P'
// channel with its token, and the inner message table: console text, the
// four listings, the file query, the challenge answer and the messages that
// are recognised and ignored; malformed messages of every kind.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "features/commands/regnames.h"
#include "base/game_vars.h"
#include "protocol/codec.h"
#include "protocol/constants.h"
#include "features/serverlink/channel.h"
#include "features/modules/transfer.h"
#include "top/dispatcher.h"
#include "features/serverlink/framing.h"
#include "client_packets.h"
#include "unit_client.h"

namespace qvtest {
namespace {

// A message or payload as the event queue holds it: its bytes and one zero
// byte after them, in an allocation of exactly that size.
struct Held {
    explicit Held(const std::string& s) : bytes(s.size() + 1, 0) {
        if (!s.empty()) std::memcpy(bytes.data(), s.data(), s.size());
    }
    uint8_t* data() { return bytes.data(); }
    char* text() { return reinterpret_cast<char*>(bytes.data()); }
    int32_t length() const { return static_cast<int32_t>(bytes.size() - 1); }
    std::vector<uint8_t> bytes;
};

std::string scrambled(const std::string& plain, const char* key) {
    std::string p(6 + plain.size(), '\0');
    uint8_t* out = reinterpret_cast<uint8_t*>(p.data());
    const uint32_t sum = qv::proto::scramble(reinterpret_cast<const uint8_t*>(plain.data()), out + 6, plain.size(), key);
    qv::proto::put_be32(out, sum);
    qv::proto::put_be16(out + 4, static_cast<uint32_t>(plain.size()));
    return p;
}

class DispatchTest : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
        host.packets.clear();
        host.queries.clear();
    }
    void TearDown() override {
        UnitClient::TearDown();
    }

    void dispatch(const std::string& message) {
        Held held(message);
        qv::DispatchServerMessage(&host.ctx, held.length(), held.text());
    }

    // The messages the client sent, without their terminating zero byte
    // (which every reply must carry).  All go out plain here: no key is set.
    std::vector<std::string> replies() {
        std::vector<std::string> out;
        for (const std::string& p : host.packets) {
            EXPECT_EQ(p.substr(0, 8), "QV_P" + le32(qv::client_token()));
            std::string m = p.substr(8);
            EXPECT_FALSE(m.empty());
            EXPECT_EQ(m.back(), '\0');
            if (!m.empty()) m.pop_back();
            out.push_back(m);
        }
        return out;
    }

    // The one reply of a message.
    std::string reply_to(const std::string& message) {
        host.packets.clear();
        dispatch(message);
        std::vector<std::string> r = replies();
        EXPECT_EQ(r.size(), 1u) << message;
        return r.empty() ? std::string() : r[0];
    }

    std::vector<std::string> query_inputs(int32_t code) const {
        std::vector<std::string> out;
        for (const qvhost::QueryCall& q : host.queries)
            if (q.code == code) out.push_back(q.input);
        return out;
    }
};

// ---- console text -------------------------------------------------------------------

TEST_F(DispatchTest, ConsoleTextIsPrintedExactlyAsReceived) {
    std::string high;
    for (int b = 1; b < 256; ++b) high.push_back(static_cast<char>(b));
    const struct {
        const char* name;
        std::string message;
        std::string line;
    } cases[] = {
        {"plain", "AHello player", "Hello player"},
        {"format characters", "A%s %d %n %% %x%s", "%s %d %n %% %x%s"},
        {"every byte value", "A" + high, high},
        {"embedded zero ends the text", std::string("Aab\0cd", 6), "ab"},
        {"empty text", "A", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.console.clear();
        dispatch(c.message);
        ASSERT_EQ(host.console.size(), 1u);
        EXPECT_EQ(host.console[0], c.line);
    }
    EXPECT_TRUE(host.packets.empty());
}

// ---- the table: what is ignored ----------------------------------------------------

TEST_F(DispatchTest, LettersWithoutOwnerHereAreIgnoredSilently) {
    for (int letter = 0; letter < 256; ++letter) {
        // 'A' prints, 'B' and 'C' answer, 'H' without a transfer is
        // refused, 'I' starts a screenshot job, 'K' refuses this rule line,
        // 'N' reports that there is no agent module and 'O' reports a
        // restart that does not begin with "PNG".
        if (letter == 'A' || letter == 'B' || letter == 'C' || letter == 'H' || letter == 'I' || letter == 'K' ||
            letter == 'N' || letter == 'O')
            continue;
        SCOPED_TRACE(letter);
        const uint32_t before = qv::server_message_count();
        dispatch(std::string(1, static_cast<char>(letter)) + "E 1 2 3 %s");
        EXPECT_EQ(qv::server_message_count(), before + 1);
    }
    EXPECT_TRUE(host.packets.empty());
    EXPECT_TRUE(host.console.empty());
    EXPECT_TRUE(host.queries.empty());
}

TEST_F(DispatchTest, SubLettersWithoutAnswerAreIgnoredSilently) {
    const std::string answered = "ABEFGHLOU";
    for (int sub = 0; sub < 256; ++sub) {
        if (sub != 0 && answered.find(static_cast<char>(sub)) != std::string::npos) continue;
        SCOPED_TRACE(sub);
        dispatch(std::string("B") + static_cast<char>(sub) + "name 1 2");
    }
    dispatch("B");
    dispatch("");
    EXPECT_TRUE(host.packets.empty());
    EXPECT_TRUE(host.console.empty());
}

TEST_F(DispatchTest, EmptyAndZeroLengthMessagesAreCountedAndIgnored) {
    char empty[1] = "";
    const uint32_t before = qv::server_message_count();
    qv::DispatchServerMessage(&host.ctx, 0, empty);
    qv::DispatchServerMessage(&host.ctx, -3, empty);
    qv::DispatchServerMessage(&host.ctx, 1, empty);  // a single zero byte
    EXPECT_EQ(qv::server_message_count(), before + 3);
    EXPECT_TRUE(host.packets.empty());
    EXPECT_TRUE(host.console.empty());
}

// Every message kind with bodies that are empty, overlong, of every byte
// value or cut by a zero byte: the answered kinds send exactly one reply,
// the others nothing; only the upload restart prints (none of these bodies
// begins with "PNG") and the agent command (there is no agent module to
// load) besides the rule batch, whose refusals and reports the
// cvar rule tests check; nothing reads past the message.
TEST_F(DispatchTest, MalformedBodiesOfEveryKindAreHandledWithinTheirBytes) {
    constexpr size_t kAnyLines = SIZE_MAX;
    std::string every;
    for (int b = 1; b < 256; ++b) every.push_back(static_cast<char>(b));
    const std::vector<std::string> bodies = {
        "", std::string(3000, '\xFF'), every, std::string("12 \0 34", 7), std::string(2000, ' '),
        std::string(400, '"'), "\"unterminated quote",
    };
    const struct {
        std::string kind;
        size_t replies;
        size_t lines = 0;
    } kinds[] = {
        {"BA", 1}, {"BB", 1}, {"BE", 1}, {"BF", 1}, {"BG", 1}, {"BH", 1}, {"BI", 0}, {"BL", 1},    {"BO", 1},
        {"BU", 1}, {"G", 0},  {"H", 1},  {"I", 0},  {"K", 0, kAnyLines},  {"N", 0, 1},  {"O", 0, 1}, {"S", 0},
    };
    qvhost::add_key(host, 3, "K3", std::string(300, '\xFF').c_str());
    qvhost::add_cvar(host, "name", "x", 0x80, true, true);
    for (const auto& k : kinds) {
        for (const std::string& body : bodies) {
            SCOPED_TRACE(k.kind + " with a body of " + std::to_string(body.size()) + " bytes");
            host.packets.clear();
            host.console.clear();
            qv::transfer_reset();  // 'H': the first block without a transfer is refused once
            dispatch(k.kind + body);
            EXPECT_EQ(replies().size(), k.replies);
            if (k.lines != kAnyLines) {
                EXPECT_EQ(host.console.size(), k.lines);
            }
            for (const std::string& p : host.packets) EXPECT_LE(p.size(), 1108u);
        }
    }
}

// ---- key-binding listing -------------------------------------------------------------

TEST_F(DispatchTest, KeyBindingListingCountsWithSingularAndPlural) {
    qvhost::add_key(host, 9, "TAB", "+scores");
    qvhost::add_key(host, 145, "F1", "vote yes");
    qvhost::add_key(host, 146, "F2", "Vote No");
    qvhost::add_key(host, 150, "F6", "");
    const struct {
        const char* message;
        const char* reply;
    } cases[] = {
        {"BEscores", "A[TAB = +scores] [1 key binding match found]"},
        {"BEvote", "A[F1 = vote yes] [F2 = Vote No] [2 key binding matches found]"},
        {"BEnothing bound", "A[0 key binding matches found]"},
        {"BE", "A[TAB = +scores] [F1 = vote yes] [F2 = Vote No] [3 key binding matches found]"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_to(c.message), c.reply);
}

TEST_F(DispatchTest, KeyBindingSearchAsksFromTheNextIndexWithTheTextCut) {
    qvhost::add_key(host, 4, "A", "go");
    qvhost::add_key(host, 70, "B", "go");
    reply_to("BEgo");
    EXPECT_EQ(query_inputs(QV_QUERY_BIND_SEARCH), (std::vector<std::string>{"0 go", "5 go", "71 go"}));
    EXPECT_EQ(query_inputs(QV_QUERY_KEY_NAME), (std::vector<std::string>{"4", "70"}));
    EXPECT_EQ(query_inputs(QV_QUERY_BIND_COMMAND), (std::vector<std::string>{"4", "70"}));

    host.queries.clear();
    const std::string search(400, 's');
    EXPECT_EQ(reply_to("BE" + search), "A[0 key binding matches found]");
    EXPECT_EQ(query_inputs(QV_QUERY_BIND_SEARCH), (std::vector<std::string>{("0 " + search).substr(0, 255)}));
}

TEST_F(DispatchTest, KeyBindingListingStopsAddingEntriesButKeepsCounting) {
    // Entries of 110 characters: nine fit, the tenth would pass 1024, and the
    // closing text still fits after the nine.
    for (int i = 10; i < 25; ++i) qvhost::add_key(host, i, ("K" + std::to_string(i)).c_str(), std::string(101, 'b').c_str());
    std::string expected = "A";
    for (int i = 10; i < 19; ++i) expected += "[K" + std::to_string(i) + " = " + std::string(101, 'b') + "] ";
    expected += "[15 key binding matches found]";
    EXPECT_EQ(reply_to("BEb"), expected);

    // Entries that fill the reply to the end leave no room for the closing
    // text: the reply is cut at 1023 characters and goes out without it.
    qvhost::reset_tables(host);
    host.queries.clear();
    for (int i = 10; i < 50; ++i) qvhost::add_key(host, i, ("K" + std::to_string(i)).c_str(), std::string(70, 'c').c_str());
    const std::string full = reply_to("BEc");
    EXPECT_EQ(full.size(), 1023u);
    EXPECT_EQ(full.find("found]"), std::string::npos);
    EXPECT_EQ(query_inputs(QV_QUERY_KEY_NAME).size(), 40u);  // every match was still looked at
}

// A host whose name query fails for one key: the listing ends there, with
// that key counted.
int32_t QV_CDECL name_fails_for_key_7(int32_t code, char* buffer) {
    if (code == QV_QUERY_KEY_NAME && std::strcmp(buffer, "7") == 0) return 1;
    return qvhost::qvhost_query(code, buffer);
}

TEST_F(DispatchTest, KeyBindingListingEndsWhenTheHostCannotNameAKey) {
    qvhost::add_key(host, 5, "F5", "go");
    qvhost::add_key(host, 7, "F7", "go");
    qvhost::add_key(host, 9, "F9", "go");
    host.ctx.query = name_fails_for_key_7;
    EXPECT_EQ(reply_to("BEgo"), "A[F5 = go] [2 key binding matches found]");
}

// ---- game-variable listings -----------------------------------------------------------

TEST_F(DispatchTest, CvarNameListingHidesPasswordsAndKeys) {
    qvhost::add_cvar(host, "name", "p");
    qvhost::add_cvar(host, "sv_PassWord", "secret");
    qvhost::add_cvar(host, "rate", "25000");
    qvhost::add_cvar(host, "cl_CdKey", "1234");
    qvhost::add_cvar(host, "PASSthrough", "1");
    qvhost::add_cvar(host, "hostname", "h");
    qvhost::add_cvar(host, "cdkeyname", "h");
    const struct {
        const char* message;
        const char* reply;
    } cases[] = {
        {"BF", "Q\"name\" \"rate\" \"hostname\" [3 cvar matches found]"},
        {"BFrate", "Q\"rate\" [1 cvar match found]"},
        {"BFpass", "Q[0 cvar matches found]"},
        {"BFkey", "Q[0 cvar matches found]"},
        {"BFzzz", "Q[0 cvar matches found]"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_to(c.message), c.reply);
}

TEST_F(DispatchTest, CvarNameListingKeepsRoomForItsClosingText) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("v" + std::to_string(100 + i) + std::string(36, 'x'));
        qvhost::add_cvar(host, names.back().c_str(), "1");
    }
    const std::string reply = reply_to("BFx");
    std::string expected = "Q";
    for (const std::string& n : names)
        if (n.size() + expected.size() < 990) expected += "\"" + n + "\" ";
    expected += "[40 cvar matches found]";
    EXPECT_EQ(reply, expected);
    EXPECT_LT(expected.size(), 1024u);

    host.queries.clear();
    reply_to("BF" + std::string(300, 'x'));
    for (const std::string& input : query_inputs(QV_QUERY_CVAR_SEARCH)) EXPECT_EQ(input, std::string(255, 'x'));
}

TEST_F(DispatchTest, UserCvarListingSelectsByFlags) {
    const struct {
        const char* name;
        int32_t flags;
        bool listed;
    } vars[] = {
        {"u80", 0x80, true},  {"u81", 0x81, false}, {"u82", 0x82, true},  {"u90", 0x90, false},
        {"uC0", 0xC0, false}, {"uA0", 0xA0, true},  {"u8A", 0x8A, true},  {"u00", 0x00, false},
        {"u180", 0x180, true},
    };
    std::string expected = "Q";
    int listed = 0;
    for (const auto& v : vars) {
        qvhost::add_cvar(host, v.name, "1", v.flags, true);
        if (v.listed) {
            expected += std::string("\"") + v.name + "\" ";
            ++listed;
        }
    }
    qvhost::add_cvar(host, "not_user", "1", 0x80, false);
    expected += "[" + std::to_string(listed) + " user cvars found]";
    EXPECT_EQ(reply_to("BGignored body"), expected);

    qvhost::reset_tables(host);
    qvhost::add_cvar(host, "only", "1", 0x80, true);
    EXPECT_EQ(reply_to("BG"), "Q\"only\" [1 user cvar found]");
    qvhost::reset_tables(host);
    EXPECT_EQ(reply_to("BG"), "Q[0 user cvars found]");
}

TEST_F(DispatchTest, ChangedCvarListingNeedsAValue) {
    qvhost::add_cvar(host, "sensitivity", "5", 0, false, true);
    qvhost::add_cvar(host, "blank", "", 0, false, true);
    qvhost::add_cvar(host, "fov", "110", 0, false, true);
    qvhost::add_cvar(host, "unchanged", "1", 0, false, false);
    EXPECT_EQ(reply_to("BH"), "Q\"sensitivity\" \"fov\" [2 changed cvars found]");
    qvhost::reset_tables(host);
    qvhost::add_cvar(host, "fov", "110", 0, false, true);
    EXPECT_EQ(reply_to("BH"), "Q\"fov\" [1 changed cvar found]");
    qvhost::reset_tables(host);
    EXPECT_EQ(reply_to("BH"), "Q[0 changed cvars found]");
}

TEST_F(DispatchTest, WalkListingsStopAddingAt990) {
    std::string expected = "Q";
    for (int i = 0; i < 60; ++i) {
        const std::string name = "changed" + std::to_string(i) + std::string(20, 'z');
        qvhost::add_cvar(host, name.c_str(), "v", 0x80, true, true);
        if (name.size() + expected.size() < 990) expected += "\"" + name + "\" ";
    }
    EXPECT_EQ(reply_to("BH"), expected + "[60 changed cvars found]");
    EXPECT_EQ(reply_to("BG"), expected + "[60 user cvars found]");
}

// ---- registered names -----------------------------------------------------------------

TEST_F(DispatchTest, NameListRequestSendsTheRegisteredNames) {
    dispatch("BIignored body");
    EXPECT_TRUE(host.packets.empty());  // no names, no list

    qv::AddRegisteredName(&host.ctx, "alice", "secret", "Full", false);
    qv::AddRegisteredName(&host.ctx, "bob", "hidden", "Partial", false);
    const std::string r = reply_to("BI");
    EXPECT_EQ(r.rfind("R\"alice\" \"", 0), 0u) << r;
    EXPECT_NE(r.find("\" 1 \"bob\" \""), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 4), "\" 2 ");
    EXPECT_EQ(r.find("secret"), std::string::npos);
}

// ---- file query -----------------------------------------------------------------------

TEST_F(DispatchTest, FileQueryFindsNamesWithoutRegardToCase) {
    qvhost::add_answer(host, QV_QUERY_TOKENS, "0", 0, "maps.pak ABCDEF0123 123456");
    qvhost::add_answer(host, QV_QUERY_TOKENS, "1", 0, "\"sound one.pak\" 77 -5");
    qvhost::add_answer(host, QV_QUERY_TOKENS, "2", 0, ("long.pak " + std::string(40, 'c') + " 9").c_str());
    qvhost::add_answer(host, QV_QUERY_TOKENS, "3", 0, "\\end");
    qvhost::add_answer(host, QV_QUERY_TOKENS, "4", 0, "after.pak 1 1");
    const struct {
        std::string message;
        std::string reply;
    } cases[] = {
        {"BUMAPS.PAK", "BUmaps.pak ABCDEF0123 123456"},
        {"BUsound one.pak", "BUsound one.pak 77 -5"},
        {"BUlong.pak", "BUlong.pak " + std::string(32, 'c') + " 9"},
        {"BUafter.pak", "BUafter.pak NOT_FOUND"},  // past the end of the list
        {"BUmissing.pak", "BUmissing.pak NOT_FOUND"},
        {"BU" + std::string(300, 'n'), "BU" + std::string(255, 'n') + " NOT_FOUND"},
        {"BU%s%n", "BU%s%n NOT_FOUND"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_to(c.message), c.reply);
}

TEST_F(DispatchTest, FileQueryEndsWhereTheHostLeavesTheIndex) {
    qvhost::add_answer(host, QV_QUERY_TOKENS, "0", 0, "a.pak 1 1");
    qvhost::add_answer(host, QV_QUERY_TOKENS, "1", 0, "b.pak 2 2");
    EXPECT_EQ(reply_to("BUc.pak"), "BUc.pak NOT_FOUND");
    EXPECT_EQ(query_inputs(QV_QUERY_TOKENS), (std::vector<std::string>{"0", "1", "2"}));
}

// ---- challenge --------------------------------------------------------------------------

// Expected answers are literals worked out from the rule alone: v = x XOR y,
// raised by 0x2A5C3 (173507) when it is below 0x10000.
TEST_F(DispatchTest, ChallengeAnswerDependsOnlyOnTheTwoNumbers) {
    const struct {
        std::string body;
        const char* reply;
    } cases[] = {
        {"5 9 anything", "BK173519"},
        {"5 9 something else", "BK173519"},
        {"-5 --9", "BK173519"},
        {"305419896 252645135", "BK490428791"},
        {"4294967295 1", "BK4294967294"},
        {"7", "BK173514"},
        {"", "BK173507"},
        {"12abc 3", "BK173522"},
        {"\"40 2\" 8", "BK173539"},
        // Below the threshold the answer is raised, at or above it not.
        {"1 0", "BK173508"},
        {"65535 0", "BK239042"},
        {"65536 0", "BK65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(reply_to("BL" + c.body), c.reply);
        EXPECT_EQ(reply_to("BO" + c.body), c.reply);
    }
}

// ---- 'P' channel -------------------------------------------------------------------------

TEST_F(DispatchTest, PlainPacketWithTheTokenIsDispatched) {
    Held p(le32(qv::client_token()) + "Ahi there");
    const uint32_t before = qv::server_message_count();
    EXPECT_EQ(qv::HandlePlainPacket(&host.ctx, p.length(), p.data()), 1);
    EXPECT_EQ(host.console, (std::vector<std::string>{"hi there"}));
    EXPECT_EQ(qv::server_message_count(), before + 1);
    EXPECT_TRUE(host.packets.empty());
}

TEST_F(DispatchTest, PlainPacketWithAnotherTokenIsAnsweredWithOneAnnouncementPerTry) {
    qv::DeriveChannelKey(1, 2, 3, 4);  // the announcement goes out plain anyway
    const uint32_t token = qv::client_token();
    const std::string announcement = "QV_P" + le32(token) + "J" + le32(token) + qv::guid_text() + std::string(1, '\0');
    const uint32_t wrong[] = {token ^ 1u, token ^ 0x80000000u, 0u, ~token};
    for (uint32_t w : wrong) {
        SCOPED_TRACE(w);
        host.packets.clear();
        Held p(le32(w) + "Ahello");
        const uint32_t before = qv::server_message_count();
        EXPECT_EQ(qv::HandlePlainPacket(&host.ctx, p.length(), p.data()), 0);
        EXPECT_EQ(qv::HandlePlainPacket(&host.ctx, p.length(), p.data()), 0);
        EXPECT_EQ(host.packets, (std::vector<std::string>{announcement, announcement}));
        EXPECT_EQ(qv::server_message_count(), before);
    }
    EXPECT_TRUE(host.console.empty());
}

TEST_F(DispatchTest, PlainPayloadsTooShortForAMessageAreDropped) {
    const std::string token = le32(qv::client_token());
    for (size_t n = 0; n < 5; ++n) {
        for (const std::string& source : {token + "A", std::string("\xFF\xFF\xFF\xFF\xFF", 5)}) {
            SCOPED_TRACE(n);
            Held p(source.substr(0, n));
            EXPECT_EQ(qv::HandlePlainPacket(&host.ctx, p.length(), p.data()), 1);
        }
    }
    EXPECT_EQ(qv::HandlePlainPacket(&host.ctx, -1, nullptr), 1);
    EXPECT_EQ(qv::server_message_count(), 0u);
    EXPECT_TRUE(host.packets.empty());
    EXPECT_TRUE(host.console.empty());
}

TEST(DispatchTokenDraw, FirstPlainPacketDrawsTheToken) {
    qvhost::FakeHost host;
    qvhost::init_host(host, "", "", "");
    qv::unload_client();
    ASSERT_EQ(qv::client_token(), 0u);
    Held p(std::string("\0\0\0\0Ahello", 10));
    EXPECT_EQ(qv::HandlePlainPacket(&host.ctx, p.length(), p.data()), 0);
    const uint32_t token = qv::client_token();
    EXPECT_NE(token, 0u);
    ASSERT_EQ(host.packets.size(), 1u);
    EXPECT_EQ(host.packets[0].substr(4, 9), le32(token) + "J" + le32(token));
    qv::unload_client();
    qvhost::set_current_host(nullptr);
}

// ---- outer types --------------------------------------------------------------------------

TEST_F(DispatchTest, OuterTypesAreRoutedOrDropped) {
    qv::DeriveChannelKey(3, 1, 4, 1);
    const std::string key = qv::channel_key();
    const std::string token = le32(qv::client_token());
    const struct {
        const char* name;
        char type;
        std::string payload;
        int handled;
        size_t lines;    // printed by a dispatched 'A' message or the database
        size_t packets;  // token announcements
    } cases[] = {
        {"module database (its update notice)", '1', "anything", 1, 1, 0},
        {"file transfer piece", 'C', std::string(40, '\x07'), 1, 0, 0},
        {"scrambled, good", 'E', scrambled("Aover E", key.c_str()), 1, 1, 0},
        // The same payload written out: checksum, length 7, "Aover E" XOR the
        // key of (3, 1, 4, 1), A0 3B 5E D9 80 F3 67 (see framing_test).
        {"scrambled, literal bytes", 'E', unhex("B24168F70007E15428BCF2D322"), 1, 1, 0},
        {"scrambled, bad checksum", 'E', [&] { std::string s = scrambled("Aover E", key.c_str()); s[0] ^= 1; return s; }(), 0, 0, 0},
        {"scrambled, other key", 'E', scrambled("Aover E", "NotTheKey1234"), 0, 0, 0},
        {"scrambled, too short", 'E', "abc", 0, 0, 0},
        {"scrambled, empty", 'E', "", 0, 0, 0},
        {"plain, token", 'P', token + "Aover P", 1, 1, 0},
        {"plain, wrong token", 'P', "zzzzAover P", 0, 0, 1},
        {"plain, short", 'P', token, 1, 0, 0},
        {"unknown type", 'X', token + "Ahello", 1, 0, 0},
        {"lower-case type", 'p', token + "Ahello", 1, 0, 0},
        {"zero type", '\0', token + "Ahello", 1, 0, 0},
        {"high type", '\xFF', token + "Ahello", 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.console.clear();
        host.packets.clear();
        Held p(c.payload);
        EXPECT_EQ(qv::HandleServerPacket(&host.ctx, c.type, p.data(), p.length()), c.handled);
        EXPECT_EQ(host.console.size(), c.lines);
        EXPECT_EQ(host.packets.size(), c.packets);
    }
}

TEST_F(DispatchTest, ScrambledMessagesAreAnsweredOnTheScrambledChannel) {
    qv::DeriveChannelKey(10, 20, 30, 40);
    const std::string key = qv::channel_key();
    Held p(scrambled("BL5 9", key.c_str()));
    EXPECT_EQ(qv::HandleServerPacket(&host.ctx, 'E', p.data(), p.length()), 1);
    ASSERT_EQ(host.packets.size(), 1u);
    std::string payload = host.packets[0].substr(4);
    ASSERT_EQ(host.packets[0].substr(0, 4), "QV_E");
    ASSERT_EQ(qv::CheckScrambledPacket(key.c_str(), reinterpret_cast<uint8_t*>(payload.data()),
                                       static_cast<int32_t>(payload.size())),
              6);
    EXPECT_EQ(payload.substr(6), "BK173519" + std::string(1, '\0'));
}

}  // namespace
}  // namespace qvtest
