// module_db_test.cpp -- the module database: reading text in any shape
// (bad inputs by table), writing qvcl.db atomically, merging, the update
// paths ('1' packets, the update file), start-up load and the periodic
// master query.
#include <cstring>

#include "base/client_state.h"
#include "base/platform/file.h"
#include "base/settings.h"
#include "features/modules/module_db.h"
#include "release_keys.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using namespace std::string_literals;

// A digest of 32 hex characters that differs by seed.
std::string dg(int seed) {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "0123456789abcdef"[(seed * 7 + i) % 16];
    return s;
}
// The same as the reader keeps it: the reader works in upper case.
std::string DG(int seed) { return upper(dg(seed)); }

// A file path as the client writes it.
std::string client_file(const fs::path& p) {
    std::string s = client_style(p);
    s.pop_back();
    return s;
}

std::string fline(char kind, char plat, int version, const char* size, int seed) {
    return std::string("<p> F ") + kind + " " + plat + " " + std::to_string(version) + " " + size + " " + dg(seed) +
           " " + dg(seed + 1) + "\r\n";
}

struct Read {
    qv::ModuleDatabase db{};
    const char* error = nullptr;
};

Read read_text(std::string text, size_t length_adjust = 0) {
    Read r;
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    r.error = qv::ReadModuleDatabase(buffer.data(), text.size() + 1 + length_adjust, r.db);
    return r;
}

const qv::FileList& list_of(const qv::MasterEntry& e, char kind, char plat) { return e.lists[qv::list_index(kind, plat)]; }

// ---- reader: bad and odd inputs -------------------------------------------------------

struct ReaderCase {
    const char* what;
    std::string text;
    int masters;       // entries read
    int aw_counted;    // records counted in entry 0's A/W list (-1: no entry)
    bool error;
};

class ReaderInput : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderInput, IsReadAsTheFormatSays) {
    const ReaderCase& c = GetParam();
    Read r = read_text(c.text);
    EXPECT_EQ(r.error != nullptr, c.error) << c.what;
    if (c.error) return;
    EXPECT_EQ(r.db.count, c.masters) << c.what;
    if (c.aw_counted >= 0 && r.db.count > 0) {
        EXPECT_EQ(list_of(r.db.entries[0], 'A', 'W').count, c.aw_counted) << c.what;
    }
}

std::string nine_versions() {
    std::string t = "<p> S 7 m.example 1716 0\r\n";
    for (int v = 1; v <= 9; ++v) t += fline('A', 'W', v, "10", v);
    return t;
}

std::string five_masters() {
    std::string t;
    for (int id = 2; id <= 6; ++id) t += "<p> S " + std::to_string(id) + " m" + std::to_string(id) + ".example 1716 0\r\n";
    return t + fline('A', 'W', 1, "10", 1);  // belongs to the ignored fifth master
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReaderInput,
    ::testing::Values(
        ReaderCase{"no markers", "S 2 m.example 1716 0\r\nF A W 1 10 x y\r\n", 0, -1, false},
        ReaderCase{"empty text", "", 0, -1, false},
        ReaderCase{"text before the first marker", "garbage <p> S 2 m.example 1716 0" + fline('A', 'W', 1, "a", 1), 1, 1, false},
        ReaderCase{"lower case", "<p> s 2 m.example 1716 0\r\n<p> f a w 3 ff " + dg(1) + " " + dg(2), 1, 1, false},
        ReaderCase{"markers in odd case, no line ends", "<P>S 2 M.EXAMPLE 1716 0<pP><p>\tF A W 1 1 " + dg(1) + " " + dg(2), 1, 1, false},
        ReaderCase{"digest B of 31 characters", "<p> S 2 m.example 1716 0\r\n<p> F A W 1 10 " + dg(1) + " " + dg(2).substr(1), 1, 0, false},
        ReaderCase{"digest with a non-hex letter", "<p> S 2 m.example 1716 0\r\n<p> F A W 1 10 " + dg(1) + " g" + dg(2).substr(1), 1, 0, false},
        ReaderCase{"truncated F line", "<p> S 2 m.example 1716 0\r\n<p> F A W 1 10 " + dg(1), 1, 0, false},
        ReaderCase{"truncated S line", "<p> S", 1, 0, false},
        ReaderCase{"unknown kind and platform letters", "<p> S 2 m.example 1716 0\r\n" + fline('X', 'W', 1, "1", 1) + fline('A', 'Q', 1, "1", 1), 1, 0, false},
        ReaderCase{"F line before any S line", fline('A', 'W', 1, "10", 1), 0, -1, false},
        ReaderCase{"fifth master", five_masters(), 4, 0, false},
        ReaderCase{"ninth version", nine_versions(), 1, 8, false},
        ReaderCase{"repeated version", "<p> S 2 m.example 1716 0\r\n" + fline('A', 'W', 1, "10", 1) + fline('A', 'W', 1, "20", 3), 1, 1, false},
        ReaderCase{"binary garbage", std::string("<p>\x01\x7f\xff S\x80 <p><p> F \xfe"), 0, -1, false},
        ReaderCase{"zero byte inside", "<p> S 2 m.example 1716 0\0<p> S 3 n.example 1 0"s, 0, -1, true}));

