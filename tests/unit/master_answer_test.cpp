// master_answer_test.cpp -- the reference master: which requests it
// accepts, and that its '1' packets, however the text is split, give the
// client the whole database.
#include <cstring>

#include "base/client_state.h"
#include "features/modules/module_db.h"
#include "master/master_answer.h"
#include "release_keys.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using namespace std::string_literals;

TEST(MasterRequest, OnlyWellFormedRequestsAreAccepted) {
    const struct {
        const char* what;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"a client request", "QV_MQ C abcdefgh\0"s, true},
        {"the longest key", "QV_MQ C abcdefghijklmno\0"s, true},
        {"no zero byte", "QV_MQ C abcdefgh"s, false},
        {"key too short", "QV_MQ C abcdefg\0"s, false},
        {"key too long", "QV_MQ C abcdefghijklmnop\0"s, false},
        {"a blank in the key", "QV_MQ C abcd efgh\0"s, false},
        {"a quote in the key", "QV_MQ C abcd\"efgh\0"s, false},
        {"another word", "QV_MX C abcdefgh\0"s, false},
        {"no kind", "QV_MQ  abcdefgh\0"s, false},
        {"empty", ""s, false},
    };
    for (const auto& c : cases) {
        qvmaster::MasterRequest r;
        EXPECT_EQ(qvmaster::parse_master_request(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), r), c.ok)
            << c.what;
        if (c.ok) {
            EXPECT_EQ(r.kind, 'C');
        }
    }
}

std::string digest(int seed) {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "0123456789ABCDEF"[(seed * 5 + i) % 16];
    return s;
}

class MasterAnswer : public UnitClient {};

// A text far over one packet: every packet is small enough, starts with the
// S line of its master, and the client merges all of it.
TEST_F(MasterAnswer, SplitAnswerMergesWhole) {
    start();
    std::string text = "junk before the first line <p> F A W 1 1 x y\r\n";
    const char kinds[] = "ACS", plats[] = "WLM";
    for (int id : {2, 9}) {
        text += signed_master_line(reference_keys().sk, id, "M" + std::to_string(id) + ".EXAMPLE", 1716);
        for (int k = 0; k < 3; ++k)
            for (int p = 0; p < 3; ++p)
                for (int v = 1; v <= 4; ++v)
                    text += "<p> F "s + kinds[k] + " " + plats[p] + " " + std::to_string(v) + " 10 " +
                            digest(k * 3 + p + v) + " " + digest(v) + "\r\n";  // one genuine file per version
    }
    const std::string key = qv::client_state().request_key;
    const auto packets = qvmaster::database_packets(text, key);
    ASSERT_GT(packets.size(), 4u);
    for (const std::string& p : packets) {
        ASSERT_LE(p.size(), 4 + qvmaster::kMaxPacketText);
        EXPECT_EQ(p.substr(0, 4), "QV_1");
        EXPECT_EQ(qvmaster::scramble(p.substr(4), key).substr(0, 6), "<p> S ");
        std::string copy = p;
        ASSERT_EQ(call(QV_EVENT_PACKET, static_cast<int32_t>(copy.size()), copy.data(), 0), 0);
        frame();
        frame();
    }
    const qv::ModuleDatabase& db = qv::module_database();
    ASSERT_EQ(db.count, 4);  // the three defaults and master 9
    for (int li = 0; li < qv::kListsPerMaster; ++li) {
        EXPECT_EQ(db.entries[0].lists[li].count, 4) << "master 2, list " << li;
        EXPECT_EQ(db.entries[3].lists[li].count, 4) << "master 9, list " << li;
    }
}

// An S line the client reads as one, however it is written, starts a
// packet of its own: the F line after it reaches its master, not the one
// before.
TEST(MasterAnswerLines, EveryLineTheClientTakesForAnSLineStartsAPacket) {
    const std::string f = "<p> F A W 1 10 " + digest(1) + " " + digest(2) + "\r\n";
    for (const char* s_line : {"<p> S 9 m9.example 1716 0\r\n", "<p> s\t9 m9.example 1716 0\r\n",
                               "<p> \nS 9 m9.example 1716 0\r\n", "<p>\r\n S 9 m9.example 1716 0\r\n",
                               "<p> \"S\" 9 m9.example 1716 0\r\n"}) {
        SCOPED_TRACE(s_line);
        const std::string text = "<p> S 2 m2.example 1716 0\r\n" + std::string(s_line) + f;
        const auto packets = qvmaster::database_packets(text, "FuzzKey1");
        ASSERT_EQ(packets.size(), 2u);
        for (const std::string& p : packets) {
            std::string plain = qvmaster::scramble(p.substr(4), "FuzzKey1");
            qv::ModuleDatabase db{};
            ASSERT_EQ(qv::ReadModuleDatabase(plain.data(), plain.size() + 1, db), nullptr);
            ASSERT_EQ(db.count, 1);
            EXPECT_EQ(db.entries[0].lists[qv::list_index('A', 'W')].count, db.entries[0].id == 9 ? 1 : 0);
        }
    }
}

}  // namespace
}  // namespace qvtest
