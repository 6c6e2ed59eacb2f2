// signature_test.cpp -- signed module records: bad signed fields by table
// (through the database reader and the module check), the merge rule for
// two records of one version (the one that verifies wins), the writer
// keeping the signed fields,
// the module check of bytes and files, an MD5-only client, and lines that
// the packaging tool signs verifying in the client under the built-in key.
#include <cstring>
#include <string>
#include <vector>

#include "base/util/fault_injection.h"
#include "features/modules/module_db.h"
#include "features/modules/module_notice.h"
#include "features/modules/signature.h"
#include "protocol/module_signature.h"
#include "qvpack/md5.h"
#include "qvpack/package.h"
#include "release_keys.h"
#include "unit_client.h"

namespace qvtest {
namespace {

std::string md5_hex_of(const std::string& bytes) { return qvpack::md5_hex(bytes.data(), bytes.size()); }

// The fields of one F line, signed or not.
struct Line {
    char kind = 'A';
    char platform = 'W';
    int version = 3;
    uint32_t size = 0;
    std::string a, b, strong, signature;

    std::string text() const {
        char size_hex[16];
        std::snprintf(size_hex, sizeof size_hex, "%X", static_cast<unsigned>(size));
        std::string t = std::string("<p> F ") + kind + " " + platform + " " + std::to_string(version) + " " + size_hex +
                        " " + a + " " + b;
        if (!strong.empty() || !signature.empty()) t += " " + strong + " " + signature;
        return t + "\r\n";
    }
};

// The line a deployment publishes for module bytes, signed with sk over the
// fields as they stand (a test then changes some of them).
Line module_line(const std::string& module, char kind, int version) {
    Line l;
    l.kind = kind;
    l.version = version;
    l.size = static_cast<uint32_t>(module.size());
    l.a = md5_hex_of(module);
    l.b = md5_hex_of(module.substr(1));
    l.strong = blake_hex(module);
    return l;
}

void sign(Line& l, const uint8_t sk[64]) {
    l.signature = signature_over(sk, l.kind, l.platform, l.version, l.size, l.a, l.b, l.strong);
    ASSERT_FALSE(l.signature.empty());
}

std::string module_bytes(size_t n, uint32_t seed) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s += static_cast<char>(seed >> 24);
    }
    return s;
}

const std::string kHead = "<p> S 7 m.example 1716 0\r\n";

class Signatures : public UnitClient {
  protected:
    KeyPair release = new_keys();
    KeyPair other = new_keys();
    std::string module = module_bytes(5000, 11);

    void SetUp() override {
        UnitClient::SetUp();
        start();
        use_keys({release.pk});
    }
    void TearDown() override {
        qv::fault::disarm();
        restore_built_in_keys();
        UnitClient::TearDown();
    }
    // The client's database becomes the text's.
    void hold(const std::string& text) {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        ASSERT_EQ(qv::ReadModuleDatabase(buffer.data(), text.size() + 1, qv::module_database_mut()), nullptr);
    }
    const qv::FileList& aw(int master = 0) const {
        return qv::module_database().entries[master].lists[qv::list_index('A', 'W')];
    }
    bool check(const std::string& bytes, char kind = 'A') {
        return qv::CheckModuleBytes(&host.ctx, bytes.data(), bytes.size(), kind, "dll\\wa000003.dll");
    }
    // The default master 2 holds the module's record without signed fields.
    void connect_and_hold_unsigned() {
        Line l = module_line(module, 'A', 3);
        l.strong.clear();
        hold("<p> S 2 master.quorvane.net 1716 0\r\n" + l.text());
        host.server_address = "192.0.2.50:27960";
    }
    Line signed_line(int version = 3) {
        Line l = module_line(module, 'A', version);
        sign(l, release.sk);
        return l;
    }
};

// ---- bad input --------------------------------------------------------------------------

