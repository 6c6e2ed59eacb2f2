// Registered names: the list, the plain and enciphered file, the name list
// message and the reload on a server change.
#include <cstring>

#include "features/commands/regnames.h"
#include "features/commands/settings.h"
#include "base/game_vars.h"
#include "base/record_lists.h"
#include "protocol/constants.h"
#include "unit_client.h"
#include "base/seeded_md5.h"
#include "base/util/fault_injection.h"
#include "base/util/text.h"

namespace qvtest {
namespace {

class RegNames : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
        host.packets.clear();
    }
    fs::path names_file() const { return client_dir / "regname.dat"; }
    std::string path_text() const { return qv::client_path("regname.dat"); }
    void set_key(const char* key) { qv::copy_cut(qv::settings_mut().regname_key, key); }
    int32_t slots() const { return qv::record_lists().reg_names.count; }
    const qv::RegisteredName& slot(int32_t i) const {
        return *static_cast<const qv::RegisteredName*>(qv::list_at(qv::record_lists().reg_names, i - 1));
    }
    // The inner message of the last packet the client sent ('P' framing).
    std::string last_message() const {
        if (host.packets.empty()) return "";
        const std::string& p = host.packets.back();
        if (p.size() < 8 || p.compare(0, 4, "QV_P") != 0) return "?";
        return p.substr(8);
    }
    static std::string digest(const char* password) {
        qv::Md5Digest d;
        qv::md5_digest(d, password, std::strlen(password), qv::proto::kPasswordDigestSeed);
        return d.hex;
    }
};

TEST_F(RegNames, PlainFileRoundTrip) {
    qv::AddRegisteredName(&host.ctx, "  Alice ", "\tsecret ", "Full", false);
    EXPECT_EQ(host.console.back(), "Added Registered Name Record: Alice");
    qv::AddRegisteredName(&host.ctx, "Bob", "pw2", "partial", true);
    EXPECT_EQ(host.console.back(), "2 Registered Name Records written to " + path_text());
    EXPECT_EQ(read_file(names_file()), "QV_REGNAMES\r\n\"Alice\" \"secret\" Full\r\n\"Bob\" \"pw2\" Partial\r\n");
    // Every save sends the name list, with digests instead of passwords.
    EXPECT_EQ(last_message(), std::string("R\"Alice\" \"") + digest("secret") + "\" 1 \"Bob\" \"" + digest("pw2") +
                                  "\" 2 " + std::string(1, '\0'));

    qv::LoadRegisteredNames(&host.ctx, path_text().c_str(), true);
    ASSERT_EQ(slots(), 2);
    EXPECT_STREQ(slot(1).match, "Alice");
    EXPECT_STREQ(slot(1).password, "secret");
    EXPECT_EQ(slot(1).kind, 1);
    EXPECT_EQ(slot(2).kind, 2);
}

TEST_F(RegNames, BlankTextsAreRefusedWithTheirPasswordMasked) {
    qv::AddRegisteredName(&host.ctx, "Carol", "  ", "Full", true);
    qv::AddRegisteredName(&host.ctx, "", "hunter2", "Full", true);
    EXPECT_EQ(host.console, (std::vector<std::string>{"Invalid / Blank Match Text (Carol) and/or Password ()",
                                                      "Invalid / Blank Match Text () and/or Password (*******)"}));
    EXPECT_EQ(slots(), 0);
    EXPECT_FALSE(fs::exists(names_file()));
}

TEST_F(RegNames, LongMatchTextIsCutTo32) {
    const std::string forty(40, 'm');
    qv::AddRegisteredName(&host.ctx, forty.c_str(), "pw", "Full", false);
    EXPECT_EQ(host.console.back(), "Added Registered Name Record: " + forty);
    EXPECT_EQ(std::string(slot(1).match), forty.substr(0, 32));
}

TEST_F(RegNames, EncipheredFileNeedsTheSameKey) {
    set_key("abc");
    qv::AddRegisteredName(&host.ctx, "Dave", "pw", "Full", true);
    const std::string bytes = read_file(names_file());
    qv::Md5Digest key_digest;
    qv::md5_digest(key_digest, "abc", 3, 0);
    const std::string plain = std::string(key_digest.hex) + "\"Dave\" \"pw\" Full\r\n";
    ASSERT_EQ(bytes.size(), plain.size());
    for (size_t j = 0; j < plain.size(); ++j)  // the key runs on across the header and the lines
        ASSERT_EQ(static_cast<char>(bytes[j] ^ "abc"[j % 3]), plain[j]) << j;

    set_key("abd");
    host.console.clear();
    qv::LoadRegisteredNames(&host.ctx, path_text().c_str(), true);
    EXPECT_EQ(host.console, std::vector<std::string>{"Cannot load " + path_text() + " - Invalid RegNamePw"});
    EXPECT_EQ(slots(), 0);
    set_key("abc");
    qv::LoadRegisteredNames(&host.ctx, path_text().c_str(), true);
    ASSERT_EQ(slots(), 1);
    EXPECT_STREQ(slot(1).match, "Dave");
}

