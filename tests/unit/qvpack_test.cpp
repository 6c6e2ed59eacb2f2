// qvpack_test.cpp -- the packaging tool against the client: its packages
// unpack with the client's unpack byte for byte, checked against the record
// the client's database reader makes of the tool's file line; its check of a
// package against a line fails on every tampered package.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "features/modules/module_db.h"
#include "features/modules/package.h"
#include "qvpack/md5.h"
#include "qvpack/package.h"
#include "release_keys.h"
#include "test_files.h"

namespace qvtest {
namespace {

// RFC 1321's test suite.
TEST(QvpackMd5, MatchesTheRfcSuite) {
    const struct {
        std::string data;
        const char* hex;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : cases) EXPECT_EQ(qvpack::md5_hex(c.data.data(), c.data.size()), c.hex) << c.data;
}

std::string bytes_of(size_t n, uint32_t seed) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s += static_cast<char>(seed >> 24);
    }
    return s;
}

bool hex_bytes(const char* hex, uint8_t out[16]) {
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

class Qvpack : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qvpacktool-" + unique_suffix());
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const char* name) const { return client_style(dir) + name; }

    // The client's record of a file line, read the way qvcl.db is read.
    bool client_record(const std::string& line, char kind, qv::FileRecord& out) {
        std::string text = "<p> S 7 localmaster 1716 0\r\n" + line + "\r\n";
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        static qv::ModuleDatabase db;
        db = qv::ModuleDatabase{};
        if (qv::ReadModuleDatabase(buffer.data(), text.size() + 1, db) != nullptr || db.count != 1) return false;
        const qv::FileList& list = db.entries[0].lists[qv::list_index(kind, 'W')];
        if (list.count != 1) return false;
        out = list.records[0];
        return true;
    }
};

TEST_F(Qvpack, PackagesUnpackWithTheClientToTheSameBytes) {
    const std::string agent = read_file(QV_TEST_AGENT_LIBRARY);
    ASSERT_FALSE(agent.empty());
    const struct {
        const char* what;
        std::string module;
        char kind;
        int version;
    } cases[] = {
        {"one byte", "M", 'A', 1},
        {"one data line less a byte", bytes_of(31, 1), 'A', 2},
        {"exactly one data line of packed bytes", bytes_of(9, 2), 'C', 1057},
        {"incompressible bytes over many read blocks", bytes_of(100000, 3), 'A', 999999},
        {"the sample agent library", agent, 'A', 2},
    };
    for (const auto& c : cases) {
        std::string package, why;
        ASSERT_TRUE(qvpack::make_package(c.module, package, &why)) << c.what << ": " << why;
        write_file(dir / "pkg.htm", package);
        const qvpack::ModuleLine line = qvpack::describe_module(c.kind, 'W', c.version, c.module);
        const std::string text = qvpack::format_module_line(line);

        qv::FileRecord record{};
        ASSERT_TRUE(client_record(text, c.kind, record)) << c.what << ": " << text;
        EXPECT_EQ(record.version, c.version) << c.what;
        EXPECT_EQ(record.size, c.module.size()) << c.what;
        EXPECT_EQ(record.digest_a, line.digest_a) << c.what;
        EXPECT_EQ(record.digest_b, line.digest_b) << c.what;

        // The install's expectations come from that record.
        uint8_t a[16], b[16];
        ASSERT_TRUE(hex_bytes(record.digest_a, a) && hex_bytes(record.digest_b, b));
        EXPECT_EQ(qv::UnpackModulePackage(path("pkg.htm").c_str(), path("mod.dll").c_str(), record.size, a, b), nullptr)
            << c.what;
        EXPECT_EQ(read_file(dir / "mod.dll"), c.module) << c.what;
        EXPECT_TRUE(qvpack::verify_package(package, line, &why)) << c.what << ": " << why;
    }
}

TEST(QvpackLine, IsTheDatabaseFormat) {
    const qvpack::ModuleLine line = qvpack::describe_module('A', 'W', 2, "abc");
    EXPECT_EQ(qvpack::format_module_line(line),
              "<p> F A W 2 3 900150983CD24FB0D6963F7D28E17F72 " + qvpack::md5_hex("bc", 2));
    qvpack::ModuleLine back;
    std::string why;
    ASSERT_TRUE(qvpack::parse_module_line(qvpack::format_module_line(line), back, &why)) << why;
    EXPECT_EQ(back.kind, 'A');
    EXPECT_EQ(back.version, 2);
    EXPECT_EQ(back.size, 3u);
    EXPECT_EQ(back.digest_a, line.digest_a);
    EXPECT_EQ(back.digest_b, line.digest_b);
    for (const char* bad : {"", "<p> S 2 host 1716 0", "<p> F X W 2 3 " "900150983CD24FB0D6963F7D28E17F72 900150983CD24FB0D6963F7D28E17F72",
                            "<p> F A W 0 3 900150983CD24FB0D6963F7D28E17F72 900150983CD24FB0D6963F7D28E17F72",
                            "<p> F A W 2 3 900150983CD24FB0D6963F7D28E17F7 900150983CD24FB0D6963F7D28E17F72",
                            "<p> F A W 2 3G 900150983CD24FB0D6963F7D28E17F72 900150983CD24FB0D6963F7D28E17F72"})
        EXPECT_FALSE(qvpack::parse_module_line(bad, back, &why)) << bad;
}