TEST_F(Signatures, EveryBadSignedRecordIsRefused) {
    const Line good = signed_line();
    auto changed = [&](auto change) {
        Line l = good;
        change(l);
        return l;
    };
    Line by_other = good;
    sign(by_other, other.sk);
    // A valid signature, made for other fields.
    Line for_version_4 = signed_line(4);
    Line other_version = changed([&](Line& l) { l.signature = for_version_4.signature; });
    Line as_client = module_line(module, 'C', 3);
    sign(as_client, release.sk);
    Line other_kind = changed([&](Line& l) { l.signature = as_client.signature; });
    // MD5 digests that match the module, a strong digest of other bytes,
    // signed as they stand: only the strong digest tells them apart.
    Line other_strong = changed([&](Line& l) { l.strong = blake_hex(module + "x"); });
    sign(other_strong, release.sk);
    const std::string why_unsigned = "its module database record is not signed";
    const std::string why_signature = "the signature of its module database record does not verify";
    const std::string why_strong = "its BLAKE2b digest differs from the signed record's";
    const struct {
        const char* what;
        Line line;
        std::string why;
    } cases[] = {
        {"signature one character short", changed([](Line& l) { l.signature.pop_back(); }), why_unsigned},
        {"signature one character long", changed([](Line& l) { l.signature += "A"; }), why_unsigned},
        {"signature of 64 characters", changed([](Line& l) { l.signature.resize(64); }), why_unsigned},
        {"strong digest one character short", changed([](Line& l) { l.strong.pop_back(); }), why_unsigned},
        {"strong digest one character long", changed([](Line& l) { l.strong += "0"; }), why_unsigned},
        {"strong digest of MD5 length", changed([](Line& l) { l.strong.resize(32); }), why_unsigned},
        {"a non-hex character in the signature", changed([](Line& l) { l.signature[17] = 'G'; }), why_unsigned},
        {"a non-hex character in the strong digest", changed([](Line& l) { l.strong[63] = 'Z'; }), why_unsigned},
        {"only the strong digest", changed([](Line& l) { l.signature.clear(); }), why_unsigned},
        {"no signed fields", changed([](Line& l) { l.strong.clear(), l.signature.clear(); }), why_unsigned},
        {"one signature bit changed", changed([](Line& l) { l.signature[0] = l.signature[0] == '0' ? '1' : '0'; }),
         why_signature},
        {"a valid signature of another version", other_version, why_signature},
        {"a valid signature of the client kind", other_kind, why_signature},
        {"signed by another key", by_other, why_signature},
        {"matches MD5, not the strong digest", other_strong, why_strong},
    };
    hold(kHead + good.text());
    ASSERT_TRUE(check(module)) << "the well-signed record passes";
    for (const auto& c : cases) {
        hold(kHead + c.line.text());
        ASSERT_EQ(aw().count, 1) << c.what << ": the record still counts for the MD5 checks";
        // Only the record of other bytes carries a signature that verifies.
        EXPECT_EQ(qv::record_signature_verifies('A', 'W', aw().records[0]), c.why == why_strong) << c.what;
        host.console.clear();
        g_now += qv::kModuleNoticeInterval;  // each case's line is due
        EXPECT_FALSE(check(module)) << c.what;
        EXPECT_TRUE(console_has("Module refused, not loaded: dll\\wa000003.dll (" + c.why + ")"))
            << c.what << ": " << (host.console.empty() ? "" : host.console.back());
    }
}

TEST_F(Signatures, ModuleCheckTakesOnlyTheWListOfItsKind) {
    const Line good = signed_line();
    Line linux_list = good;
    linux_list.platform = 'L';
    sign(linux_list, release.sk);
    hold(kHead + linux_list.text());
    EXPECT_FALSE(check(module)) << "an L record";
    hold(kHead + good.text());
    EXPECT_FALSE(check(module, 'C')) << "an agent record for a client module";
    EXPECT_TRUE(console_has("Module refused, not loaded: dll\\wa000003.dll (no module database record has its size and MD5 digests)"));
    EXPECT_FALSE(check(module + "x")) << "other bytes";
    EXPECT_FALSE(check("")) << "no bytes";
    // A later master's signed record serves when an earlier one's is bad.
    Line bad = good;
    bad.signature[3] = bad.signature[3] == 'F' ? 'E' : 'F';
    hold(kHead + bad.text() + "<p> S 8 n.example 1716 0\r\n" + good.text());
    EXPECT_TRUE(check(module));
}