TEST_F(RegNames, PlainFileWithoutHeaderIsRefused) {
    write_file(names_file(), "\"Eve\" \"pw\" Full\r\n");
    qv::LoadRegisteredNames(&host.ctx, path_text().c_str(), true);
    EXPECT_EQ(host.console, std::vector<std::string>{"Cannot load " + path_text() + " - Header Missing"});
    EXPECT_EQ(slots(), 0);
    host.console.clear();
    write_file(names_file(), "");
    qv::LoadRegisteredNames(&host.ctx, path_text().c_str(), true);  // empty: silent
    EXPECT_TRUE(host.console.empty());
}

TEST_F(RegNames, DeletedSlotKeepsItsPlace) {
    for (const char* name : {"one", "two", "three"}) qv::AddRegisteredName(&host.ctx, name, "pw", "Full", false);
    host.console.clear();
    qv::DeleteRegisteredName(&host.ctx, 2);
    EXPECT_EQ(host.console.front(), "Deleting Registered Name \"two\"");
    host.console.clear();
    qv::ListRegisteredNames(&host.ctx);
    EXPECT_EQ(host.console, (std::vector<std::string>{"1  : \"one\" Full", "2  : Deleted", "3  : \"three\" Full",
                                                      "End of Registered Name List (3 Records)"}));
    EXPECT_EQ(read_file(names_file()), "QV_REGNAMES\r\n\"one\" \"pw\" Full\r\n\"three\" \"pw\" Full\r\n");
    for (int32_t bad : {0, 4, -1}) {
        host.console.clear();
        qv::DeleteRegisteredName(&host.ctx, bad);
        EXPECT_EQ(host.console, std::vector<std::string>{"Invalid Slot # Specified"}) << bad;
    }
    qv::LoadRegisteredNames(&host.ctx, path_text().c_str(), true);
    ASSERT_EQ(slots(), 2);
    EXPECT_STREQ(slot(2).match, "three");
}

TEST_F(RegNames, LoadRunsOnAcrossGroupsOfWords) {
    std::string file = "QV_REGNAMES\r\n";
    for (int i = 0; i < 40; ++i) file += "\"name " + std::to_string(i) + "\" \"pw" + std::to_string(i) + "\" Full\r\n";
    file += "\"dangling\"";  // a last group of one word: added with the missing words empty
    write_file(names_file(), file);
    qv::LoadRegisteredNames(&host.ctx, path_text().c_str(), true);
    ASSERT_EQ(slots(), 40);
    EXPECT_STREQ(slot(34).match, "name 33");
    EXPECT_STREQ(slot(34).password, "pw33");
    EXPECT_STREQ(slot(40).match, "name 39");
    EXPECT_EQ(host.console.back(), "Invalid / Blank Match Text (dangling) and/or Password ()");
}

TEST_F(RegNames, AnyKindWordButFullIsPartial) {
    write_file(names_file(), "QV_REGNAMES\r\n\"a\" \"p\" FULL\r\n\"b\" \"p\" Fully\r\n\"c\" \"p\" x\r\n");
    qv::LoadRegisteredNames(&host.ctx, path_text().c_str(), true);
    ASSERT_EQ(slots(), 3);
    EXPECT_EQ(slot(1).kind, 1);
    EXPECT_EQ(slot(2).kind, 2);
    EXPECT_EQ(slot(3).kind, 2);
    EXPECT_TRUE(host.packets.empty());  // loading neither saves nor sends
}

TEST_F(RegNames, NameListSkipsWhatNoLongerFits) {
    // Names of 25 characters: 15 fit (976 characters), the 16th would pass
    // the limit, a one-character name still fits after it.
    const std::string long_name(23, 'L');
    for (int i = 10; i < 30; ++i)
        qv::AddRegisteredName(&host.ctx, (long_name + std::to_string(i)).c_str(), "pw", "Full", false);
    qv::AddRegisteredName(&host.ctx, "s", "pw", "Full", false);
    qv::SendRegisteredNames(&host.ctx);
    const std::string message = last_message();
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.size(), 976u + 41u + 1u);  // 15 long entries, the short one, the zero byte
    EXPECT_EQ(message.find(long_name + "25"), std::string::npos);
    EXPECT_NE(message.find("\"s\" \""), std::string::npos);  // the short name still fits after the cut
    host.packets.clear();
    qv::list_clear(qv::record_lists().reg_names);
    qv::SendRegisteredNames(&host.ctx);  // nothing to send
    EXPECT_TRUE(host.packets.empty());
}

