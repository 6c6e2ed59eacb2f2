// package_test.cpp -- unpacking module packages: good packages in every
// shape the format allows, bad ones by table (each leaving an older target
// as it was and no temporary file behind), the expectations of the caller,
// and failures of allocation and writing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/seeded_md5.h"
#include "base/util/fault_injection.h"
#include "base/util/memory.h"
#include "features/modules/package.h"
#include "test_files.h"

namespace qvtest {
namespace {

const std::string kOld = "an older module";

// A module that compresses to more than one 2048-byte block of package text;
// its size (0x177A) has a letter digit.
std::string sample_module() {
    std::string m;
    uint32_t x = 12345;
    for (int i = 0; i < 0x177A; ++i) {
        x = x * 1103515245u + 12345u;
        m += static_cast<char>(i % 3 == 0 ? (x >> 16) & 0xFF : 'a' + i % 7);
    }
    return m;
}

std::string compressed(const std::string& m) {
    uLongf n = compressBound(static_cast<uLong>(m.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(m.data()),
             static_cast<uLong>(m.size()));
    out.resize(n);
    return out;
}

std::string md5_hex(const std::string& s, size_t skip = 0) {
    qv::Md5Digest md5;
    qv::md5_digest(md5, s.data() + skip, s.size() - skip, 0);
    return md5.hex;
}

std::vector<uint8_t> md5_raw(const std::string& s, size_t skip = 0) {
    qv::Md5Digest md5;
    qv::md5_digest(md5, s.data() + skip, s.size() - skip, 0);
    return std::vector<uint8_t>(md5.digest, md5.digest + 16);
}

std::string hex_of(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string to_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The parts of a package, each open to a test's change.
struct Parts {
    std::string before;    // text before the first marker
    std::string header;    // the header line after its marker
    std::vector<std::string> lines;  // the data lines after their markers
    std::string between = "\r\n";
    std::string marker = "<p>";

    std::string text() const {
        std::string t = before + marker + header + between;
        for (const auto& l : lines) t += marker + l + between;
        return t;
    }
};

std::string header_of(size_t packed, size_t unpacked, const std::string& a, const std::string& b) {
    char h[160];
    std::snprintf(h, sizeof h, " S %zX %zX %s %s", packed, unpacked, a.c_str(), b.c_str());
    return h;
}

// The package of packed data declaring an unpacked size, in lines of 32 bytes.
Parts parts_of(const std::string& packed, size_t unpacked) {
    Parts p;
    p.header = header_of(packed.size(), unpacked, md5_hex(packed), md5_hex(packed, 1));
    for (size_t at = 0; at < packed.size(); at += 32) p.lines.push_back(" " + hex_of(packed.substr(at, 32)));
    return p;
}

class Package : public ::testing::Test {
  protected:
    fs::path dir;
    std::string module = sample_module();
    std::string packed = compressed(module);

    void SetUp() override {
        dir = fs::temp_directory_path() / ("qvpackage-" + unique_suffix());
        fs::create_directories(dir);
    }
    void TearDown() override {
        qv::fault::disarm();
        qv::mem_fail_after(0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const char* name) const {
        std::string s = client_style(dir) + name;
        return s;
    }
    const char* unpack(const std::string& package_text, uint32_t size = 0, const uint8_t* a = nullptr,
                       const uint8_t* b = nullptr) {
        write_file(dir / "pkg.htm", package_text);
        return qv::UnpackModulePackage(path("pkg.htm").c_str(), path("mod.dll").c_str(), size, a, b);
    }
    std::string target() const { return read_file(dir / "mod.dll"); }
    bool temporary_left() const { return fs::exists(dir / "mod.dll.tmp"); }
};

TEST_F(Package, GoodPackageUnpacksToTheModule) {
    const Parts p = parts_of(packed, module.size());
    ASSERT_GT(p.text().size(), 2 * 2048u) << "the package spans several read blocks";
    EXPECT_EQ(unpack(p.text()), nullptr);
    EXPECT_EQ(target(), module);
    EXPECT_FALSE(temporary_left());
}

// Every shape the format allows reads as the plain package does.
struct ShapeCase {
    const char* what;
    void (*change)(Parts&);
};

class PackageShape : public Package, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(PackageShape, UnpacksToTheModule) {
    Parts p = parts_of(packed, module.size());
    GetParam().change(p);
    EXPECT_EQ(unpack(p.text()), nullptr) << GetParam().what;
    EXPECT_EQ(target(), module) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PackageShape,
    ::testing::Values(
        ShapeCase{"markers in upper case", [](Parts& p) { p.marker = "<P>"; }},
        ShapeCase{"text before the first marker", [](Parts& p) { p.before = "<html><body>\r\nMODULE 0123 ABC\r\n"; }},
        ShapeCase{"tags between the lines", [](Parts& p) { p.between = "</td></tr>\r\n<tr><td>"; }},
        ShapeCase{"sizes in lower-case hex",
                  [](Parts& p) {
                      const size_t digests = p.header.size() - 65;
                      p.header = " S" + to_lower(p.header.substr(2, digests - 2)) + p.header.substr(digests);
                  }},
        ShapeCase{"blanks, tabs and other characters inside data lines",
                  [](Parts& p) {
                      for (auto& l : p.lines) l = "\t" + l.substr(0, 9) + " : xyz " + l.substr(9);
                  }},
        ShapeCase{"one byte per line", [](Parts& p) {
                      std::string all;
                      for (auto& l : p.lines) all += l.substr(1);
                      p.lines.clear();
                      for (size_t i = 0; i < all.size(); i += 2) p.lines.push_back(all.substr(i, 2));
                  }},
        ShapeCase{"a marker split across two read blocks", [](Parts& p) {
                      // The second data line's marker starts one character
                      // before the end of the first block.
                      const size_t upto = (p.marker + p.header + p.between + p.marker + p.lines[0] + p.between).size();
                      p.before = std::string(2047 - upto, ' ');
                  }}));

// Bad packages: each answers its error text and leaves the older target.
struct BadCase {
    const char* what;
    const char* error;
    std::string (*make)(const std::string& module, const std::string& packed);
};

class BadPackage : public Package, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadPackage, IsRefusedAndLeavesNoPartialModule) {
    const BadCase& c = GetParam();
    write_file(dir / "mod.dll", kOld);
    const char* error = unpack(c.make(module, packed));
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_STREQ(error, c.error) << c.what;
    EXPECT_EQ(target(), kOld) << c.what;
    EXPECT_FALSE(temporary_left()) << c.what;
}

constexpr char kMemory[] = "ERROR: Memory Allocation";
constexpr char kA[] = "ERROR: Security Mismatch (A)";
constexpr char kB[] = "ERROR: Security Mismatch (B)";
constexpr char kInflate[] = "ERROR: Failed to Uncompress";

INSTANTIATE_TEST_SUITE_P(
    Refused, BadPackage,
    ::testing::Values(
        BadCase{"no markers at all", kMemory,
                [](const std::string&, const std::string& p) { return "S " + hex_of(p); }},
        BadCase{"a header and no data", kMemory,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.lines.clear();
                    return s.text();
                }},
        BadCase{"an empty file", kMemory, [](const std::string&, const std::string&) { return std::string(); }},
        BadCase{"one digit missing", kMemory,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.lines.back().pop_back();
                    return s.text();
                }},
        BadCase{"one byte missing", kMemory,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.lines.back().resize(s.lines.back().size() - 2);
                    return s.text();
                }},
        BadCase{"one byte too many", kMemory,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.lines.back() += "00";
                    return s.text();
                }},
        BadCase{"an odd digit in a middle line, the total even", kMemory,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.lines[1] += "0";
                    s.lines.back().pop_back();
                    return s.text();
                }},
        BadCase{"data in lower-case hex counts for nothing", kMemory,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    for (auto& l : s.lines) l = to_lower(l);
                    return s.text();
                }},
        BadCase{"the package cut in the middle", kMemory,
                [](const std::string& m, const std::string& p) {
                    const std::string t = parts_of(p, m.size()).text();
                    return t.substr(0, t.size() / 2);
                }},
        BadCase{"a header without the letter S", kMemory,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.header[1] = 'X';
                    return s.text();
                }},
        BadCase{"digest A of 31 characters", kMemory,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.header = header_of(p.size(), m.size(), md5_hex(p).substr(1), md5_hex(p, 1));
                    return s.text();
                }},
        BadCase{"digest B of 33 characters", kMemory,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.header = header_of(p.size(), m.size(), md5_hex(p), md5_hex(p, 1) + "0");
                    return s.text();
                }},
        BadCase{"a packed size larger than any module", kMemory,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.header = header_of(0xFFFFFFF0u, m.size(), md5_hex(p), md5_hex(p, 1));
                    return s.text();
                }},
        BadCase{"an unpacked size larger than any module", kMemory,
                [](const std::string&, const std::string& p) {
                    Parts s = parts_of(p, 0xFFFFFFF0u);
                    return s.text();
                }},
        BadCase{"sizes of zero", kMemory,
                [](const std::string&, const std::string& p) {
                    Parts s = parts_of(p, 0);
                    return s.text();
                }},
        BadCase{"digest A in lower case", kA,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.header = header_of(p.size(), m.size(), to_lower(md5_hex(p)), md5_hex(p, 1));
                    return s.text();
                }},
        BadCase{"a data byte changed", kA,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    std::string& l = s.lines[2];
                    l[1] = l[1] == '0' ? '1' : '0';
                    return s.text();
                }},
        BadCase{"digest B of other data", kB,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.header = header_of(p.size(), m.size(), md5_hex(p), md5_hex(p, 2));
                    return s.text();
                }},
        BadCase{"digest B in lower case", kB,
                [](const std::string& m, const std::string& p) {
                    Parts s = parts_of(p, m.size());
                    s.header = header_of(p.size(), m.size(), md5_hex(p), to_lower(md5_hex(p, 1)));
                    return s.text();
                }},
        BadCase{"a stream that inflates to more than declared", kInflate,
                [](const std::string& m, const std::string& p) { return parts_of(p, m.size() - 1).text(); }},
        BadCase{"a stream that inflates to less than declared", kInflate,
                [](const std::string& m, const std::string& p) { return parts_of(p, m.size() + 1).text(); }},
        BadCase{"data that is no zlib stream", kInflate,
                [](const std::string& m, const std::string&) { return parts_of(m.substr(0, 500), m.size()).text(); }},
        BadCase{"a zlib stream cut short", kInflate,
                [](const std::string& m, const std::string& p) { return parts_of(p.substr(0, p.size() - 9), m.size()).text(); }}));