TEST(ModuleDbReader, LengthThatDoesNotMatchTheTextIsCorrupted) {
    Read r = read_text("<p> S 2 m.example 1716 0", 1);
    ASSERT_NE(r.error, nullptr);
    EXPECT_STREQ(r.error, "ERROR: Corrupted Data Buffer");
}

TEST(ModuleDbReader, RepeatedIdentifierSelectsTheExistingEntry) {
    Read r = read_text("<p> S 4 a.example 100 3\r\n" + fline('C', 'W', 1, "10", 1) + "<p> S 4 b.example 200 9\r\n" +
                       fline('C', 'W', 2, "20", 2) + "<p> M backup.example 1717\r\n");
    ASSERT_EQ(r.error, nullptr);
    ASSERT_EQ(r.db.count, 1);
    const qv::MasterEntry& e = r.db.entries[0];
    EXPECT_STREQ(e.host, "A.EXAMPLE");
    EXPECT_EQ(e.port, 100);
    EXPECT_EQ(e.query_counter, 3);
    EXPECT_EQ(list_of(e, 'C', 'W').count, 2);
    EXPECT_EQ(list_of(e, 'C', 'W').records[1].size, 0x20u);
    EXPECT_EQ(e.host_count, 1);
    EXPECT_EQ(e.hosts[0].port, 1717);
}

TEST(ModuleDbReader, AddressRuleAndIdentifierZero) {
    Read r = read_text("<p> S 2 localmaster 1716 0\r\n<p> S 0 ignored.example 55 4\r\n<p> S 3 10.1.2.3 99 0\r\n");
    ASSERT_EQ(r.db.count, 3);
    EXPECT_STREQ(r.db.entries[0].address, "127.0.0.1");  // no dot
    EXPECT_STREQ(r.db.entries[1].host, "");             // identifier 0 keeps nothing
    EXPECT_EQ(r.db.entries[1].port, 0);
    EXPECT_STREQ(r.db.entries[2].address, "10.1.2.3");  // numeric: answered at once
}

// ---- merge ---------------------------------------------------------------------------

qv::MasterEntry entry_from(const std::string& text) {
    Read r = read_text(text);
    EXPECT_GE(r.db.count, 1);
    return r.db.entries[0];
}

TEST(ModuleDbMerge, NewVersionsJoinTheMasterAndANinthReplacesTheSmallest) {
    qv::ModuleDatabase db = read_text(nine_versions().substr(0, nine_versions().find("<p> F")) +
                                      fline('A', 'W', 5, "10", 5) + fline('A', 'W', 3, "10", 3))
                                .db;
    std::string update = "<p> S 7 m.example 1716 0\r\n";
    for (int v = 10; v <= 16; ++v) update += fline('A', 'W', v, "10", v);
    const qv::MasterEntry e = entry_from(update);
    EXPECT_EQ(qv::MergeMasterEntry(e, db, false), qv::Outcome::done);
    EXPECT_EQ(list_of(db.entries[0], 'A', 'W').count, 2);  // a test changes no list
    EXPECT_EQ(qv::MergeMasterEntry(e, db, true), qv::Outcome::done);
    const qv::FileList& l = list_of(db.entries[0], 'A', 'W');
    ASSERT_EQ(l.count, 8);
    for (int i = 0; i < l.count; ++i) EXPECT_NE(l.records[i].version, 3) << "the smallest version was replaced";
    EXPECT_EQ(qv::MergeMasterEntry(e, db, false), qv::Outcome::nothing_to_do);  // nothing new now
}

