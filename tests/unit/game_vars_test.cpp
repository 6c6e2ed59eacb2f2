// game_vars_test.cpp -- reading game variables (the names the client answers
// itself, the host's answers and the fallback to LocalVarTable), the
// game-settings file qvclgame.cfg, the client directory and path builder,
// and the GUID derived from the installation's identity file.
#include <cstring>
#include <string>

#include "base/game_vars.h"
#include "base/record_lists.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using qvhost::result_text;

class GameVars : public UnitClient {
  protected:
    struct Read {
        std::string value;
        int32_t result;
    };
    Read read(const char* name) {
        char buffer[qv::kCvarBufferSize];
        std::memset(buffer, '#', sizeof buffer);
        std::strcpy(buffer, name);
        const int32_t result = qv::read_var(&host.ctx, buffer);
        return {std::string(buffer), result};
    }
    void load_settings(const std::string& content) {
        write_file(client_dir / "qvclgame.cfg", content);
        qv::load_game_settings(&host.ctx);
    }
    std::string settings_file() const { return read_file(client_dir / "qvclgame.cfg"); }
    int32_t local_count() const { return qv::record_lists().local_vars.count; }
    bool host_was_asked_for(const std::string& name) const {
        for (const auto& q : host.queries)
            if (q.code == QV_QUERY_CVAR && q.input == name) return true;
        return false;
    }
};

std::string with_qv(std::string dir) {
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    return dir + "qv\\";
}

// ---- the path variables ----------------------------------------------------

TEST_F(GameVars, PathVariablesNameTheClientDirectoryBelowTheGameDirectories) {
    const std::string cwd = fs::current_path().string();
    const std::string long_path(258, 'p');
    struct Case {
        const char* base;
        const char* home;
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"C:\\Game", "", "FS_BASEPATH", "C:\\Game\\qv\\"},
        {"C:\\Game\\", "", "fs_basepath", "C:\\Game\\qv\\"},
        {"", "D:\\Home", "fs_homepath", "D:\\Home\\qv\\"},
        {"", "D:\\Home\\", "Fs_HomePath", "D:\\Home\\qv\\"},
        {"C:\\Game", "", "fs_homepath", with_qv(cwd)},  // empty home: the current directory
        {"", "D:\\Home", "fs_basepath", with_qv(cwd)},
        {long_path.c_str(), "", "fs_basepath", long_path.substr(0, 255)},  // cut, never overrun
    };
    for (const Case& c : cases) {
        qvhost::init_host(host, c.base, c.home, "");
        const Read r = read(c.name);
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.value, c.expected) << c.base << "|" << c.home << "|" << c.name;
    }
    EXPECT_TRUE(host.queries.empty());  // answered without the host
}

// ---- names the host answers ---------------------------------------------------

TEST_F(GameVars, HostAnswersAndTheLocalFallback) {
    load_settings("version local-version\r\nname local-name\r\nfoo local-foo\r\n");
    qvhost::add_cvar(host, "sensitivity", "5.5");
    qvhost::add_cvar(host, "version", "host 1.0");
    qvhost::add_cvar(host, "blank", "");
    struct Case {
        const char* name;
        const char* value;
        int32_t result;  // 1 is the kit's "not found"
    };
    const Case cases[] = {
        {"sensitivity", "5.5", 0},
        {"version", "host 1.0", 0},
        {"VERSION", "host 1.0", 0},
        {"name", "", 1},     // host only: the local record is never used
        {"foo", "local-foo", 1},  // unknown to the host: the local value, with the host's result
    };
    for (const Case& c : cases) {
        const Read r = read(c.name);
        EXPECT_EQ(r.value, c.value) << c.name;
        EXPECT_EQ(r.result, c.result) << c.name;
    }
}

TEST_F(GameVars, UnknownVariables) {
    load_settings("foo local-foo\r\n");
    qvhost::add_cvar(host, "blank", "");
    for (const char* name : {"nothing_here", "blank", "cl_quorvane"}) {
        const Read r = read(name);
        EXPECT_EQ(r.value, "") << name;
        EXPECT_STREQ(result_text(r.result), "Unknown Cvar") << name;
        EXPECT_EQ(r.result, static_cast<int32_t>(reinterpret_cast<intptr_t>(qv::unknown_cvar_text()))) << name;
    }
}

TEST_F(GameVars, EmptyHostValueFindsARecordWithAnEmptyName) {
    load_settings("\r\nfoo bar\r\n");  // the blank line is a record with empty name and value
    qvhost::add_cvar(host, "blank", "");
    const Read r = read("blank");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.value, "");
}

int32_t QV_CDECL renaming_query(int32_t code, char* buffer) {
    if (code == QV_QUERY_CVAR) std::strcpy(buffer, "alias");  // not found, buffer rewritten
    return 7;
}