TEST_F(Package, MissingPackageCannotBeOpened) {
    EXPECT_STREQ(qv::UnpackModulePackage(path("absent.htm").c_str(), path("mod.dll").c_str(), 0, nullptr, nullptr),
                 "ERROR: Cannot open source file");
    EXPECT_FALSE(fs::exists(dir / "mod.dll"));
}

// Paths too long for the file object are refused, not cut into the name of
// another file (here: the good package at the first 255 characters).
TEST_F(Package, OverlongPathsAreNotCut) {
    const std::string name(255 - client_style(dir).size(), 'p');
    const std::string cut = client_style(dir) + name;
    write_file(dir / name, parts_of(packed, module.size()).text());
    EXPECT_STREQ(qv::UnpackModulePackage((cut + ".htm").c_str(), path("mod.dll").c_str(), 0, nullptr, nullptr),
                 "ERROR: Cannot open source file");
    write_file(dir / "pkg.htm", parts_of(packed, module.size()).text());
    EXPECT_STREQ(qv::UnpackModulePackage(path("pkg.htm").c_str(), (cut + ".dll").c_str(), 0, nullptr, nullptr),
                 "ERROR: Cannot open target file for writing");
    EXPECT_FALSE(fs::exists(dir / (name + ".dll")));
    EXPECT_FALSE(fs::exists(dir / (name + ".dll.tmp")));
}