TEST(ModuleDbMerge, KnownVersionWithOtherSizeOrDigestConflicts) {
    qv::ModuleDatabase db = read_text("<p> S 7 m.example 1716 0\r\n" + fline('C', 'L', 4, "10", 4)).db;
    const std::string head = "<p> S 7 m.example 1716 0\r\n";
    EXPECT_EQ(qv::MergeMasterEntry(entry_from(head + fline('C', 'L', 4, "11", 4)), db, false), qv::Outcome::refused);
    EXPECT_EQ(qv::MergeMasterEntry(entry_from(head + fline('C', 'L', 4, "10", 9)), db, false), qv::Outcome::refused);
    // A new version in front of the conflict does not hide it.
    EXPECT_EQ(qv::MergeMasterEntry(entry_from(head + fline('C', 'L', 5, "10", 5) + fline('C', 'L', 4, "10", 9)), db, false), qv::Outcome::refused);
    // The same record in upper case is no conflict.
    std::string same = fline('C', 'L', 4, "10", 4);
    for (char& ch : same) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(qv::MergeMasterEntry(entry_from(head + same), db, false), qv::Outcome::nothing_to_do);
}

TEST(ModuleDbMerge, TestMergeResetsQueryCountersAndAFullDatabaseTakesNoNewMaster) {
    std::string text;
    for (int id = 2; id <= 5; ++id) text += "<p> S " + std::to_string(id) + " m" + std::to_string(id) + ".example 1716 3\r\n";
    qv::ModuleDatabase db = read_text(text).db;
    ASSERT_EQ(db.count, 4);
    EXPECT_EQ(qv::MergeMasterEntry(entry_from("<p> S 9 new.example 1716 0"), db, false), qv::Outcome::nothing_to_do);
    EXPECT_EQ(db.count, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(db.entries[i].query_counter, 0);
    qv::ModuleDatabase small = read_text("<p> S 2 a.example 1716 0").db;
    EXPECT_EQ(qv::MergeMasterEntry(entry_from(signed_master_line(reference_keys().sk, 9, "new.example", 1716)), small, true), qv::Outcome::done);
    EXPECT_EQ(small.count, 2);
}

// ---- files ------------------------------------------------------------------------------

class ModuleDbFiles : public UnitClient {
  protected:
    fs::path db_path() const { return client_dir / "qvcl.db"; }
    std::string db_text() const { return read_file(db_path()); }
    void connect() { host.server_address = "192.0.2.50:27960"; }

    // A '1' packet as a master sends it: the text scrambled with the key.
    void deliver_database(const std::string& text) {
        const std::string key = qv::client_state().request_key;
        std::string packet = "QV_1";
        for (size_t i = 0; i < text.size(); ++i) packet += static_cast<char>(text[i] ^ key[i % key.size()]);
        ASSERT_EQ(call(QV_EVENT_PACKET, static_cast<int32_t>(packet.size()), packet.data(), 0), 0);
        for (int i = 0; i < 2 && qv::event_queue().count > 0; ++i) frame();
    }
};

TEST_F(ModuleDbFiles, MissingDatabaseIsRecreatedWithTheThreeDefaults) {
    start();
    const std::string t = db_text();
    EXPECT_EQ(t.rfind("\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n", 0), 0u);
    EXPECT_NE(t.find("<p> S 2 MASTER.QUORVANE.NET 1716 0\r\n"), std::string::npos);
    EXPECT_NE(t.find("<p> S 3 "), std::string::npos);
    EXPECT_NE(t.find("<p> S 5 "), std::string::npos);
    EXPECT_EQ(qv::module_database().count, 3);
}

// An MD5-only client: the file's masters take the place of the built-in ones.
TEST_F(ModuleDbFiles, ReadableDatabaseReplacesTheDefaultsAndIsLeftAlone) {
    use_keys({});
    const std::string text = "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n<p> S 7 127.0.0.1 27961 0\r\n" +
                             fline('A', 'W', 2, "1F", 2);
    write_file(db_path(), text);
    start();
    ASSERT_EQ(qv::module_database().count, 1);
    EXPECT_EQ(qv::module_database().entries[0].id, 7);
    EXPECT_EQ(db_text(), text);
    restore_built_in_keys();
}

TEST_F(ModuleDbFiles, UnreadableDatabaseIsRewrittenFromTheDefaults) {
    write_file(db_path(), "<p> S 7 x.example 1 0\0junk"s);
    start();
    EXPECT_EQ(qv::module_database().count, 3);
    EXPECT_NE(db_text().find("<p> S 2 "), std::string::npos);
}

TEST_F(ModuleDbFiles, WrittenFileReadsBackTheSameAndDropsUncountedRecords) {
    qv::ModuleDatabase db = read_text("<p> s 7 m.example 1716 2\r\n<p> m alt.example 1717\r\n" + fline('S', 'M', 1, "ab", 1) +
                                      fline('C', 'W', 9, "10", 2) + fline('A', 'L', 3, "ff", 3))
                                .db;
    qv::FileList& broken = db.entries[0].lists[qv::list_index('C', 'L')];
    broken.records[0] = qv::FileRecord{5, 1, "short", "digest"};
    broken.count = 1;  // a record that does not count is never written
    const std::string path = (client_dir / "out.db").string();
    ASSERT_TRUE(qv::WriteModuleDatabase(client_file(client_dir / "out.db").c_str(), db));
    const std::string expected = "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n"
                                 "<p> S 7 M.EXAMPLE 1716 2\r\n<p> M ALT.EXAMPLE 1717\r\n" +
                                 fline('A', 'L', 3, "FF", 3) + fline('C', 'W', 9, "10", 2) + fline('S', 'M', 1, "AB", 1);
    std::string upper_expected = expected;
    for (char& ch : upper_expected) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string got = read_file(path);
    std::string got_upper = got;
    for (char& ch : got_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(got_upper, upper_expected);
    EXPECT_EQ(got.find("short"), std::string::npos);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Host names that came in quotes (empty, or with blanks inside) are written
// in quotes: the file reads back with every field where it was.
TEST_F(ModuleDbFiles, QuotedHostNamesReadBackInTheirPlace) {
    for (const char* host : {"\"\"", "\"two words\"", "\"tab\there\"", "\"\r\nlines\""}) {
        SCOPED_TRACE(host);
        const std::string text = std::string("<p> S 7 ") + host + " 1716 3\r\n<p> M " + host + " 1717\r\n<p> M plain.example 9\r\n" +
                                 fline('A', 'W', 4, "1F", 1);
        const Read in = read_text(text);
        ASSERT_EQ(in.db.count, 1);
        ASSERT_TRUE(qv::WriteModuleDatabase(client_file(client_dir / "out.db").c_str(), in.db));
        const Read back = read_text(read_file(client_dir / "out.db"));
        ASSERT_EQ(back.db.count, 1);
        const qv::MasterEntry &a = in.db.entries[0], &b = back.db.entries[0];
        EXPECT_STREQ(b.host, a.host);
        EXPECT_EQ(b.port, 1716);
        EXPECT_EQ(b.query_counter, 3);
        ASSERT_EQ(b.host_count, 2);
        EXPECT_STREQ(b.hosts[0].host, a.hosts[0].host);
        EXPECT_EQ(b.hosts[0].port, 1717);
        EXPECT_STREQ(b.hosts[1].host, "PLAIN.EXAMPLE");
        EXPECT_EQ(list_of(b, 'A', 'W').count, 1);
    }
}

// A write that cannot complete leaves the old file exactly as it was.
TEST_F(ModuleDbFiles, FailedWriteLeavesTheOldFileIntact) {
    write_file(db_path(), "old content");
    qv::ModuleDatabase db = read_text("<p> S 7 m.example 1716 0").db;
    fs::create_directories(client_dir / "qvcl.db.tmp");  // the temporary file cannot be opened
    EXPECT_FALSE(qv::WriteModuleDatabase(client_file(db_path()).c_str(), db));
    EXPECT_EQ(db_text(), "old content");
    fs::remove(client_dir / "qvcl.db.tmp");
    fs::remove(db_path());
    fs::create_directories(db_path());  // the rename cannot replace a directory
    EXPECT_FALSE(qv::WriteModuleDatabase(client_file(db_path()).c_str(), db));
    EXPECT_FALSE(fs::exists(client_dir / "qvcl.db.tmp"));
}

TEST_F(ModuleDbFiles, PacketIsMergedWrittenAndNoticedOncePerTenSeconds) {
    start();
    deliver_database("<p> S 2 master.quorvane.net 1716 0\r\n" + fline('A', 'W', 12, "400", 12));
    EXPECT_TRUE(console_has("Module database updated"));
    EXPECT_NE(db_text().find(DG(12)), std::string::npos);
    host.console.clear();
    g_now += 2000;
    deliver_database("<p> S 2 master.quorvane.net 1716 0\r\n" + fline('A', 'W', 13, "400", 13));
    EXPECT_FALSE(console_has("Module database updated"));
    EXPECT_NE(db_text().find(DG(13)), std::string::npos);
    g_now += 10000;
    deliver_database("<p> S 2 master.quorvane.net 1716 0\r\n");
    EXPECT_TRUE(console_has("Module database updated"));
    // An empty packet is an empty update: noticed like any other, nothing written.
    const std::string before = db_text();
    host.console.clear();
    g_now += 10001;
    deliver_database("");
    EXPECT_TRUE(console_has("Module database updated"));
    EXPECT_EQ(db_text(), before);
}

// An MD5-only client refuses the whole packet for one conflicting record.
TEST_F(ModuleDbFiles, ConflictingPacketPrintsTheNoticeAndLeavesTheFile) {
    use_keys({});
    start();
    deliver_database("<p> S 2 master.quorvane.net 1716 0\r\n" + fline('A', 'W', 12, "400", 12));
    const std::string before = db_text();
    host.console.clear();
    deliver_database("<p> S 2 master.quorvane.net 1716 0\r\n" + fline('A', 'W', 12, "401", 12));
    EXPECT_TRUE(console_has("Module database update refused: it conflicts with known module versions"));
    EXPECT_EQ(db_text(), before);
    restore_built_in_keys();
}

TEST_F(ModuleDbFiles, PacketWithGarbageOrAZeroByteChangesNothing) {
    start();
    const std::string before = db_text();
    deliver_database("<p> S 9 x.example 1 0\0<p>"s);
    EXPECT_TRUE(console_has("ERROR: Corrupted Data Buffer"));
    deliver_database(std::string(3000, '\x9c'));  // oversized and meaningless
    EXPECT_EQ(db_text(), before);
    EXPECT_EQ(qv::module_database().count, 3);
}

struct UpdateFileCase {
    const char* where;  // path below the client directory
    bool lan;
    bool imported;
};

class UpdateFile : public ModuleDbFiles, public ::testing::WithParamInterface<UpdateFileCase> {};

TEST_P(UpdateFile, IsImportedOnceInTheFirstConnectedPass) {
    const UpdateFileCase& c = GetParam();
    fs::create_directories((client_dir / c.where).parent_path());
    write_file(client_dir / c.where, "<p> S 2 master.quorvane.net 1716 0\r\n" + fline('C', 'W', 1057, "2000", 7));
    start();
    if (c.lan) run("QV_LAN 1");
    periodic_pass();  // not connected: no import yet
    EXPECT_EQ(db_text().find(DG(7)), std::string::npos);
    EXPECT_TRUE(fs::exists(client_dir / c.where));
    connect();
    periodic_pass();
    EXPECT_EQ(db_text().find(DG(7)) != std::string::npos, c.imported) << c.where;
    EXPECT_EQ(console_has("Module database updated"), c.imported);
    EXPECT_EQ(fs::exists(client_dir / c.where), c.lan) << "read files are deleted";
    // Never again in this process, also when a new file appears.
    write_file(client_dir / "qvupdate.db", "<p> S 2 master.quorvane.net 1716 0\r\n" + fline('C', 'W', 1058, "2000", 20));
    periodic_pass();
    EXPECT_EQ(db_text().find(DG(20)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Places, UpdateFile,
                         ::testing::Values(UpdateFileCase{"qvupdate.db", false, true},
                                           UpdateFileCase{"htm/qvupdate.db", false, true},
                                           UpdateFileCase{"qvupdate.db", true, false}));

// An update file beyond the size the job reads is dropped unread.
TEST_F(ModuleDbFiles, OversizedUpdateFileIsDeletedUnread) {
    std::string big = "<p> S 2 master.quorvane.net 1716 0\r\n" + fline('C', 'W', 1057, "2000", 7);
    big += std::string((1u << 20) + 16, ' ');
    write_file(client_dir / "qvupdate.db", big);
    start();
    const std::string before = db_text();
    connect();
    periodic_pass();
    EXPECT_EQ(db_text(), before);
    EXPECT_FALSE(fs::exists(client_dir / "qvupdate.db"));
}

// ---- master query -----------------------------------------------------------------------

// The rotation over the file's masters, in an MD5-only client (where the
// file's masters take the place of the built-in ones).
class MasterQuery : public ModuleDbFiles {
  protected:
    void TearDown() override {
        restore_built_in_keys();
        ModuleDbFiles::TearDown();
    }
    void start_with(const std::string& masters) {
        use_keys({});
        write_file(db_path(), masters);
        start();
        connect();
        periodic_pass();
        host.console.clear();
        host.datagrams.clear();
    }
    // QV_NEXTMASTER, then passes until the query has run.
    void next_master() {
        run("QV_NEXTMASTER");
        periodic_pass();
        periodic_pass();
    }
};

TEST_F(MasterQuery, NextMasterSendsTheRequestToTheNextMasterInTurn) {
    start_with("<p> S 7 127.0.0.1 27961 0\r\n<p> S 8 127.0.0.2 27962 0\r\n");
    qv::client_state_mut().master_rotation = 3;  // the next is index 0
    EXPECT_TRUE(host.datagrams.empty()) << "no query before it is due";
    next_master();
    ASSERT_EQ(host.datagrams.size(), 1u);
    EXPECT_EQ(host.datagrams[0].address, "127.0.0.1");
    EXPECT_EQ(host.datagrams[0].port, 27961);
    EXPECT_EQ(host.datagrams[0].bytes, std::string("QV_MQ C ") + qv::client_state().request_key + std::string(1, '\0'));
    EXPECT_TRUE(console_has("Master Query Sent to 127.0.0.1 (127.0.0.1)"));
    EXPECT_NE(db_text().find("<p> S 7 127.0.0.1 27961 1\r\n"), std::string::npos);
    next_master();
    ASSERT_EQ(host.datagrams.size(), 2u);
    EXPECT_EQ(host.datagrams[1].port, 27962);
    next_master();  // index 2 is past the two masters: nothing
    EXPECT_EQ(host.datagrams.size(), 2u);
}

TEST_F(MasterQuery, UnresolvedMasterGetsNoRequestButItsCounterIsWritten) {
    start_with("<p> S 7 slow.example.net 27961 0\r\n");
    qv::client_state_mut().master_rotation = 3;
    next_master();
    EXPECT_TRUE(host.datagrams.empty());
    EXPECT_TRUE(console_has("No Master Query Sent - DNS has not yet resolved for SLOW.EXAMPLE.NET"));
    EXPECT_NE(db_text().find("<p> S 7 SLOW.EXAMPLE.NET 27961 1\r\n"), std::string::npos);
}

TEST_F(MasterQuery, SpecialIdentifiersAndLocalNetwork) {
    start_with("<p> S 1 never.example 1 0\r\n<p> S 0 x 0 0\r\n<p> S 7 127.0.0.1 27961 0\r\n");
    qv::client_state_mut().master_rotation = 3;
    next_master();  // identifier 1: never contacted
    next_master();  // identifier 0: the host is asked instead
    EXPECT_TRUE(host.datagrams.empty());
    ASSERT_EQ(host.host_calls.size(), 1u);
    EXPECT_EQ(host.host_calls[0], "qv_MasterQuery");
    // Local-network mode: nothing at all, not even the time moves.
    run("QV_LAN 1");
    run("QV_NEXTMASTER");
    const uint32_t due = qv::client_state().last_master_query;
    const int32_t rotation = qv::client_state().master_rotation;
    periodic_pass();
    periodic_pass();
    EXPECT_TRUE(host.datagrams.empty());
    EXPECT_EQ(qv::client_state().last_master_query, due);
    EXPECT_EQ(qv::client_state().master_rotation, rotation);
}

}  // namespace
}  // namespace qvtest