TEST_F(GameVars, FallbackLooksUpWhatTheBufferNowHolds) {
    load_settings("alias from-alias\r\nasked from-asked\r\n");
    host.ctx.query = renaming_query;
    const Read r = read("asked");
    EXPECT_EQ(r.value, "from-alias");
    EXPECT_EQ(r.result, 7);
}

TEST_F(GameVars, SwitchIsAnsweredFromTheLocalTableOnly) {
    qvhost::add_cvar(host, "cl_quorvane", "1");
    Read r = read("cl_quorvane");
    EXPECT_STREQ(result_text(r.result), "Unknown Cvar");
    EXPECT_EQ(r.value, "");
    load_settings("CL_QUORVANE 0 and more\r\n");
    r = read("Cl_Quorvane");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.value, "0 and more");
    EXPECT_FALSE(host_was_asked_for("cl_quorvane"));
    EXPECT_FALSE(host_was_asked_for("Cl_Quorvane"));
}

// ---- qvclgame.cfg -------------------------------------------------------------

TEST_F(GameVars, GameSettingsFileRoundTrip) {
    struct Case {
        const char* name;
        std::string content;
        int32_t records;
        std::string written;
    };
    const std::string long_name(40, 'n');
    const std::string long_value(300, 'v');
    const Case cases[] = {
        {"switch and blank line", "cl_quorvane 1\r\n\r\n", 2, "cl_quorvane 1\r\n \r\n"},
        {"value with spaces", "motd  hello   big world\r\n", 1, "motd hello   big world\r\n"},
        {"LF only, no final break", "a 1\nb 2", 2, "a 1\r\nb 2\r\n"},
        {"name only", "lonely\r\n", 1, "lonely \r\n"},
        {"quoted name", "\"my var\" x y\r\n", 1, "my var x y\r\n"},
        {"cut name and value", long_name + " " + long_value + "\r\n", 1,
         long_name.substr(0, 32) + " " + long_value.substr(0, 255) + "\r\n"},
    };
    for (const Case& c : cases) {
        load_settings(c.content);
        EXPECT_EQ(local_count(), c.records) << c.name;
        qv::write_game_settings(&host.ctx);
        EXPECT_EQ(settings_file(), c.written) << c.name;
        // What was written reads back to the same table.
        qv::load_game_settings(&host.ctx);
        EXPECT_EQ(local_count(), c.records) << c.name;
        qv::write_game_settings(&host.ctx);
        EXPECT_EQ(settings_file(), c.written) << c.name;
    }
}

TEST_F(GameVars, LoadedValuesAreReadable) {
    load_settings("cl_quorvane 1\r\nmotd hello big world\r\n");
    const qv::LocalVar* motd = qv::find_var("MOTD");
    const qv::LocalVar* flag = qv::find_var("cl_quorvane");
    ASSERT_NE(motd, nullptr);
    ASSERT_NE(flag, nullptr);
    EXPECT_STREQ(motd->value, "hello big world");
    EXPECT_STREQ(flag->value, "1");
    EXPECT_EQ(qv::find_var("mot"), nullptr);
}

TEST_F(GameVars, MissingFileLeavesTheTableEmptyAndEmptyTableWritesNothing) {
    load_settings("cl_quorvane 1\r\n");
    ASSERT_EQ(local_count(), 1);
    fs::remove(client_dir / "qvclgame.cfg");
    qv::load_game_settings(&host.ctx);
    EXPECT_EQ(local_count(), 0);
    write_file(client_dir / "qvclgame.cfg", "kept as it was\r\n");
    qv::write_game_settings(&host.ctx);
    EXPECT_EQ(settings_file(), "kept as it was\r\n");
}

TEST_F(GameVars, SetEnabledVarReplacesOrAddsTheSwitch) {
    load_settings("other x\r\nCL_QUORVANE 1\r\n");
    qv::set_enabled_var(&host.ctx, "0");
    EXPECT_EQ(settings_file(), "other x\r\nCL_QUORVANE 0\r\n");
    load_settings("other x\r\n");
    qv::set_enabled_var(&host.ctx, "1");
    EXPECT_EQ(settings_file(), "other x\r\ncl_quorvane 1\r\n");
    fs::remove(client_dir / "qvclgame.cfg");
    qv::load_game_settings(&host.ctx);
    qv::set_enabled_var(&host.ctx, "1");
    EXPECT_EQ(settings_file(), "cl_quorvane 1\r\n");
}

// ---- client directory and paths --------------------------------------------------

