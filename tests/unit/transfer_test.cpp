// transfer_test.cpp -- file transfers from the server side as a host sees
// them: 'G'/'H' messages in 'P' packets with the replies the client sends,
// outer 'C' pieces completed by the install job in the periodic pass, the
// checker every received name passes (each rejected form in a table), and
// bad input of every kind refused without harm.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/client_state.h"
#include "base/platform/file.h"
#include "base/record_lists.h"
#include "base/settings.h"
#include "base/util/fault_injection.h"
#include "base/util/md5.h"
#include "base/util/memory.h"
#include "features/modules/module_db.h"
#include "features/modules/transfer.h"
#include "protocol/codec.h"
#include "release_keys.h"
#include "unit_client.h"
#include "transfer_pieces.h"

namespace qvtest {
namespace {

using namespace std::string_literals;

// Data that shows where each byte came from.
std::string pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7 + i / 1024) & 0xFF);
    return s;
}

std::string be16(uint32_t v) {
    uint8_t b[2];
    qv::proto::put_be16(b, v);
    return std::string(reinterpret_cast<const char*>(b), 2);
}
std::string block(const std::string& data, int b) {
    return data.substr(static_cast<size_t>(b) * 1024, 1024);
}

class TransferTest : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
        host.packets.clear();
    }
    void TearDown() override {
        qv::fault::disarm();
        UnitClient::TearDown();
    }

    std::vector<std::string> replies() {
        std::vector<std::string> r = sent_messages(host.packets);
        host.packets.clear();
        return r;
    }

    void announce(size_t size, const std::string& digest_hex, const std::string& name) {
        deliver("G" + std::to_string(size) + " " + digest_hex + " " + name);
    }
    void announce(const std::string& data, const std::string& name) { announce(data.size(), hex(md5_bytes(data)), name); }
    void send_block(const std::string& data, int b) { deliver("H" + be16(static_cast<uint32_t>(b)) + block(data, b)); }

    void connect() { host.server_address = "192.0.2.50:27960"; }

    // A registered-names file in a subdirectory, named with '/'.
    static void copy_cut_setting() {
        std::strcpy(qv::settings_mut().regname_file, "names/players.dat");
    }

    // A 'C' packet as the server side sends it: bytes 4 on scrambled with
    // the request key.
    void deliver_piece(std::string payload) {
        const std::string key = qv::client_state().request_key;
        for (size_t i = 4; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[(i + 8) % key.size()]);
        std::string packet = "QV_C" + payload;
        ASSERT_EQ(call(QV_EVENT_PACKET, static_cast<int32_t>(packet.size()), packet.data(), 0), 0);
        for (int i = 0; i < 2 && qv::event_queue().count > 0; ++i) frame();
        EXPECT_EQ(qv::event_queue().count, 0);
    }
    static std::string header(uint32_t id, uint32_t unpacked, uint32_t transferred, const std::string& digest,
                              const std::string& name) {
        return header_piece(id, unpacked, transferred, digest, name);
    }
    static std::string piece(uint32_t id, uint32_t b, const std::string& bytes) { return data_piece(id, b, bytes); }

    // A whole 'C' transfer of wire (the transferred bytes) that unpacks to
    // unpacked bytes, its pieces last-first so order does not matter.
    void transfer(uint32_t id, const std::string& wire, uint32_t unpacked, const std::string& name) {
        deliver_piece(header(id, unpacked, static_cast<uint32_t>(wire.size()), md5_bytes(wire), name));
        const int blocks = static_cast<int>((wire.size() + 1023) / 1024);
        for (int b = blocks - 1; b >= 0; --b) deliver_piece(piece(id, static_cast<uint32_t>(b), block(wire, b)));
    }
    void transfer(uint32_t id, const std::string& data, const std::string& name) {
        transfer(id, data, static_cast<uint32_t>(data.size()), name);
    }

    const qv::PacketTransfer* record(uint32_t id) {
        for (int32_t i = 0; i < qv::packet_transfer_count(); ++i)
            if (qv::packet_transfer_at(i)->id == id) return qv::packet_transfer_at(i);
        return nullptr;
    }

    // Files below the home directory other than those start-up wrote.
    std::vector<std::string> files_written() {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(home)) {
            if (!e.is_regular_file()) continue;
            const std::string rel = fs::relative(e.path(), home).generic_string();
            if (rel == "qv/qvclgame.cfg" || rel == "qv/qvcl.cfg" || rel == "qv/qvsys.cfg" || rel == "qv/qvcl.db" ||
                rel == "qv/qvsslog.htm")
                continue;
            out.push_back(rel);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string compressed(const std::string& data) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    std::string out(n, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size())),
              Z_OK);
    out.resize(n);
    return out;
}