TEST_F(Signatures, EitherOfTwoKeysVerifiesDuringARotation) {
    Line by_other = module_line(module, 'A', 3);
    sign(by_other, other.sk);
    hold(kHead + by_other.text());
    EXPECT_FALSE(check(module));
    use_keys({release.pk, other.pk});
    EXPECT_TRUE(check(module));
    hold(kHead + signed_line().text());
    EXPECT_TRUE(check(module));
    use_keys({other.pk});
    EXPECT_FALSE(check(module)) << "the retired key no longer verifies";
}

TEST_F(Signatures, FileCheckReadsTheWholeFileInPieces) {
    module = module_bytes(40000, 5);  // more than two read pieces
    hold(kHead + signed_line().text());
    const fs::path file = client_dir / "wa000003.dll";
    write_file(file, module);
    EXPECT_TRUE(qv::CheckModuleFile(&host.ctx, file.string().c_str(), 'A'));
    std::string changed = module;
    changed[20000] = static_cast<char>(changed[20000] ^ 1);
    write_file(file, changed);
    host.console.clear();
    EXPECT_FALSE(qv::CheckModuleFile(&host.ctx, file.string().c_str(), 'A'));
    ASSERT_EQ(host.console.size(), 1u);
    EXPECT_NE(host.console[0].find("no module database record has its size and MD5 digests"), std::string::npos);
    write_file(file, module.substr(1));
    EXPECT_FALSE(qv::CheckModuleFile(&host.ctx, file.string().c_str(), 'A')) << "the first byte dropped";
    fs::remove(file);
    host.console.clear();
    EXPECT_FALSE(qv::CheckModuleFile(&host.ctx, file.string().c_str(), 'A'));
    ASSERT_EQ(host.console.size(), 1u);
    EXPECT_NE(host.console[0].find("(it cannot be read)"), std::string::npos);
}

TEST_F(Signatures, AnMd5OnlyClientPassesEveryModuleAndKeepsHeldRecords) {
    use_keys({});
    EXPECT_EQ(qv::release_key_count(), 0);
    Line unsigned_line = module_line(module, 'A', 3);
    unsigned_line.strong.clear();
    hold(kHead + unsigned_line.text());
    EXPECT_TRUE(check(module));
    EXPECT_TRUE(check("anything at all"));
    EXPECT_TRUE(host.console.empty());
    // A signed copy of the record is no change: nothing verifies here.
    qv::ModuleDatabase& db = qv::module_database_mut();
    std::string update = kHead + signed_line().text();
    std::vector<char> buffer(update.begin(), update.end());
    buffer.push_back('\0');
    static qv::ModuleDatabase incoming;
    incoming = qv::ModuleDatabase{};
    ASSERT_EQ(qv::ReadModuleDatabase(buffer.data(), update.size() + 1, incoming), nullptr);
    EXPECT_EQ(qv::MergeMasterEntry(incoming.entries[0], db, false), qv::Outcome::nothing_to_do);
    EXPECT_STREQ(aw().records[0].signature, "");
}