// The caller's expectations: the module database's size and digests.
TEST_F(Package, ExpectationsAreCheckedOnTheModule) {
    const std::string text = parts_of(packed, module.size()).text();
    const std::vector<uint8_t> a = md5_raw(module), b = md5_raw(module, 1), other = md5_raw(module, 2);
    struct Case {
        const char* what;
        uint32_t size;
        const uint8_t* a;
        const uint8_t* b;
        const char* error;
    } cases[] = {
        {"all three match", static_cast<uint32_t>(module.size()), a.data(), b.data(), nullptr},
        {"only the digests", 0, a.data(), b.data(), nullptr},
        {"only digest B", 0, nullptr, b.data(), nullptr},
        {"another size", static_cast<uint32_t>(module.size()) + 1, a.data(), b.data(), "ERROR: Size Mismatch"},
        {"digest A of other bytes", 0, other.data(), b.data(), "ERROR: Security Mismatch (C)"},
        {"digest B of other bytes", 0, a.data(), other.data(), "ERROR: Security Mismatch (C)"},
        {"digest A where B belongs", 0, b.data(), a.data(), "ERROR: Security Mismatch (C)"},
    };
    for (const Case& c : cases) {
        write_file(dir / "mod.dll", kOld);
        const char* error = unpack(text, c.size, c.a, c.b);
        if (c.error) {
            EXPECT_STREQ(error, c.error) << c.what;
            EXPECT_EQ(target(), kOld) << c.what;
        } else {
            EXPECT_EQ(error, nullptr) << c.what;
            EXPECT_EQ(target(), module) << c.what;
        }
        EXPECT_FALSE(temporary_left()) << c.what;
    }
}