// ---- the name checker ------------------------------------------------------------------

struct NameCase {
    const char* what;
    std::string name;
};

class ReceivedNames : public TransferTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ReceivedNames, AreRefused) {
    copy_cut_setting();
    const NameCase& c = GetParam();
    EXPECT_NE(qv::received_name_refusal(c.name.data(), c.name.size()), nullptr) << c.what << ": " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReceivedNames,
    ::testing::Values(
        NameCase{"empty", ""}, NameCase{"absolute", "\\x.htm"}, NameCase{"absolute, other slash", "/x.htm"},
        NameCase{"UNC", "\\\\server\\share\\x.htm"}, NameCase{"UNC, other slash", "//server/share/x.htm"},
        NameCase{"device path", "\\\\.\\PhysicalDrive0"}, NameCase{"drive-relative", "C:x.htm"},
        NameCase{"drive letter", "c:\\x.htm"}, NameCase{"stream", "x.htm:hidden"}, NameCase{"colon inside", "a:b"},
        NameCase{"dot dot first", "..\\x.htm"}, NameCase{"dot dot first, other slash", "../x.htm"},
        NameCase{"dot dot inside", "htm\\..\\..\\x.htm"}, NameCase{"dot dot inside, other slash", "htm/../x.htm"},
        NameCase{"dot dot mixed slashes", "htm\\a/..\\../x.htm"}, NameCase{"dot dot last", "htm\\.."},
        NameCase{"dot dot alone", ".."}, NameCase{"dot", "."}, NameCase{"dot component", "htm\\.\\x.htm"},
        NameCase{"three dots", "...\\x.htm"}, NameCase{"empty component", "htm\\\\x.htm"},
        NameCase{"trailing slash", "htm\\"}, NameCase{"trailing dot", "x.htm."}, NameCase{"trailing blank", "x.htm "},
        NameCase{"device", "CON"}, NameCase{"device with extension", "con.htm"},
        NameCase{"device in a subdirectory", "htm\\NUL.txt"}, NameCase{"device directory", "aux\\x.htm"},
        NameCase{"COM port", "COM1"}, NameCase{"LPT port with extension", "lpt9.htm"},
        NameCase{"COM0", "com0.txt"}, NameCase{"superscript port", "COM\xB9.htm"}, NameCase{"PRN", "Prn.x.y"},
        NameCase{"console input", "CONIN$"}, NameCase{"console output", "conout$.htm"}, NameCase{"clock", "CLOCK$"},
        NameCase{"device with blank before the extension", "nul .htm"}, NameCase{"short-name alias", "QVCLGA~1.CFG"},
        NameCase{"control character", "x\r.htm"}, NameCase{"tab", "x\t.htm"}, NameCase{"wildcard", "x*.htm"},
        NameCase{"question mark", "x?.htm"}, NameCase{"angle bracket", "x<y.htm"}, NameCase{"pipe", "x|y.htm"},
        NameCase{"quote", "x\"y.htm"}, NameCase{"zero byte inside", "x\0.htm"s},
        NameCase{"256 characters", std::string(252, 'a') + ".htm"},
        NameCase{"too long for the client directory", std::string(240, 'a') + ".htm"},
        NameCase{"library", "dll\\wa000002.dll"}, NameCase{"library, upper case", "X.DLL"},
        NameCase{"library, mixed case", "x.DlL"}, NameCase{"library behind a trailing dot", "x.dll."},
        NameCase{"client script", "qvcl.cfg"}, NameCase{"system script", "QVSYS.CFG"},
        NameCase{"log script", "qvcllog.cfg"}, NameCase{"switch table", "QvClGame.cfg"},
        NameCase{"module database", "qvcl.db"}, NameCase{"agent module", "qvag.dll"},
        NameCase{"staged client", "QVCLNEW.DLL"}, NameCase{"registered names in their subdirectory", "NAMES\\Players.dat"},
        NameCase{"registered names, other slash", "names/players.dat"}));

