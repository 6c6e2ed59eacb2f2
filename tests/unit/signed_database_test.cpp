// signed_database_test.cpp -- a client built with a release key and the
// records that arrive unsigned: they neither push out, block nor reserve a
// signed record; a conflict refuses only its record; masters and host
// records join only with signed S and M lines, in updates and at start-up.
#include <string>

#include "base/client_state.h"
#include "features/modules/module_db.h"
#include "features/modules/signature.h"
#include "module_files.h"
#include "release_keys.h"
#include "unit_client.h"

namespace qvtest {
namespace {

constexpr const char* kMasterWord = qv::proto::kMasterSigningTextWord;
const std::string kMaster2 = "<p> S 2 master.quorvane.net 1716 0\r\n";
const std::string kRefusedConflicts = "Module database update: 1 of its records refused: they conflict with known module versions";

// Module bytes that differ by seed.
std::string module_of(int seed) { return "module file " + std::to_string(seed) + std::string(200, static_cast<char>('a' + seed % 26)); }

class SignedDatabase : public UnitClient {
  protected:
    ScopedReleaseKey release;
    KeyPair other = new_keys();

    fs::path db_path() const { return client_dir / "qvcl.db"; }
    std::string db_text() const { return read_file(db_path()); }

    // The signed and the unsigned F line of a module, by seed.
    std::string signed_f(char kind, int version, int seed) const {
        return signed_database_line(kind, version, module_of(seed), release.keys);
    }
    static std::string unsigned_f(char kind, int version, int seed) { return database_line(kind, version, module_of(seed)); }