TEST_F(Package, AllocationFailuresAreReported) {
    const std::string text = parts_of(packed, module.size()).text();
    for (int n : {1, 2}) {  // the packed buffer, then the module buffer
        write_file(dir / "mod.dll", kOld);
        qv::mem_fail_after(n);
        EXPECT_STREQ(unpack(text), "ERROR: Memory Allocation") << n;
        qv::mem_fail_after(0);
        EXPECT_EQ(target(), kOld) << n;
    }
    EXPECT_EQ(unpack(text), nullptr);
}

TEST_F(Package, TargetThatCannotBeWrittenLeavesTheOldFile) {
    const std::string text = parts_of(packed, module.size()).text();
    write_file(dir / "pkg.htm", text);
    const std::string nowhere = client_style(dir / "no-such-dir") + "mod.dll";
    EXPECT_STREQ(qv::UnpackModulePackage(path("pkg.htm").c_str(), nowhere.c_str(), 0, nullptr, nullptr),
                 "ERROR: Cannot open target file for writing");

    // A disk that fills up while the module is written, or at the flush.
    for (uint32_t at : {1u, 2u}) {
        write_file(dir / "mod.dll", kOld);
        qv::fault::Plan plan;
        plan.ops = qv::fault::bit(qv::fault::kWrite);
        plan.fail_at = at;
        qv::fault::arm(plan);
        EXPECT_STREQ(qv::UnpackModulePackage(path("pkg.htm").c_str(), path("mod.dll").c_str(), 0, nullptr, nullptr),
                     "ERROR: File Write Error")
            << at;
        qv::fault::disarm();
        EXPECT_EQ(target(), kOld) << at;
        EXPECT_FALSE(temporary_left()) << at;
    }
}

}  // namespace
}  // namespace qvtest