// The same checker lets ordinary names through.
TEST_F(TransferTest, OrdinaryNamesPassTheChecker) {
    copy_cut_setting();
    for (std::string name : {"htm\\wa000002.htm", "htm/wc001057.htm", "readme.txt", "a..b.txt", ".hidden", "con2.htm",
                             "console.txt", "comx.htm", "htm\\qvcl.cfg", "regname.dat.bak", "x.dll.txt", "a~b.txt"}) {
        EXPECT_EQ(qv::received_name_refusal(name.data(), name.size()), nullptr) << name;
    }
}

// ---- message transfers ('G' and 'H') -------------------------------------------------

TEST_F(TransferTest, MessageTransferWithAShortLastBlockWritesTheFile) {
    const std::string data = pattern(2500);  // blocks of 1024, 1024 and 452 bytes
    announce(data, "wa000002.htm");
    EXPECT_TRUE(qv::message_transfer_open());
    EXPECT_EQ(qv::message_transfer().kind, 'A');
    for (int b = 0; b < 3; ++b) send_block(data, b);
    EXPECT_FALSE(qv::message_transfer_open());
    EXPECT_STREQ(qv::message_transfer().name, "");
    EXPECT_EQ(read_file(client_dir / "htm" / "wa000002.htm"), data);
    EXPECT_FALSE(fs::exists(client_dir / "htm" / "wa000002.htm.tmp"));
    EXPECT_TRUE(replies().empty()) << "a finished transfer is not answered";
}

TEST_F(TransferTest, DigestMismatchIsWrittenToCrptfile) {
    const std::string data = pattern(700);
    announce(data.size(), hex(md5_bytes(data + "x")), "wa000003.htm");
    host.console.clear();
    send_block(data, 0);
    EXPECT_TRUE(console_has("Corrupted File Received: htm\\wa000003.htm"));
    EXPECT_EQ(read_file(client_dir / "crptfile.dat"), data);
    EXPECT_FALSE(fs::exists(client_dir / "htm" / "wa000003.htm"));
}

// Lower-case digest text is read as the same digest.
TEST_F(TransferTest, DigestTextInLowerCaseMatches) {
    const std::string data = pattern(10);
    std::string digest = hex(md5_bytes(data));
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    announce(data.size(), digest, "wc001057.htm");
    send_block(data, 0);
    EXPECT_EQ(read_file(client_dir / "htm" / "wc001057.htm"), data);
    EXPECT_EQ(qv::message_transfer().kind, 'C');
}

TEST_F(TransferTest, GapIsAskedForAtMostEvery3000ms) {
    const std::string data = pattern(4096);
    announce(data, "wa000004.htm");
    send_block(data, 0);
    send_block(data, 1);
    send_block(data, 3);  // block 2 is missing
    EXPECT_EQ(replies(), std::vector<std::string>{"OUPDA2"});
    EXPECT_EQ(qv::message_transfer().last_block, 1);
    send_block(data, 3);  // again within 3000 ms: dropped, not asked for
    EXPECT_TRUE(replies().empty());
    g_now += 3001;
    send_block(data, 3);
    EXPECT_EQ(replies(), std::vector<std::string>{"OUPDA2"});
    send_block(data, 2);
    send_block(data, 3);
    EXPECT_EQ(read_file(client_dir / "htm" / "wa000004.htm"), data);
    EXPECT_TRUE(replies().empty());
}

TEST_F(TransferTest, BlocksWithoutATransferAreRefused) {
    deliver("H" + be16(0) + "data");
    EXPECT_EQ(replies(), std::vector<std::string>{"OUPD"}) << "before any announcement the kind is a zero byte";
    qv::transfer_reset();
    // A name that does not end in htm opens nothing; its kind letter stays.
    announce(pattern(10), "wa000005.txt");
    EXPECT_FALSE(qv::message_transfer_open());
    deliver("H" + be16(0) + "data");
    EXPECT_EQ(replies(), std::vector<std::string>{"OUPDA-1"});
    // Without a name the refusal is not repeated.
    g_now += 3001;
    deliver("H" + be16(0) + "data");
    EXPECT_TRUE(replies().empty());
}