// A module refused again and again (a server that sends its package again
// and again) prints its reason once per 30 s; another reason, or another
// module, has its own line.
TEST_F(Signatures, RefusalLinePrintsOncePerModuleAndReasonInHalfAMinute) {
    Line unsigned_line = module_line(module, 'A', 3);
    unsigned_line.strong.clear();
    hold(kHead + unsigned_line.text());
    const std::string unsigned_refusal =
        "Module refused, not loaded: dll\\wa000003.dll (its module database record is not signed)";
    const std::string no_record =
        "Module refused, not loaded: dll\\wa000003.dll (no module database record has its size and MD5 digests)";
    using Lines = std::vector<std::string>;
    const struct {
        const char* what;
        uint32_t advance;
        std::string bytes;
        const char* name;
        Lines printed;
    } steps[] = {
        {"the first refusal", 0, module, "dll\\wa000003.dll", {unsigned_refusal}},
        {"the same at once", 0, module, "dll\\wa000003.dll", {}},
        {"the same in other letter case", 1000, module, "DLL\\WA000003.DLL", {}},
        {"another reason of the same module", 1000, module + "x", "dll\\wa000003.dll", {no_record}},
        {"the same module and reason, another module", 1000, module, "dll\\wa000004.dll",
         {"Module refused, not loaded: dll\\wa000004.dll (its module database record is not signed)"}},
        {"just under 30 s after the first", qv::kModuleNoticeInterval - 3001, module, "dll\\wa000003.dll", {}},
        {"30 s after the first", 1, module, "dll\\wa000003.dll", {unsigned_refusal}},
        {"and again at once", 0, module, "dll\\wa000003.dll", {}},
    };
    for (const auto& step : steps) {
        g_now += step.advance;
        host.console.clear();
        EXPECT_FALSE(qv::CheckModuleBytes(&host.ctx, step.bytes.data(), step.bytes.size(), 'A', step.name)) << step.what;
        EXPECT_EQ(host.console, step.printed) << step.what;
    }
}

// A client built with keys whose cryptography does not start at run time
// refuses every module, whatever its records say; one built without keys
// still checks nothing.
TEST_F(Signatures, CryptographyThatDoesNotStartRefusesEveryModule) {
    hold(kHead + signed_line().text());
    ASSERT_TRUE(check(module));
    qv::fault::Plan plan;
    plan.ops = qv::fault::bit(qv::fault::kCrypto);
    plan.fail_at = 1;
    plan.persistent = true;
    qv::fault::arm(plan);
    use_keys({release.pk});  // a fresh start of the signature check: it fails
    EXPECT_EQ(qv::release_key_count(), 1) << "the client is still one built with keys";
    EXPECT_FALSE(qv::record_signature_verifies('A', 'W', aw().records[0]));
    host.console.clear();
    EXPECT_FALSE(check(module));
    EXPECT_EQ(host.console, (std::vector<std::string>{
                                "Module refused, not loaded: dll\\wa000003.dll (the signature check is not available)"}));
    const fs::path file = client_dir / "wa000003.dll";
    write_file(file, module);
    EXPECT_FALSE(qv::CheckModuleFile(&host.ctx, file.string().c_str(), 'A'));
    qv::plat::LibraryFile* open = qv::plat::library_file_open(file.string().c_str());
    ASSERT_NE(open, nullptr);
    EXPECT_FALSE(qv::CheckModuleLibrary(&host.ctx, open, file.string().c_str(), 'A'));
    qv::plat::library_file_close(open);
    EXPECT_GE(qv::fault::injected(), 4u) << "each check tried to start it again";

    use_keys({});
    EXPECT_TRUE(check(module)) << "built without keys";
    qv::fault::disarm();
    use_keys({release.pk});
    EXPECT_TRUE(check(module)) << "once it starts, the signed record passes again";
}

// ---- merge and writer ----------------------------------------------------------------------