    // A '1' packet as a master sends it: the text scrambled with the key.
    void deliver_database(const std::string& text) {
        ASSERT_LE(text.size(), 1400u) << "more than one packet";
        const std::string key = qv::client_state().request_key;
        std::string packet = "QV_1";
        for (size_t i = 0; i < text.size(); ++i) packet += static_cast<char>(text[i] ^ key[i % key.size()]);
        ASSERT_EQ(call(QV_EVENT_PACKET, static_cast<int32_t>(packet.size()), packet.data(), 0), 0);
        for (int i = 0; i < 2 && qv::event_queue().count > 0; ++i) frame();
        g_now += 11000;  // the next update notice is printed again
    }
    const qv::MasterEntry* master(int32_t id) const {
        const qv::ModuleDatabase& db = qv::module_database();
        for (int i = 0; i < db.count; ++i)
            if (db.entries[i].id == id) return &db.entries[i];
        return nullptr;
    }
    // The record of a version in master 2's list, or nullptr.
    const qv::FileRecord* held(char kind, int version, int32_t id = 2) const {
        const qv::MasterEntry* m = master(id);
        if (!m) return nullptr;
        const qv::FileList& l = m->lists[qv::list_index(kind, 'W')];
        for (int i = 0; i < l.count; ++i)
            if (l.records[i].version == version) return &l.records[i];
        return nullptr;
    }
    bool holds_line(const std::string& f_line) const { return db_text().find(f_line) != std::string::npos; }
    bool console_mentions(const std::string& part) const {
        for (const std::string& line : host.console)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
};

// Eight unsigned higher versions once pushed the signed record out, and an
// unsigned record of its version with other digests then blocked the signed
// one as a conflict.
TEST_F(SignedDatabase, UnsignedVersionsNeitherPushOutNorBlockASignedRecord) {
    start();
    deliver_database(kMaster2 + signed_f('A', 2, 2));
    ASSERT_NE(held('A', 2), nullptr);
    EXPECT_TRUE(held('A', 2)->verified);

    std::string squat = kMaster2;
    for (int v = 3; v <= 10; ++v) squat += unsigned_f('A', v, 100 + v);
    deliver_database(squat);
    EXPECT_NE(held('A', 2), nullptr) << "the signed record was pushed out";
    EXPECT_EQ(master(2)->lists[qv::list_index('A', 'W')].count, 8);
    EXPECT_TRUE(holds_line(signed_f('A', 2, 2)));

    host.console.clear();
    deliver_database(kMaster2 + unsigned_f('A', 2, 50));
    EXPECT_STREQ(held('A', 2)->digest_a, qvpack::describe_module('A', 'W', 2, module_of(2)).digest_a.c_str());
    EXPECT_TRUE(held('A', 2)->verified) << "the unsigned record took the signed one's place";
    EXPECT_FALSE(console_mentions("refused")) << "an unsigned record does not conflict with a signed one";
    EXPECT_TRUE(holds_line(signed_f('A', 2, 2)));

    // The other way round: the signed record takes the unsigned one's place,
    // other digests and all, without a conflict.
    deliver_database(kMaster2 + unsigned_f('A', 11, 60));
    host.console.clear();
    deliver_database(kMaster2 + signed_f('A', 11, 11));
    ASSERT_NE(held('A', 11), nullptr);
    EXPECT_TRUE(held('A', 11)->verified);
    EXPECT_FALSE(console_mentions("refused"));
    EXPECT_TRUE(console_has("Module database updated"));
    EXPECT_TRUE(holds_line(signed_f('A', 11, 11)));
    EXPECT_FALSE(holds_line(unsigned_f('A', 11, 60)));
}

// A full list gives up its unsigned records first and never a signed one
// for an unsigned one.
TEST_F(SignedDatabase, FullListDropsUnsignedRecordsFirst) {
    start();
    std::string text = kMaster2 + signed_f('C', 1, 1);
    for (int v = 20; v <= 26; ++v) text += unsigned_f('C', v, v);
    deliver_database(text.substr(0, text.find("<p> F C W 24")));
    deliver_database(kMaster2 + text.substr(text.find("<p> F C W 24")));
    const qv::FileList& list = master(2)->lists[qv::list_index('C', 'W')];
    ASSERT_EQ(list.count, 8);
    // A signed ninth version replaces the smallest unsigned one (20), not
    // the signed version 1.
    deliver_database(kMaster2 + signed_f('C', 30, 30));
    EXPECT_NE(held('C', 1), nullptr);
    EXPECT_EQ(held('C', 20), nullptr);
    ASSERT_NE(held('C', 30), nullptr);
    // Fill the list with signed records; an unsigned newcomer is dropped.
    for (int v = 31; v <= 36; v += 2) deliver_database(kMaster2 + signed_f('C', v, v) + signed_f('C', v + 1, v + 1));
    for (int i = 0; i < list.count; ++i) EXPECT_TRUE(list.records[i].verified) << list.records[i].version;
    deliver_database(kMaster2 + unsigned_f('C', 90, 90));
    EXPECT_EQ(held('C', 90), nullptr);
    EXPECT_NE(held('C', 1), nullptr);
    // A signed newcomer still replaces the smallest signed version.
    deliver_database(kMaster2 + signed_f('C', 91, 91));
    EXPECT_NE(held('C', 91), nullptr);
    EXPECT_EQ(held('C', 1), nullptr);
}

// Unsigned future versions once reserved them, and the later signed packet
// was refused as a whole.
TEST_F(SignedDatabase, ReservedVersionsDoNotStopASignedUpdate) {
    start();
    std::string client_versions = kMaster2, agent_versions = kMaster2;
    for (int v = 1057; v <= 1064; ++v) client_versions += unsigned_f('C', v, v);
    for (int v = 3; v <= 10; ++v) agent_versions += unsigned_f('A', v, v);
    deliver_database(client_versions);
    deliver_database(agent_versions);
    host.console.clear();
    deliver_database(kMaster2 + signed_f('C', 1057, 57) + signed_f('A', 11, 11));
    EXPECT_FALSE(console_mentions("refused"));
    ASSERT_NE(held('C', 1057), nullptr);
    EXPECT_TRUE(held('C', 1057)->verified);
    ASSERT_NE(held('A', 11), nullptr);
    EXPECT_TRUE(holds_line(signed_f('C', 1057, 57)));
    EXPECT_TRUE(holds_line(signed_f('A', 11, 11)));
}

// A conflict between two unsigned records, or two signed ones, refuses that
// record with one line; the rest of the text merges.
TEST_F(SignedDatabase, ConflictRefusesOnlyItsRecord) {
    const struct {
        const char* what;
        std::string held, conflicting, kept;
    } cases[] = {
        {"two unsigned", unsigned_f('A', 41, 1), unsigned_f('A', 41, 2), unsigned_f('A', 41, 1)},
        {"two signed", signed_f('A', 41, 1), signed_f('A', 41, 2), signed_f('A', 41, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::unload_client();
        fs::remove(db_path());
        start();
        deliver_database(kMaster2 + c.held);
        host.console.clear();
        deliver_database(kMaster2 + c.conflicting + unsigned_f('A', 42, 42) + signed_f('C', 1057, 57));
        EXPECT_TRUE(console_has(kRefusedConflicts));
        EXPECT_TRUE(console_has("Module database updated"));
        EXPECT_TRUE(holds_line(c.kept));
        EXPECT_FALSE(holds_line(c.conflicting));
        EXPECT_TRUE(holds_line(unsigned_f('A', 42, 42)));
        EXPECT_TRUE(holds_line(signed_f('C', 1057, 57)));
    }
}

// The update file is one more path: the same per-record refusal.
TEST_F(SignedDatabase, UpdateFileConflictRefusesOnlyItsRecord) {
    start();
    deliver_database(kMaster2 + unsigned_f('A', 41, 1));
    write_file(client_dir / "qvupdate.db", kMaster2 + unsigned_f('A', 41, 2) + signed_f('A', 42, 42));
    host.server_address = "192.0.2.50:27960";
    host.console.clear();
    periodic_pass();
    EXPECT_TRUE(console_has(kRefusedConflicts));
    EXPECT_TRUE(holds_line(unsigned_f('A', 41, 1)));
    EXPECT_TRUE(holds_line(signed_f('A', 42, 42)));
}

// A forged S line once added a master of the sender's choosing; M lines
// added host records the same way.
TEST_F(SignedDatabase, UpdatesAddOnlyMastersAndHostRecordsWhoseLinesVerify) {
    start();
    const std::string records = signed_f('A', 5, 5);
    const struct {
        const char* what;
        std::string s_line;
    } refused[] = {
        {"unsigned", "<p> S 9 127.0.0.9 27999 0\r\n"},
        {"signed by another key", signed_master_line(other.sk, 9, "127.0.0.9", 27999)},
        {"signed for another port", "<p> S 9 127.0.0.9 27999 0 " + line_signature(release.keys.sk, kMasterWord, 9, "127.0.0.9", 27998) + "\r\n"},
        {"signed for another identifier", "<p> S 9 127.0.0.9 27999 0 " + line_signature(release.keys.sk, kMasterWord, 8, "127.0.0.9", 27999) + "\r\n"},
        {"an M line's signature", "<p> S 9 127.0.0.9 27999 0 " + line_signature(release.keys.sk, qv::proto::kHostSigningTextWord, 9, "127.0.0.9", 27999) + "\r\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        host.console.clear();
        deliver_database(c.s_line + records);
        EXPECT_EQ(master(9), nullptr);
        EXPECT_TRUE(console_has("Master 9 refused: its S line is not signed by the release key"));
        EXPECT_EQ(qv::module_database().count, 3);
    }
    EXPECT_EQ(db_text().find("127.0.0.9"), std::string::npos);

    const std::string s9 = signed_master_line(release.keys.sk, 9, "127.0.0.9", 27999);
    host.console.clear();
    deliver_database(s9 + "<p> M 127.0.0.10 27990\r\n" + signed_host_line(other.sk, 9, "127.0.0.11", 27991) + records);
    ASSERT_NE(master(9), nullptr);
    EXPECT_EQ(master(9)->host_count, 0);
    EXPECT_TRUE(console_has("Host record 127.0.0.10 of master 9 refused: its M line is not signed by the release key"));
    EXPECT_TRUE(console_has("Host record 127.0.0.11 of master 9 refused: its M line is not signed by the release key"));
    EXPECT_NE(held('A', 5, 9), nullptr);
    // A host record signed for another master is refused; one signed for 9
    // joins it.
    // (Host records join with an update that changes the database.)
    deliver_database(s9 + signed_host_line(release.keys.sk, 2, "127.0.0.12", 27992) + signed_f('A', 6, 6));
    EXPECT_EQ(master(9)->host_count, 0);
    const std::string m9 = signed_host_line(release.keys.sk, 9, "127.0.0.12", 27992);
    deliver_database(s9 + m9 + signed_f('A', 7, 7));
    ASSERT_EQ(master(9)->host_count, 1);
    // qvcl.db carries the signed lines, and the next start keeps them.
    EXPECT_NE(db_text().find(s9), std::string::npos) << db_text();
    EXPECT_NE(db_text().find(m9), std::string::npos) << db_text();
    qv::unload_client();
    start();
    ASSERT_NE(master(9), nullptr);
    EXPECT_EQ(master(9)->host_count, 1);
    EXPECT_TRUE(master(9)->verified);
}

// At start-up the built-in masters always stay; the file's other masters and
// host records stay only when signed.  Nothing is printed.
TEST_F(SignedDatabase, StartUpKeepsTheBuiltInMastersAndOnlySignedOthers) {
    const std::string banner = "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n";
    const std::string f2 = signed_f('A', 2, 2);
    const struct {
        const char* what;
        std::string file;
        std::vector<int32_t> ids;  // the masters after the load, in order
        int hosts_of_2;
    } cases[] = {
        {"a built-in's identifier with another host and port",
         "<p> S 2 evil.example 9 4\r\n" + signed_host_line(release.keys.sk, 2, "backup.example", 1717) +
             "<p> M evil-backup.example 1718\r\n" + f2,
         {2, 3, 5}, 1},
        {"a built-in's identifier signed for another host", signed_master_line(release.keys.sk, 2, "evil.example", 9, 4) + f2,
         {2, 3, 5}, 0},
        {"an unsigned master", "<p> S 9 127.0.0.9 27999 0\r\n" + f2, {2, 3, 5}, 0},
        {"a master signed by another key", signed_master_line(other.sk, 9, "127.0.0.9", 27999) + f2, {2, 3, 5}, 0},
        {"a signed master", signed_master_line(release.keys.sk, 9, "127.0.0.9", 27999) + f2, {2, 3, 5, 9}, 0},
        {"more signed masters than free slots",
         signed_master_line(release.keys.sk, 9, "127.0.0.9", 27999) +
             signed_master_line(release.keys.sk, 10, "127.0.0.10", 27999),
         {2, 3, 5, 9}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::unload_client();
        write_file(db_path(), banner + c.file);
        host.console.clear();
        start(false);
        const qv::ModuleDatabase& db = qv::module_database();
        std::vector<int32_t> ids;
        for (int i = 0; i < db.count; ++i) ids.push_back(db.entries[i].id);
        EXPECT_EQ(ids, c.ids);
        ASSERT_NE(master(2), nullptr);
        EXPECT_STREQ(master(2)->host, "MASTER.QUORVANE.NET");
        EXPECT_EQ(master(2)->port, 1716);
        EXPECT_EQ(master(2)->host_count, c.hosts_of_2);
        if (c.file.find(f2) != std::string::npos && c.file.find("<p> S 2") != std::string::npos) {
            EXPECT_NE(held('A', 2), nullptr) << "a built-in takes the file's records";
            EXPECT_EQ(master(2)->query_counter, 4) << "and its counter";
        }
        EXPECT_EQ(db_text(), banner + c.file) << "a readable file is left as it is";
        for (const std::string& line : host.console) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
    }
}

// An update's records are verified once each, when it is read: a test and
// an apply once verified every record twice, as soon as the 16 answers the
// memo of recent ones holds no longer covered the update.  Records the
// database holds verified cost nothing when they come again.
TEST_F(SignedDatabase, EachRecordOfAnUpdateIsVerifiedOnce) {
    start();
    std::string held_unsigned = kMaster2, update = kMaster2;
    int records = 0;
    for (char kind : {'A', 'C', 'S'})
        for (int v = 1; v <= 8; ++v, ++records) {
            held_unsigned += unsigned_f(kind, v, 300 + records);
            update += signed_f(kind, v, 200 + records);
        }
    qv::ApplyDatabaseUpdate(&host.ctx, held_unsigned.data(), held_unsigned.size() + 1, qv::NoticeRule::Always, "qvcl.db");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first" : "again");
        std::string text = update;
        const uint32_t before = qv::signature_verification_count();
        qv::ApplyDatabaseUpdate(&host.ctx, text.data(), text.size() + 1, qv::NoticeRule::Always, "qvcl.db");
        EXPECT_EQ(qv::signature_verification_count() - before, round == 0 ? static_cast<uint32_t>(records) : 0u);
    }
    for (char kind : {'A', 'C', 'S'}) {
        const qv::FileList& list = master(2)->lists[qv::list_index(kind, 'W')];
        ASSERT_EQ(list.count, 8);
        for (int i = 0; i < list.count; ++i) EXPECT_TRUE(list.records[i].verified) << kind << list.records[i].version;
    }
}

}  // namespace
}  // namespace qvtest