// An announced size the client cannot hold keeps the name: the blocks that
// follow are refused, once per 3000 ms.
TEST_F(TransferTest, SizeTheClientCannotHoldIsRefused) {
    for (bool planned_failure : {false, true}) {
        SCOPED_TRACE(planned_failure);
        qv::transfer_reset();
        std::string message = "G" + std::to_string(planned_failure ? 5000u : qv::kMaxTransferSize + 1) + " " +
                              hex(md5_bytes("x")) + " wa000006.htm";
        if (planned_failure) qv::mem_fail_after(1);
        qv::StartMessageTransfer(&host.ctx, static_cast<int32_t>(message.size() - 1), message.data() + 1);
        qv::mem_fail_after(0);
        EXPECT_FALSE(qv::message_transfer_open());
        EXPECT_STREQ(qv::message_transfer().name, "htm\\wa000006.htm");
        deliver("H" + be16(0) + "data");
        EXPECT_EQ(replies(), std::vector<std::string>{"OUPDA-1"});
        g_now += 1000;
        deliver("H" + be16(0) + "data");
        EXPECT_TRUE(replies().empty());
        g_now += 2001;
        deliver("H" + be16(0) + "data");
        EXPECT_EQ(replies(), std::vector<std::string>{"OUPDA-1"});
        g_now += 5000;
    }
}

// A block that starts past the end does not finish the transfer with the
// blocks before it incomplete.
TEST_F(TransferTest, BlockPastTheEndIsDropped) {
    const std::string data = pattern(100);
    announce(data, "wa000007.htm");
    deliver("H" + be16(0) + data.substr(0, 50));
    deliver("H" + be16(1) + "more");
    EXPECT_TRUE(qv::message_transfer_open());
    EXPECT_EQ(qv::message_transfer().last_block, 0);
    deliver("H" + be16(0) + data);
    EXPECT_EQ(read_file(client_dir / "htm" / "wa000007.htm"), data);
}

TEST_F(TransferTest, NewAnnouncementAbandonsTheOpenTransfer) {
    const std::string first = pattern(2000, 1), second = pattern(900, 2);
    announce(first, "wa000008.htm");
    send_block(first, 0);
    announce(second, "wa000009.htm");
    send_block(second, 0);
    send_block(first, 1);  // belongs to the abandoned transfer: refused
    EXPECT_EQ(read_file(client_dir / "htm" / "wa000009.htm"), second);
    EXPECT_FALSE(fs::exists(client_dir / "htm" / "wa000008.htm"));
}

// Names that would reach outside the client directory, or that cutting
// would change, open no transfer and write nothing anywhere.
TEST_F(TransferTest, AnnouncedNamesThatEscapeOrWouldBeCutOpenNothing) {
    const std::string data = pattern(10);
    const std::string names[] = {"..\\..\\escape.htm", "../escape.htm", "sub/../../escape.htm", "C:escape.htm",
                                 "\\escape.htm", "//host/share/escape.htm", "nul.htm", "x.htm:s.htm",
                                 std::string(252, 'a') + ".htm",
                                 // cut at 255 characters this would end in "htm"
                                 std::string(248, 'b') + ".htm.exe"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        announce(data, name);
        EXPECT_FALSE(qv::message_transfer_open());
        send_block(data, 0);
    }
    EXPECT_EQ(files_written(), std::vector<std::string>{});
}

// ---- 'C' transfers and the install job --------------------------------------------------

TEST_F(TransferTest, PieceTransferIsWrittenByTheInstallJob) {
    connect();
    const std::string data = pattern(2100, 3);
    transfer(7, data, "htm\\wa000010.htm");
    ASSERT_NE(record(7), nullptr);
    EXPECT_EQ(record(7)->complete, 1);
    EXPECT_EQ(record(7)->block_count, 3u);
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "htm" / "wa000010.htm"), data);
    EXPECT_EQ(record(7), nullptr) << "the record is released";
    EXPECT_EQ(qv::packet_transfer_count(), 1) << "and kept as a free record";
    // The free record takes the next transfer.
    transfer(8, pattern(5), "readme.txt");
    EXPECT_EQ(qv::packet_transfer_count(), 1);
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "readme.txt"), pattern(5));
}

TEST_F(TransferTest, CompressedTransferIsInflated) {
    connect();
    const std::string data = pattern(5000, 4) + std::string(3000, 'z');
    transfer(9, compressed(data), static_cast<uint32_t>(data.size()), "notes.txt");
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "notes.txt"), data);
}