TEST_F(RegNames, ImportFileIsMergedOnceOnServerChange) {
    qv::AddRegisteredName(&host.ctx, "kept", "pw", "Full", true);
    write_file(client_dir / "regname1.dat", "QV_REGNAMES\r\n\"imported\" \"pw\" Partial\r\n");
    qv::ReloadRegisteredNames(&host.ctx);
    ASSERT_EQ(slots(), 2);
    EXPECT_STREQ(slot(2).match, "imported");
    EXPECT_FALSE(fs::exists(client_dir / "regname1.dat"));
    EXPECT_EQ(read_file(names_file()), "QV_REGNAMES\r\n\"kept\" \"pw\" Full\r\n\"imported\" \"pw\" Partial\r\n");
}

// A save that cannot complete (the new file cannot be created, a write comes
// back short, the move over the old file fails) says so instead of counting
// records, and the old file stays byte for byte.  The name list still goes
// to the server: it describes the list in memory, not the file.
TEST_F(RegNames, FailedSaveSaysSoAndKeepsTheOldFile) {
    qv::AddRegisteredName(&host.ctx, "Alice", "secret", "Full", true);
    const std::string old = read_file(names_file());
    struct Case {
        const char* what;
        qv::fault::Op op;
    };
    const Case cases[] = {{"create", qv::fault::kOpen}, {"write", qv::fault::kWrite}, {"move", qv::fault::kRename}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.console.clear();
        host.packets.clear();
        qv::fault::Plan plan;
        plan.ops = qv::fault::bit(c.op);
        plan.fail_at = 1;
        qv::fault::arm(plan);
        qv::AddRegisteredName(&host.ctx, "Bob", "pw2", "Partial", true);
        EXPECT_EQ(qv::fault::injected(), 1u);
        qv::fault::disarm();
        EXPECT_EQ(host.console, std::vector<std::string>{"Error: could not write Registered Name file " + path_text()});
        EXPECT_EQ(read_file(names_file()), old);
        for (const auto& e : fs::directory_iterator(client_dir))
            EXPECT_NE(e.path().extension(), ".tmp") << "temporary file left: " << e.path();
        EXPECT_FALSE(last_message().empty());
    }
    // A file in a directory that does not exist fails the same way, without
    // any planned failure.
    const std::string missing = qv::client_path("nowhere\\names.dat");
    host.console.clear();
    EXPECT_FALSE(qv::SaveRegisteredNames(&host.ctx, missing.c_str()));
    EXPECT_EQ(host.console, std::vector<std::string>{"Error: could not write Registered Name file " + missing});
}

// regname1.dat is deleted only once its records are in the current file.
TEST_F(RegNames, ImportStaysUntilItsRecordsAreSaved) {
    qv::AddRegisteredName(&host.ctx, "kept", "pw", "Full", true);
    const std::string old = read_file(names_file());
    const std::string import = "QV_REGNAMES\r\n\"imported\" \"pw\" Partial\r\n";
    write_file(client_dir / "regname1.dat", import);
    qv::fault::Plan plan;
    plan.ops = qv::fault::bit(qv::fault::kRename);
    plan.fail_at = 1;
    qv::fault::arm(plan);
    qv::ReloadRegisteredNames(&host.ctx);
    qv::fault::disarm();
    EXPECT_EQ(read_file(names_file()), old);
    EXPECT_EQ(read_file(client_dir / "regname1.dat"), import);
    // The next server change takes it over.
    qv::ReloadRegisteredNames(&host.ctx);
    EXPECT_FALSE(fs::exists(client_dir / "regname1.dat"));
    EXPECT_EQ(read_file(names_file()), "QV_REGNAMES\r\n\"kept\" \"pw\" Full\r\n\"imported\" \"pw\" Partial\r\n");
}

// A file that is there but cannot be read loads nothing rather than a part,
// says so, and keeps the import from being saved over it.
TEST_F(RegNames, UnreadableFileLoadsNothing) {
    qv::AddRegisteredName(&host.ctx, "kept", "pw", "Full", true);
    const std::string old = read_file(names_file());
    write_file(client_dir / "regname1.dat", "QV_REGNAMES\r\n\"imported\" \"pw\" Partial\r\n");
    for (qv::fault::Op op : {qv::fault::kOpen, qv::fault::kRead, qv::fault::kAlloc}) {
        SCOPED_TRACE(qv::fault::op_name(op));
        host.console.clear();
        qv::fault::Plan plan;
        plan.ops = qv::fault::bit(op);
        plan.fail_at = 1;
        qv::fault::arm(plan);
        qv::ReloadRegisteredNames(&host.ctx);
        qv::fault::disarm();
        EXPECT_EQ(slots(), 0);
        EXPECT_EQ(host.console, std::vector<std::string>{"Cannot load " + path_text() + " - Read Error"});
        EXPECT_EQ(read_file(names_file()), old);
        EXPECT_TRUE(fs::exists(client_dir / "regname1.dat"));
    }
}

}  // namespace
}  // namespace qvtest