TEST(QvpackVerify, FailsOnEveryTamperedPackage) {
    const std::string module = bytes_of(3000, 9) + std::string(3000, 'x');
    std::string package, why;
    ASSERT_TRUE(qvpack::make_package(module, package, &why));
    const qvpack::ModuleLine line = qvpack::describe_module('A', 'W', 3, module);
    ASSERT_TRUE(qvpack::verify_package(package, line, &why)) << why;

    std::string other_package;
    ASSERT_TRUE(qvpack::make_package(module + "!", other_package, &why));
    const size_t data_line = package.find("<p> ", package.find("\r\n")) + 4;
    auto flipped = [&](size_t at) {
        std::string p = package;
        p[at] = p[at] == '0' ? '1' : '0';
        return p;
    };
    qvpack::ModuleLine other_size = line, other_digest = line;
    other_size.size += 1;
    other_digest.digest_b[5] = other_digest.digest_b[5] == 'A' ? 'B' : 'A';
    const struct {
        const char* what;
        std::string package;
        qvpack::ModuleLine line;
    } cases[] = {
        {"a data digit changed", flipped(data_line + 3), line},
        {"a digit of the header's digest changed", flipped(package.find(' ', 8) + 12), line},
        {"a data line dropped", package.substr(0, data_line) + package.substr(package.find("<p>", data_line)), line},
        {"the package of another module", other_package, line},
        {"a line with another size", package, other_size},
        {"a line with another digest B", package, other_digest},
        {"no package at all", "just text", line},
    };
    for (const auto& c : cases) EXPECT_FALSE(qvpack::verify_package(c.package, c.line, &why)) << c.what;
}

TEST(QvpackPack, RefusesWhatNoClientAccepts) {
    std::string package, why;
    EXPECT_FALSE(qvpack::make_package("", package, &why));
    EXPECT_FALSE(qvpack::make_package(std::string((16u << 20) + 1, 'x'), package, &why));
}

// S and M lines the tool signs verify in the client's reader, and still do
// after the client wrote them back to qvcl.db.
TEST(QvpackSign, SignedMasterLinesVerifyInTheClient) {
    qvpack::PrivateSeed seed{};
    std::string why;
    ASSERT_TRUE(qvpack::parse_private_key(read_file(QV_TEST_PRIVATE_KEY_FILE), seed, &why)) << why;
    const qvpack::PublicKey pk = qvpack::public_key_of(seed);
    use_keys({pk.data()});
    auto sign = [&](const std::string& line, long master) {
        std::string out;
        EXPECT_TRUE(qvpack::sign_master_line(line, master ? &master : nullptr, seed, out, &why)) << line << ": " << why;
        return out + "\r\n";
    };
    const std::string text = sign("<p> S 7 127.0.0.1 1716 0", 0) + sign("<p> M backup.example 1717", 7) +
                             sign("s 9 Mirror.Example.ORG 27950 3", 0) + sign("<p> m mirror2.example.org 27951", 9) +
                             sign("<p> S 0 ignored 5 5", 0) + "<p> M forged.example 1 " + std::string(128, 'A') + "\r\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "as signed" : "as written back");
        std::string copy = text;
        if (round == 1) {
            static qv::ModuleDatabase first;
            first = qv::ModuleDatabase{};
            ASSERT_EQ(qv::ReadModuleDatabase(copy.data(), copy.size() + 1, first), nullptr);
            const fs::path out = fs::temp_directory_path() / "qvpack-sign-test.db";
            ASSERT_TRUE(qv::WriteModuleDatabase(out.string().c_str(), first));
            copy = read_file(out);
            fs::remove(out);
        }
        static qv::ModuleDatabase db;
        db = qv::ModuleDatabase{};
        ASSERT_EQ(qv::ReadModuleDatabase(copy.data(), copy.size() + 1, db), nullptr);
        ASSERT_EQ(db.count, 3);
        EXPECT_TRUE(db.entries[0].verified);
        ASSERT_EQ(db.entries[0].host_count, 1);
        EXPECT_TRUE(db.entries[0].hosts[0].verified);
        EXPECT_TRUE(db.entries[1].verified);
        EXPECT_EQ(db.entries[1].query_counter, 3);
        ASSERT_EQ(db.entries[1].host_count, 1);
        EXPECT_TRUE(db.entries[1].hosts[0].verified);
        EXPECT_TRUE(db.entries[2].verified) << "identifier 0";
        ASSERT_EQ(db.entries[2].host_count, 1);
        EXPECT_FALSE(db.entries[2].hosts[0].verified) << "a signature of the right form that does not verify";
    }
    // A host record signed for master 7 does not verify under master 9.
    std::string moved = sign("<p> S 9 m.example 1 0", 0) + sign("<p> M backup.example 1717", 7);
    static qv::ModuleDatabase db;
    db = qv::ModuleDatabase{};
    ASSERT_EQ(qv::ReadModuleDatabase(moved.data(), moved.size() + 1, db), nullptr);
    ASSERT_EQ(db.entries[0].host_count, 1);
    EXPECT_FALSE(db.entries[0].hosts[0].verified);
    restore_built_in_keys();

    std::string out;
    const long seven = 7;
    for (const char* bad : {"<p> S 7 127.0.0.1 1716", "<p> S 7 127.0.0.1 1716 0 extra", "<p> F A W 1 1 x y",
                            "<p> S 7x 127.0.0.1 1716 0", "<p> S 7 \"two words\" 1716 0"})
        EXPECT_FALSE(qvpack::sign_master_line(bad, nullptr, seed, out, &why)) << bad;
    EXPECT_FALSE(qvpack::sign_master_line("<p> M h.example 1", nullptr, seed, out, &why)) << "an M line needs its master";
    EXPECT_FALSE(qvpack::sign_master_line("<p> S 7 h.example 1 0", &seven, seed, out, &why));
    EXPECT_FALSE(qvpack::sign_master_line("<p> S 7 " + std::string(128, 'h') + " 1 0", nullptr, seed, out, &why))
        << "a host name longer than the reader keeps";
}

}  // namespace
}  // namespace qvtest