// A signing client refuses only the conflicting record of a database
// transfer, with one line, and merges the rest.
TEST_F(TransferTest, DatabaseTransferConflictRefusesOnlyItsRecord) {
    use_keys({reference_keys().pk});
    connect();
    const std::string head = "<p> S 2 master.quorvane.net 1716 0\r\n";
    const std::string held = "<p> F A W 41 1F 0123456789ABCDEF0123456789ABCDEF FEDCBA9876543210FEDCBA9876543210\r\n";
    const std::string conflicting = "<p> F A W 41 1F FEDCBA9876543210FEDCBA9876543210 0123456789ABCDEF0123456789ABCDEF\r\n";
    const std::string fresh = "<p> F A W 42 2F 00112233445566778899AABBCCDDEEFF FFEEDDCCBBAA99887766554433221100\r\n";
    transfer(10, compressed(head + held), static_cast<uint32_t>((head + held).size()), "update*moduledb*");
    periodic_pass();
    host.console.clear();
    const std::string update = head + conflicting + fresh;
    transfer(11, compressed(update), static_cast<uint32_t>(update.size()), "update*moduledb*");
    periodic_pass();
    EXPECT_TRUE(console_has("Module database update: 1 of its records refused: they conflict with known module versions"));
    const std::string file = read_file(client_dir / "qvcl.db");
    EXPECT_NE(file.find(held), std::string::npos) << file;
    EXPECT_EQ(file.find(conflicting), std::string::npos) << file;
    EXPECT_NE(file.find(fresh), std::string::npos) << file;
    restore_built_in_keys();
}

TEST_F(TransferTest, DatabaseTransferIsMergedAndDiscardedTransferWritesNothing) {
    connect();
    const std::string db = signed_master_line(reference_keys().sk, 7, "127.0.0.1", 1716) +
                           "<p> F A W 2 1F 0123456789ABCDEF0123456789ABCDEF FEDCBA9876543210FEDCBA9876543210\r\n";
    transfer(10, compressed(db), static_cast<uint32_t>(db.size()), "update*moduledb*");
    transfer(11, pattern(300), "wa000002.dll*discard*");
    host.console.clear();
    periodic_pass();
    bool found = false;
    for (int i = 0; i < qv::module_database().count; ++i) found = found || qv::module_database().entries[i].id == 7;
    EXPECT_TRUE(found);
    EXPECT_NE(read_file(client_dir / "qvcl.db").find("<p> F A W 2 1F "), std::string::npos);
    EXPECT_EQ(files_written(), std::vector<std::string>{});
    for (const std::string& line : host.console) EXPECT_EQ(line.find("File Transfer Failed"), std::string::npos) << line;
}

struct InstallFailure {
    const char* what;
    std::string name;
    std::string error;
};

class InstallFailures : public TransferTest, public ::testing::WithParamInterface<InstallFailure> {};