TEST_F(Signatures, ARecordOfAHeldVersionKeepsTheOneThatVerifies) {
    const Line good = signed_line();
    Line unsigned_line = good;
    unsigned_line.strong.clear();
    unsigned_line.signature.clear();
    Line bad = good;
    bad.signature[9] = bad.signature[9] == '0' ? '1' : '0';
    Line by_other = good;
    sign(by_other, other.sk);
    Line other_size = good;
    other_size.size += 1;
    sign(other_size, release.sk);
    Line unsigned_other_size = other_size;
    unsigned_other_size.strong.clear();
    unsigned_other_size.signature.clear();
    const struct {
        const char* what;
        Line held, incoming;
        qv::Outcome answer; // of the test merge
        const Line* kept;   // after the applied merge
    } cases[] = {
        {"signed replaces unsigned", unsigned_line, good, qv::Outcome::done, &good},
        {"signed replaces badly signed", bad, good, qv::Outcome::done, &good},
        {"signed replaces one signed by another key", by_other, good, qv::Outcome::done, &good},
        {"unsigned does not replace signed", good, unsigned_line, qv::Outcome::nothing_to_do, &good},
        {"badly signed does not replace signed", good, bad, qv::Outcome::nothing_to_do, &good},
        {"neither verifies: the held one stays", bad, by_other, qv::Outcome::nothing_to_do, &bad},
        {"the same record", good, good, qv::Outcome::nothing_to_do, &good},
        // Records of one version that differ in size or MD5 digests.
        {"signed takes the place of unsigned of another size", unsigned_line, other_size, qv::Outcome::done, &other_size},
        {"signed takes the place of badly signed of another size", bad, other_size, qv::Outcome::done, &other_size},
        {"unsigned of another size does not conflict with signed", other_size, unsigned_line, qv::Outcome::nothing_to_do, &other_size},
        {"badly signed of another size does not conflict with signed", other_size, bad, qv::Outcome::nothing_to_do, &other_size},
        {"two signed of other sizes conflict: the held one stays", good, other_size, qv::Outcome::refused, &good},
        {"two unsigned of other sizes conflict", unsigned_other_size, unsigned_line, qv::Outcome::refused, &unsigned_other_size},
    };
    for (const auto& c : cases) {
        hold(kHead + c.held.text());
        const std::string update = kHead + c.incoming.text();
        std::vector<char> buffer(update.begin(), update.end());
        buffer.push_back('\0');
        static qv::ModuleDatabase incoming;
        incoming = qv::ModuleDatabase{};
        ASSERT_EQ(qv::ReadModuleDatabase(buffer.data(), update.size() + 1, incoming), nullptr);
        EXPECT_EQ(qv::MergeMasterEntry(incoming.entries[0], qv::module_database_mut(), false), c.answer) << c.what;
        if (c.answer != qv::Outcome::refused) qv::MergeMasterEntry(incoming.entries[0], qv::module_database_mut(), true);
        ASSERT_EQ(aw().count, 1) << c.what;
        EXPECT_STREQ(aw().records[0].signature, c.kept->signature.c_str()) << c.what;
        EXPECT_STREQ(aw().records[0].strong, c.kept->signature.empty() ? "" : c.kept->strong.c_str()) << c.what;
    }
}

TEST_F(Signatures, SignedPacketReplacesTheUnsignedRecordInQvclDb) {
    connect_and_hold_unsigned();
    const Line good = signed_line();
    const std::string text = "<p> S 2 master.quorvane.net 1716 0\r\n" + good.text();
    const std::string key = qv::client_state().request_key;
    std::string packet = "QV_1";
    for (size_t i = 0; i < text.size(); ++i) packet += static_cast<char>(text[i] ^ key[i % key.size()]);
    ASSERT_EQ(call(QV_EVENT_PACKET, static_cast<int32_t>(packet.size()), packet.data(), 0), 0);
    for (int i = 0; i < 2 && qv::event_queue().count > 0; ++i) frame();
    const std::string file = read_file(client_dir / "qvcl.db");
    EXPECT_NE(file.find(good.text()), std::string::npos) << file;
    EXPECT_TRUE(check(module));
}

TEST_F(Signatures, WriterKeepsWellFormedPairsAndReadsThemBack) {
    const Line good = signed_line();
    Line half = signed_line(4);
    half.signature.pop_back();
    hold(kHead + good.text() + half.text());
    const fs::path path = client_dir / "signed.db";
    ASSERT_TRUE(qv::WriteModuleDatabase(path.string().c_str(), qv::module_database()));
    const std::string written = read_file(path);
    EXPECT_NE(written.find(good.text()), std::string::npos) << written;
    Line half_written = half;
    half_written.strong.clear();
    half_written.signature.clear();
    EXPECT_NE(written.find(half_written.text()), std::string::npos) << "the malformed pair is dropped:\n" << written;
    hold(written);
    ASSERT_EQ(aw().count, 2);
    EXPECT_TRUE(qv::record_signature_verifies('A', 'W', aw().records[0]));
}