TEST_F(GameVars, ClientDirectory) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        const char* home;
        const char* client;
        std::string expected;
    };
    const Case cases[] = {
        {"C:\\Game", "E:\\Own\\qv\\", "E:\\Own\\qv\\"},  // the host's choice wins
        {"C:\\Game", "", "C:\\Game\\qv\\"},
        {"C:\\Game\\", "", "C:\\Game\\qv\\"},
        {"", "", with_qv(cwd)},
    };
    for (const Case& c : cases) {
        qv::game_vars_reset();
        qvhost::init_host(host, "", c.home, c.client);
        qv::fix_client_directory(&host.ctx);
        EXPECT_EQ(std::string(qv::client_directory()), c.expected) << c.home << "|" << c.client;
    }
}

TEST_F(GameVars, PathBuilderSharesOneBuffer) {
    qvhost::init_host(host, "", "C:\\Game", "");
    qv::fix_client_directory(&host.ctx);
    const char* first = qv::client_path("qvcl.log");
    EXPECT_STREQ(first, "C:\\Game\\qv\\qvcl.log");
    const char* second = qv::client_path("scrnshot");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "C:\\Game\\qv\\scrnshot");
}

// ---- GUID -------------------------------------------------------------------------

class Guid : public GameVars {
  protected:
    fs::path identity;

    // The client directory "<home>/identqv/": its identity file is "<home>/ident".
    void SetUp() override {
        GameVars::SetUp();
        const fs::path dir = home / "identqv";
        fs::create_directories(dir);
        identity = home / "ident";
        qvhost::init_host(host, "", "", client_style(dir).c_str());
        qv::fix_client_directory(&host.ctx);
    }
    std::string derive() {
        qv::derive_guid();
        return qv::guid_text();
    }
};

std::string bytes_of_size(size_t n, uint8_t salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + salt);
    return s;
}

// The GUIDs below are the lower-case SeededMd5 (seed 0x51A7C0DE) of bytes
// 10 to 27 of the file, worked out with a separate MD5.
TEST_F(Guid, ShortIdentityFilesGiveTheSecondPlaceholder) {
    for (size_t size : {0u, 10u, 27u}) {
        write_file(identity, bytes_of_size(size, 1));
        EXPECT_EQ(derive(), "invalid") << size;
    }
}

// Bytes 10 to 27 are the same in all four files.
TEST_F(Guid, IdentityFileOf28BytesOrMoreGivesTheDigestOfBytes10To27) {
    for (size_t size : {28u, 29u, 255u, 400u}) {
        write_file(identity, bytes_of_size(size, 3));
        EXPECT_EQ(derive(), "c8faac2acf6795bc3cfbc342a0e0b53f") << size;
    }
}

TEST_F(Guid, OnlyBytes10To27Count) {
    const std::string base = bytes_of_size(60, 5);
    write_file(identity, base);
    const std::string reference = derive();
    struct Case {
        size_t offset;
        bool changes;
    };
    const Case cases[] = {{0, false}, {9, false}, {10, true}, {27, true}, {28, false}, {59, false}};
    for (const Case& c : cases) {
        std::string changed = base;
        changed[c.offset] = static_cast<char>(changed[c.offset] ^ 0x40);
        write_file(identity, changed);
        EXPECT_EQ(derive() != reference, c.changes) << c.offset;
    }
}

TEST_F(Guid, MissingIdentityFileGivesTheFirstPlaceholder) {
    EXPECT_EQ(derive(), "none");
    write_file(identity, bytes_of_size(27, 1));
    EXPECT_EQ(derive(), "invalid");
    write_file(identity, bytes_of_size(28, 1));
    EXPECT_EQ(derive().size(), 32u);
    fs::remove(identity);
    EXPECT_EQ(derive(), "none");
}

TEST_F(Guid, IdentityPathCutsAtTheLastQOfTheClientDirectory) {
    struct Case {
        const char* dir;   // below home
        const char* file;  // the identity file it reads
        const char* guid;  // of 30 bytes made with the directory's first letter
    };
    const Case cases[] = {
        {"identqv", "ident", "acdfab6b754f6f6d763c8facf9e38149"},
        {"identQV", "ident", "acdfab6b754f6f6d763c8facf9e38149"},
        {"aq_bq_qv", "aq_bq_", "edee71a56b4baa0a2c8e03dc8541fbac"},
    };
    for (const Case& c : cases) {
        const fs::path dir = home / c.dir;
        fs::create_directories(dir);
        write_file(home / c.file, bytes_of_size(30, static_cast<uint8_t>(c.dir[0])));
        qv::game_vars_reset();
        qvhost::init_host(host, "", "", client_style(dir).c_str());
        qv::fix_client_directory(&host.ctx);
        EXPECT_EQ(derive(), c.guid) << c.dir;
        fs::remove(home / c.file);
    }
}

}  // namespace
}  // namespace qvtest