// Each failure prints one line with its error and the name, and leaves no
// file anywhere (nor a temporary one).
TEST_P(InstallFailures, PrintTheErrorAndWriteNothing) {
    const InstallFailure& c = GetParam();
    connect();
    const std::string cfg_before = read_file(client_dir / "qvcl.cfg");
    const std::string data = pattern(1500, 5);
    const std::string what = c.what;
    if (what == "digest") {
        deliver_piece(header(1, 1500, 1500, md5_bytes(data + "x"), c.name));
        deliver_piece(piece(1, 0, block(data, 0)));
        deliver_piece(piece(1, 1, block(data, 1)));
    } else if (what == "not zlib") {
        transfer(1, data, 4000, c.name);
    } else if (what == "inflates longer") {
        transfer(1, compressed(data), 1499, c.name);
    } else if (what == "inflates shorter") {
        transfer(1, compressed(data), 1501, c.name);
    } else if (what == "database text with a zero byte") {
        transfer(1, "<p> S 7 x 1 0\0<p> S 8 y 1 0"s, c.name);
    } else if (what == "write fails") {
        transfer(1, data, c.name);
        qv::fault::Plan plan;
        plan.ops = qv::fault::bit(qv::fault::kWrite);
        plan.fail_at = 1;
        plan.persistent = true;
        qv::fault::arm(plan);
    } else if (what == "name cut") {
        transfer(1, data, c.name + std::string(300, 'x') + ".txt");
    } else {
        transfer(1, data, c.name);
    }
    host.console.clear();
    periodic_pass();
    qv::fault::disarm();
    const std::string shown = c.name.size() > 255 ? c.name.substr(0, 255) : c.name;
    std::string expected = "File Transfer Failed - " + c.error + ": " + shown;
    if (what == "name cut") expected = "File Transfer Failed - " + c.error + ": " + (c.name + std::string(300, 'x')).substr(0, 255);
    EXPECT_TRUE(console_has(expected)) << (host.console.empty() ? "" : host.console.back());
    EXPECT_EQ(files_written(), std::vector<std::string>{});
    EXPECT_EQ(read_file(client_dir / "qvcl.cfg"), cfg_before);
    EXPECT_EQ(qv::packet_transfer_count() > 0 ? qv::packet_transfer_at(0)->id : 0u, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailures,
    ::testing::Values(InstallFailure{"digest", "a.txt", "Transfer Digest Mismatch"},
                      InstallFailure{"not zlib", "a.txt", "Transfer Failed to Uncompress"},
                      InstallFailure{"inflates longer", "a.txt", "Transfer Failed to Uncompress"},
                      InstallFailure{"inflates shorter", "a.txt", "Transfer Failed to Uncompress"},
                      InstallFailure{"database text with a zero byte", "x*moduledb*", "Transfer Database Text Unreadable"},
                      InstallFailure{"library", "dll\\wa000002.dll", "Transfer Name Refused"},
                      InstallFailure{"library in upper case", "EVIL.DLL", "Transfer Name Refused"},
                      InstallFailure{"client script", "QVCL.CFG", "Transfer Name Refused"},
                      InstallFailure{"agent module", "qvag.dll", "Transfer Name Refused"},
                      InstallFailure{"outside", "..\\outside.txt", "Transfer Name Refused"},
                      InstallFailure{"outside, other slash", "htm/../../outside.txt", "Transfer Name Refused"},
                      InstallFailure{"absolute", "/tmp/outside.txt", "Transfer Name Refused"},
                      InstallFailure{"name cut", "a", "Transfer Name Refused"},
                      InstallFailure{"no such directory", "nodir\\a.txt", "Cannot Open Transfer Target"},
                      InstallFailure{"write fails", "a.txt", "Transfer Write Error"}));

// Pieces that do not fit the transfer they name change nothing and never
// reach outside its buffer.
TEST_F(TransferTest, BadPiecesAreIgnored) {
    connect();
    const std::string data = pattern(2048, 6);
    deliver_piece(header(5, 2048, 2048, md5_bytes(data), "kept.txt"));
    deliver_piece(header(5, 10, 10, md5_bytes("x"), "other.txt"));  // repeated header
    EXPECT_STREQ(record(5)->name, "kept.txt");
    EXPECT_EQ(record(5)->transferred_size, 2048u);
    deliver_piece(piece(5, 2, "past the end"));
    deliver_piece(piece(5, 0x40000000u, "offset that wraps 32 bits"));
    deliver_piece(piece(5, 0, std::string(1025, 'x')));  // more than a block
    deliver_piece(piece(5, 1, ""));
    deliver_piece(piece(6, 0, block(data, 0)));           // unknown identifier
    deliver_piece(be32(5) + "QVFD");                      // no block number
    deliver_piece(be32(5) + "QVXX" + be32(0) + "data");   // unknown tag
    EXPECT_EQ(record(5)->pieces_received, 0u);
    EXPECT_EQ(record(5)->buffer, nullptr);
    // Headers that open nothing: identifier 0, too short, sizes beyond what
    // the client holds (the last would overflow a size + 1 allocation).
    deliver_piece(header(0, 5, 5, md5_bytes("hello"), "zero.txt"));
    deliver_piece((be32(12) + "QVFH" + be32(5) + be32(5)));
    deliver_piece(header(13, qv::kMaxTransferSize + 1, 5, md5_bytes("hello"), "big.txt"));
    deliver_piece(header(14, 5, 0xFFFFFFFFu, md5_bytes("hello"), "huge.txt"));
    EXPECT_EQ(qv::packet_transfer_count(), 1);
    deliver_piece(piece(14, 0, "hello"));
    // The good pieces still complete the transfer.
    deliver_piece(piece(5, 1, block(data, 1)));
    deliver_piece(piece(5, 0, block(data, 0)));
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "kept.txt"), data);
    EXPECT_EQ(files_written(), std::vector<std::string>{"qv/kept.txt"});
}