// ---- the packaging tool and the built-in keys ------------------------------------------------

TEST(ReleaseKeys, BuiltInKeysAreTheConfiguredOnesAndVerifyTheToolsLines) {
    qv::release_keys_replace(nullptr, -1);
    const std::string configured = QV_TEST_RELEASE_KEYS;
    const int expected = configured.empty() ? 0 : (configured.find(',') == std::string::npos ? 1 : 2);
    EXPECT_EQ(qv::release_key_count(), expected);
    std::vector<qvpack::PublicKey> tool_keys = qvpack::built_in_public_keys();
    EXPECT_EQ(static_cast<int>(tool_keys.size()), expected);

    std::string key_file = read_file(QV_TEST_PRIVATE_KEY_FILE), why;
    qvpack::PrivateSeed seed{};
    ASSERT_TRUE(qvpack::parse_private_key(key_file, seed, &why)) << why;
    EXPECT_EQ(upper(qvpack::key_hex(qvpack::public_key_of(seed))), upper(QV_TEST_REFERENCE_KEY));

    const std::string module = module_bytes(3000, 2);
    qvpack::ModuleLine line = qvpack::describe_module('A', 'W', 2, module);
    qvpack::sign_module_line(line, seed);
    const std::string text = kHead + qvpack::format_module_line(line) + "\r\n";
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    static qv::ModuleDatabase db;
    db = qv::ModuleDatabase{};
    ASSERT_EQ(qv::ReadModuleDatabase(buffer.data(), text.size() + 1, db), nullptr);
    const qv::FileRecord& r = db.entries[0].lists[qv::list_index('A', 'W')].records[0];
    EXPECT_EQ(r.strong, line.strong);
    uint8_t reference[32];
    qvpack::PublicKey pk = qvpack::public_key_of(seed);
    std::memcpy(reference, pk.data(), 32);
    EXPECT_TRUE(qv::record_signature_valid('A', 'W', r, &reference, 1));
    const bool reference_built_in = upper(configured).find(upper(QV_TEST_REFERENCE_KEY)) != std::string::npos;
    EXPECT_EQ(qv::record_signature_verifies('A', 'W', r), reference_built_in);
}

TEST(SigningText, IsCanonicalAndRefusesDigestsOfTheWrongLength) {
    const std::string a(32, 'a'), b(32, 'B'), s(64, 'c');
    char text[qv::proto::kSigningTextSize];
    ASSERT_GT(qv::proto::module_signing_text(text, sizeof text, 'a', 'w', 1057, 0x61D8, a.c_str(), b.c_str(), s.c_str()), 0u);
    EXPECT_STREQ(text, ("QVMODSIG1 A W 1057 61D8 " + upper(a) + " " + b + " " + upper(s)).c_str());
    ASSERT_GT(qv::proto::module_signing_text(text, sizeof text, 'C', 'W', -2147483647 - 1, 0xFFFFFFFFu, a.c_str(), b.c_str(), s.c_str()), 0u);
    EXPECT_EQ(std::string(text).find("QVMODSIG1 C W -2147483648 FFFFFFFF "), 0u);
    EXPECT_LT(std::strlen(text), qv::proto::kSigningTextSize);
    EXPECT_EQ(qv::proto::module_signing_text(text, sizeof text, 'A', 'W', 1, 1, a.c_str(), b.c_str(), a.c_str()), 0u);
    EXPECT_EQ(qv::proto::module_signing_text(text, sizeof text, 'A', 'W', 1, 1, (a + "a").c_str(), b.c_str(), s.c_str()), 0u);
    EXPECT_EQ(qv::proto::module_signing_text(text, 20, 'A', 'W', 1, 1, a.c_str(), b.c_str(), s.c_str()), 0u);
}

}  // namespace
}  // namespace qvtest