// A buffer that cannot be allocated loses the piece; the next piece tries
// again.
TEST_F(TransferTest, PieceWhoseBufferCannotBeAllocatedIsLost) {
    connect();
    const std::string data = pattern(1500, 7);
    deliver_piece(header(3, 1500, 1500, md5_bytes(data), "alloc.txt"));
    std::string p = piece(3, 1, block(data, 1));
    const std::string key = qv::client_state().request_key;
    for (size_t i = 4; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[(i + 8) % key.size()]);
    qv::mem_fail_after(1);
    EXPECT_EQ(qv::ReceiveTransferPiece(&host.ctx, static_cast<int32_t>(p.size()), reinterpret_cast<uint8_t*>(p.data())), 1);
    qv::mem_fail_after(0);
    EXPECT_EQ(record(3)->buffer, nullptr);
    EXPECT_EQ(record(3)->complete, -1);
    deliver_piece(piece(3, 0, block(data, 0)));
    deliver_piece(piece(3, 1, block(data, 1)));
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "alloc.txt"), data);
}

// The last piece came but one before it did not: the record waits 120000 ms
// after its header for it, then goes without writing anything.
TEST_F(TransferTest, IncompleteTransferIsReleasedAfter120s) {
    connect();
    const std::string data = pattern(3000, 8);
    deliver_piece(header(4, 3000, 3000, md5_bytes(data), "late.txt"));
    deliver_piece(piece(4, 2, block(data, 2)));
    deliver_piece(piece(4, 0, block(data, 0)));
    const uint32_t started = record(4)->start_time;
    periodic_pass();
    ASSERT_NE(record(4), nullptr);
    // Each frame moves the clock on by 100 ms; the periodic pass is the
    // first or the second of them.
    g_now = started + 119800;
    periodic_pass();
    ASSERT_NE(record(4), nullptr) << "not more than 120000 ms yet";
    g_now = started + 120000;
    periodic_pass();
    EXPECT_EQ(record(4), nullptr);
    EXPECT_EQ(files_written(), std::vector<std::string>{});
}

// ---- the periodic pass ---------------------------------------------------------------------

uint32_t* g_clock_jump = nullptr;
int32_t QV_CDECL slow_query(int32_t code, char* buffer) {
    if (g_clock_jump) g_now += *g_clock_jump;  // the host takes its time answering
    return qvhost::qvhost_query(code, buffer);
}

// A pass whose cvar step took 40 ms runs no install job; the next pass with
// time left does.
TEST_F(TransferTest, InstallJobWaitsWhenThePassHasUsedItsBudget) {
    connect();
    deliver("K0 rate in 1000 30000\n");
    transfer(2, pattern(100), "budget.txt");
    uint32_t jump = 40;
    g_clock_jump = &jump;
    host.ctx.query = slow_query;
    periodic_pass();
    periodic_pass();
    EXPECT_FALSE(fs::exists(client_dir / "budget.txt"));
    ASSERT_NE(record(2), nullptr);
    jump = 0;
    periodic_pass();
    g_clock_jump = nullptr;
    EXPECT_EQ(read_file(client_dir / "budget.txt"), pattern(100));
}

// While not connected no install job runs; unloading frees every buffer and
// leaves the FLFC list empty.
TEST_F(TransferTest, NotConnectedWaitsAndUnloadReleasesTheTransfers) {
    transfer(2, pattern(100), "wait.txt");
    periodic_pass();
    periodic_pass();
    EXPECT_FALSE(fs::exists(client_dir / "wait.txt"));
    ASSERT_NE(record(2), nullptr);
    EXPECT_NE(record(2)->buffer, nullptr);
    const qv::RecordList& list = qv::record_lists().transfers;
    EXPECT_STREQ(list.tag, "FLFC");
    EXPECT_EQ(list.record_size, qv::kPacketTransferRecordSize);
    EXPECT_EQ(list.record_size, 348);
    qv::unload_client();
    EXPECT_EQ(qv::record_lists().transfers.count, 0);
    EXPECT_EQ(qv::record_lists().transfers.data, nullptr);
}

}  // namespace
}  // namespace qvtest
