// transfer_test.cpp -- file transfers from the server side as a host sees
// them: 'G'/'H' messages in 'P' packets with the replies the client sends,
// outer 'C' pieces completed by the install job in the periodic pass, the
// checker every received name passes (each rejected form in a table), and
// bad input of every kind refused without harm.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>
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

    // Files below the home directory other than those start-up wrote (and
    // the database's temporary file, which a write of the database on a
    // worker may hold for a moment: the master query writes it).
    std::vector<std::string> files_written() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(home)) {
            if (!e.is_regular_file(ec)) continue;  // a temporary file may be gone again
            // ... also between the listing and this look at it: a file that
            // is no longer there was a temporary one, not a file written.
            const std::string rel = fs::relative(e.path(), home, ec).generic_string();
            if (ec || rel.empty() || !fs::exists(e.path(), ec)) continue;
            if (rel == "qv/qvclgame.cfg" || rel == "qv/qvcl.cfg" || rel == "qv/qvsys.cfg" || rel == "qv/qvcl.db" ||
                rel == "qv/qvcl.db.tmp" || rel == "qv/qvsslog.htm")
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

// A 'C' transfer replaces no file that the client reads, runs or imports,
// nor any in the client's own subdirectories: a planted registered-names
// import would be sent to the server as the player's names at the next
// server change, a planted update file merged, a planted script run.  Each
// name in any letter case and under the aliases the checker knows; the
// transfer is refused with its line and no file anywhere changes.
struct ClientFile {
    const char* what;
    std::string name;
};

void PrintTo(const ClientFile& c, std::ostream* os) { *os << c.name; }

class ClientFileTransfers : public TransferTest, public ::testing::WithParamInterface<ClientFile> {
  protected:
    // Every file below the home directory with its content.
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(home))
            if (e.is_regular_file()) files[fs::relative(e.path(), home).generic_string()] = read_file(e.path());
        return files;
    }
};

TEST_P(ClientFileTransfers, AreRefusedAndWriteNothing) {
    const ClientFile& c = GetParam();
    connect();
    write_file(client_dir / "qvsslog.htm", "<p> the player's own record\r\n");
    write_file(client_dir / "regname.dat", "");
    const auto before = snapshot();
    transfer(21, "Admin\r\n[CLAN]\r\n<p> planted\r\n", c.name);
    host.console.clear();
    periodic_pass();
    EXPECT_TRUE(console_has("File Transfer Failed - Transfer Name Refused: " + c.name))
        << (host.console.empty() ? "nothing printed" : host.console.back());
    EXPECT_TRUE(snapshot() == before);
    EXPECT_NE(qv::received_name_refusal(c.name.data(), c.name.size()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ClientFileTransfers,
    ::testing::Values(
        ClientFile{"registered-names import", "regname1.dat"}, ClientFile{"import, upper case", "REGNAME1.DAT"},
        ClientFile{"import, short-name alias", "REGNAM~1.DAT"}, ClientFile{"import, trailing dot", "regname1.dat."},
        ClientFile{"import, stream", "regname1.dat::$DATA"},
        ClientFile{"registered-names file", "regname.dat"}, ClientFile{"names file, mixed case", "RegName.Dat"},
        ClientFile{"update file", "qvupdate.db"}, ClientFile{"update file, upper case", "QVUPDATE.DB"},
        ClientFile{"update file under htm", "htm\\qvupdate.db"},
        ClientFile{"update file under htm, other slash", "htm/QvUpdate.db"},
        ClientFile{"another database file", "backup.db"}, ClientFile{"log", "qvcl.log"},
        ClientFile{"log, upper case", "QVCL.LOG"}, ClientFile{"screenshot log", "qvsslog.htm"},
        ClientFile{"screenshot log, mixed case", "QvSsLog.HTM"}, ClientFile{"corrupted transfer", "crptfile.dat"},
        ClientFile{"database temporary", "qvcl.db.tmp"}, ClientFile{"script temporary", "QVCL.CFG.TMP"},
        ClientFile{"names temporary", "regname.dat.tmp"}, ClientFile{"leftover", "qvcl.tmp"},
        ClientFile{"agent leftover", "QVAG.TMP"}, ClientFile{"update leftover", "qvupdate.tmp"},
        ClientFile{"client script", "qvcl.cfg"}, ClientFile{"game settings", "QVCLGAME.CFG"},
        ClientFile{"a script qv_Load may run", "mybinds.cfg"}, ClientFile{"a script under htm", "htm\\qvcl.cfg"},
        ClientFile{"screenshot page", "scrnshot\\0101_001.htm"}, ClientFile{"screenshot", "scrnshot/qv000001.png"},
        ClientFile{"screenshot directory, upper case", "SCRNSHOT\\notes.txt"},
        ClientFile{"screenshot directory itself", "scrnshot"}, ClientFile{"library directory", "dll\\readme.txt"},
        ClientFile{"library directory itself", "DLL"}, ClientFile{"htm, not a package", "htm\\notes.txt"},
        ClientFile{"htm directory itself", "htm"}, ClientFile{"staged client", "qvclnew.dll"}),
    [](const ::testing::TestParamInfo<ClientFile>& info) {
        std::string n;
        for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

// The same checker lets ordinary names through.
TEST_F(TransferTest, OrdinaryNamesPassTheChecker) {
    copy_cut_setting();
    for (std::string name : {"htm\\wa000002.htm", "htm/wc001057.htm", "HTM\\page.HTM", "readme.txt", "a..b.txt", ".hidden",
                             "con2.htm", "console.txt", "comx.htm", "regname.dat.bak", "x.dll.txt", "a~b.txt",
                             "scrnshots\\x.txt", "dllx.txt", "htmx.txt", "notes.dat", "x.cfg.txt", "x.db.txt"}) {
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

// ---- bounds ------------------------------------------------------------------------------

// Data of runs of 48 equal bytes: zlib packs it about 20 to 1, within the
// inflation bound.
std::string runs_of_48(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i += 48) {
        x = x * 1103515245u + 12345u;
        std::fill(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(std::min(n, i + 48)),
                  static_cast<char>(x >> 16));
    }
    return s;
}

class TransferBounds : public TransferTest {
  protected:
    // A piece handed straight to the client, without the frames that move
    // the clock: floods arrive within one moment.
    void piece_now(std::string payload) {
        const std::string key = qv::client_state().request_key;
        for (size_t i = 4; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[(i + 8) % key.size()]);
        EXPECT_EQ(qv::ReceiveTransferPiece(&host.ctx, static_cast<int32_t>(payload.size()),
                                           reinterpret_cast<uint8_t*>(payload.data())),
                  1);
    }
    // A whole 'C' transfer in order, within one moment.
    void transfer_now(uint32_t id, const std::string& wire, uint32_t unpacked, const std::string& name) {
        piece_now(header(id, unpacked, static_cast<uint32_t>(wire.size()), md5_bytes(wire), name));
        for (size_t b = 0; b * 1024 < wire.size(); ++b) piece_now(piece(id, static_cast<uint32_t>(b), block(wire, static_cast<int>(b))));
    }
    // An 'H' block handed straight to the client.
    void block_now(const std::string& data, int b) {
        std::string rest = be16(static_cast<uint32_t>(b)) + block(data, b);
        qv::ReceiveTransferBlock(&host.ctx, static_cast<int32_t>(rest.size()), rest.data());
    }

    int open_transfers() {
        int open = 0;
        for (int32_t i = 0; i < qv::packet_transfer_count(); ++i) open += qv::packet_transfer_at(i)->id != 0;
        return open;
    }
    // Console lines that say a bound refused something for this reason.
    int refusals(const std::string& why) {
        const std::string start = "File Transfer Refused - " + why + ": ";
        int n = 0;
        for (const std::string& line : host.console) n += line.compare(0, start.size(), start) == 0;
        return n;
    }
    uint64_t bytes_on_disk() {
        uint64_t n = 0;
        for (const std::string& f : files_written()) n += fs::file_size(home / f);
        return n;
    }
};

// 88 transfers whose last piece comes and no other: each would have its
// whole buffer.  The client holds one full buffer at most within the total,
// keeps at most the open-transfer bound of records, says each refusal once,
// and lets all of it go 120000 ms after the headers.
TEST_F(TransferBounds, NeverFinishedTransfersStayWithinTheBounds) {
    const struct {
        const char* what;
        uint32_t size;
    } cases[] = {{"48 MiB each: the held total refuses", qv::kMaxTransferSize},
                 {"1 MiB each: the open-transfer bound refuses", 1u << 20}};
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.console.clear();
        for (uint32_t id = 1; id <= 88; ++id) {
            const uint32_t last = (c.size - 1) / 1024;
            piece_now(header(id, c.size, c.size, md5_bytes("x"), "big" + std::to_string(id) + ".bin"));
            piece_now(piece(id, last, std::string(c.size - last * 1024, 'z')));
            ASSERT_LE(qv::transfer_bytes_held(), qv::kMaxTransferBytesHeld);
        }
        EXPECT_LE(qv::packet_transfer_count(), qv::kMaxOpenTransfers);
        EXPECT_EQ(open_transfers(), qv::kMaxOpenTransfers);
        const uint64_t full = c.size + 1ull;
        EXPECT_EQ(qv::transfer_bytes_held(), std::min<uint64_t>(qv::kMaxTransferBytesHeld / full, qv::kMaxOpenTransfers) * full);
        EXPECT_EQ(refusals("Too Many Open Transfers"), 1);
        EXPECT_EQ(refusals("Transfer Memory Limit Reached"), c.size == qv::kMaxTransferSize ? 1 : 0);
        EXPECT_EQ(host.console.size(), c.size == qv::kMaxTransferSize ? 2u : 1u);
        periodic_pass();
        EXPECT_EQ(open_transfers(), qv::kMaxOpenTransfers) << "not 120000 ms yet";
        g_now += 120001;
        periodic_pass();
        EXPECT_EQ(open_transfers(), 0);
        EXPECT_EQ(qv::transfer_bytes_held(), 0u);
        EXPECT_EQ(files_written(), std::vector<std::string>{});
        g_now += 10000;  // the next case's refusals are said again
    }
    // A transfer that fits goes through afterwards.
    transfer(200, pattern(3000), "after.txt");
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "after.txt"), pattern(3000));
}

// 100,000 headers and nothing else: the list never grows past the bound, so
// no later piece walks more than that many records, and one line says so.
TEST_F(TransferBounds, HeaderOnlyFloodKeepsTheListShort) {
    for (uint32_t id = 1; id <= 100000; ++id) piece_now(header(id, 500, 500, md5_bytes("x"), "flood.txt"));
    EXPECT_EQ(qv::packet_transfer_count(), qv::kMaxOpenTransfers);
    EXPECT_EQ(refusals("Too Many Open Transfers"), 1);
    EXPECT_EQ(host.console.size(), 1u);
    EXPECT_EQ(qv::transfer_bytes_held(), 0u) << "a header holds no buffer";
    // Not connected: no install job runs.  120000 ms on, the next header
    // finds the stale ones and takes a record of theirs.
    g_now += 120001;
    const std::string data = pattern(700, 9);
    piece_now(header(100001, 700, 700, md5_bytes(data), "late.txt"));
    EXPECT_EQ(qv::packet_transfer_count(), qv::kMaxOpenTransfers);
    EXPECT_EQ(open_transfers(), 1);
    piece_now(piece(100001, 0, data));
    connect();
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "late.txt"), data);
    EXPECT_EQ(open_transfers(), 0);
}

// A transfer whose data does not all come goes 120000 ms after its header
// whatever it received: nothing, the first pieces, or all but one.
TEST_F(TransferBounds, IncompleteTransfersOfEveryShapeGoAfter120s) {
    const struct {
        const char* what;
        std::vector<int> blocks;
    } cases[] = {{"header only", {}}, {"the first pieces", {0, 1}}, {"all but the last", {0, 1, 2}},
                 {"the last twice, the others missing", {3, 3, 0}}};
    connect();
    const std::string data = pattern(4000, 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        piece_now(header(21, 4000, 4000, md5_bytes(data), "part.txt"));
        const uint32_t started = record(21)->start_time;
        for (int b : c.blocks) piece_now(piece(21, static_cast<uint32_t>(b), block(data, b)));
        g_now = started + 119800;
        periodic_pass();
        ASSERT_NE(record(21), nullptr) << "not more than 120000 ms yet";
        g_now = started + 120000;
        periodic_pass();
        EXPECT_EQ(record(21), nullptr);
        EXPECT_EQ(qv::transfer_bytes_held(), 0u);
    }
    EXPECT_EQ(files_written(), std::vector<std::string>{});
}

// A buffer grows to the highest byte received, whatever the order, not to
// the announced size; the bytes no piece filled read as zero.
TEST_F(TransferBounds, BuffersGrowWithTheDataReceived) {
    connect();
    piece_now(header(31, qv::kMaxTransferSize, qv::kMaxTransferSize, md5_bytes("x"), "large.bin"));
    for (int b = 0; b < 16; ++b) piece_now(piece(31, static_cast<uint32_t>(b), pattern(1024, b)));
    EXPECT_LE(qv::transfer_bytes_held(), 64u << 10) << "16 KiB received";
    EXPECT_EQ(std::memcmp(record(31)->buffer + 5 * 1024, pattern(1024, 5).data(), 1024), 0);

    // Pieces out of order and repeated, one never sent: the digest is that
    // of the data with zeros where the missing piece belongs.
    std::string data = pattern(60 * 1024 + 100, 11);
    std::string with_gap = data;
    std::fill(with_gap.begin() + 30 * 1024, with_gap.begin() + 31 * 1024, '\0');
    piece_now(header(32, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), md5_bytes(with_gap), "gap.bin"));
    for (int b : {7, 2, 7, 60, 0, 45, 45})
        piece_now(piece(32, static_cast<uint32_t>(b), block(data, b)));
    EXPECT_GE(record(32)->capacity, data.size() + 1);
    for (int b = 0; b <= 60; ++b)
        if (b != 30 && b != 7 && b != 2 && b != 0 && b != 45 && b != 60) piece_now(piece(32, static_cast<uint32_t>(b), block(data, b)));
    EXPECT_EQ(record(32)->complete, 1);
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "gap.bin"), with_gap);

    // A message transfer of 48 MiB holds its first buffer, not 48 MiB.
    qv::transfer_reset();
    const std::string hex_digest = hex(md5_bytes("x"));
    announce(qv::kMaxTransferSize, hex_digest, "wa000012.htm");
    ASSERT_TRUE(qv::message_transfer_open());
    const uint32_t first = qv::transfer_bytes_held() - record(31)->capacity;
    EXPECT_LE(first, 64u << 10);
    const std::string blocks = pattern(100 * 1024, 12);
    for (int b = 0; b < 100; ++b) block_now(blocks, b);
    EXPECT_EQ(qv::message_transfer().last_block, 99);
    EXPECT_LE(qv::transfer_bytes_held() - record(31)->capacity, 256u << 10) << "100 KiB received";
    EXPECT_EQ(std::memcmp(qv::message_transfer().buffer, blocks.data(), blocks.size()), 0);
}

// A message transfer larger than its first buffer arrives whole.
TEST_F(TransferBounds, MessageTransferLargerThanItsFirstBufferIsWritten) {
    const std::string data = pattern(300 * 1024 + 17, 13);
    announce(data, "wc001058.htm");
    for (int b = 0; b * 1024 < static_cast<int>(data.size()); ++b) block_now(data, b);
    EXPECT_FALSE(qv::message_transfer_open());
    EXPECT_EQ(read_file(client_dir / "htm" / "wc001058.htm"), data);
    EXPECT_EQ(qv::transfer_disk_used(), data.size());
}

// The message transfer shares the held total: a block that does not fit is
// not taken and is asked for again; once the 'C' transfers holding the
// total are released the rest arrives.
TEST_F(TransferBounds, MessageTransferBlocksBeyondTheTotalAreAskedForAgain) {
    connect();
    const uint32_t big = qv::kMaxTransferSize, second = qv::kMaxTransferBytesHeld - big - (1u << 20);
    for (const auto& [id, size] : {std::pair{41u, big}, std::pair{42u, second}}) {
        const uint32_t last = (size - 1) / 1024;
        piece_now(header(id, size, size, md5_bytes("x"), "hold.bin"));
        piece_now(piece(id, last, std::string(size - last * 1024, 'h')));
    }
    const uint32_t held = qv::transfer_bytes_held();
    ASSERT_EQ(held, big + second + 2u);
    host.console.clear();
    const std::string data = pattern(2u << 20, 14);  // 2 MiB; about 1 MiB fits
    announce(data, "wc001059.htm");
    ASSERT_TRUE(qv::message_transfer_open());
    replies();
    int b = 0;
    while (b < 2048 && qv::message_transfer().last_block == b - 1) block_now(data, b++);
    const int refused = b - 1;
    EXPECT_GT(refused, 900);
    EXPECT_LT(refused, 1024);
    EXPECT_LE(qv::transfer_bytes_held(), qv::kMaxTransferBytesHeld);
    EXPECT_EQ(refusals("Transfer Memory Limit Reached"), 1);
    block_now(data, b);
    EXPECT_EQ(replies(), std::vector<std::string>{"OUPDC" + std::to_string(refused)});
    // The holders go 120000 ms after their headers; the server sends again
    // from the block asked for.
    g_now += 120001;
    periodic_pass();
    EXPECT_EQ(qv::transfer_bytes_held(), qv::message_transfer().capacity);
    for (int r = refused; r < 2048; ++r) block_now(data, r);
    EXPECT_EQ(read_file(client_dir / "htm" / "wc001059.htm"), data);
    EXPECT_EQ(qv::transfer_bytes_held(), 0u);
}

// Compression bombs: an honest announcement beyond the ratio opens nothing;
// a stream that inflates beyond what it announced fails to uncompress and
// allocates no more than it announced.
TEST_F(TransferBounds, CompressionBombsAreRefused) {
    connect();
    const std::string bomb = compressed(std::string(qv::kMaxTransferSize, '\0'));
    ASSERT_LT(bomb.size(), 60u << 10);
    const uint32_t wire = static_cast<uint32_t>(bomb.size());
    const struct {
        const char* what;
        uint32_t unpacked;
        bool opens;
    } cases[] = {{"48 MiB from 48.9 KB", qv::kMaxTransferSize, false},
                 {"one byte over the ratio", wire * qv::kMaxInflationRatio + 1, false},
                 {"at the ratio, inflates further", wire * qv::kMaxInflationRatio, true},
                 {"within the ratio, inflates further", wire * 4, true}};
    uint32_t id = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.console.clear();
        g_now += 10000;
        transfer_now(++id, bomb, c.unpacked, "bomb.txt");
        EXPECT_EQ(record(id) != nullptr, c.opens);
        EXPECT_EQ(refusals("Transfer Inflates Too Far"), c.opens ? 0 : 1);
        periodic_pass();
        EXPECT_EQ(record(id), nullptr);
        EXPECT_EQ(console_has("File Transfer Failed - Transfer Failed to Uncompress: bomb.txt"), c.opens);
    }
    EXPECT_EQ(files_written(), std::vector<std::string>{});
    EXPECT_EQ(qv::transfer_disk_used(), 0u);
}

// Compressed transfers of 16 MiB each to ever new names: the files written
// stop at the budget of one load, whether the header already finds it used
// or it is used while the transfer arrives; a message transfer then is
// refused too.  Reloading the client starts a new budget.
TEST_F(TransferBounds, CompressedTransfersToManyNamesStopAtTheDiskBudget) {
    connect();
    const std::string data = runs_of_48(16u << 20);
    const std::string wire = compressed(data);
    ASSERT_LE(data.size(), wire.size() * qv::kMaxInflationRatio);
    const uint32_t unpacked = static_cast<uint32_t>(data.size());
    const int fit = static_cast<int>(qv::kMaxTransferDiskPerLoad / unpacked);
    ASSERT_EQ(fit, 6);
    // Five installed one by one; then two arrive before either is installed.
    for (int i = 0; i < fit - 1; ++i) {
        transfer_now(60 + static_cast<uint32_t>(i), wire, unpacked, "many" + std::to_string(i) + ".txt");
        periodic_pass();
    }
    transfer_now(70, wire, unpacked, "many5.txt");
    transfer_now(71, wire, unpacked, "many6.txt");
    EXPECT_EQ(refusals("Transfer Disk Budget Used Up"), 0);
    periodic_pass();
    periodic_pass();
    EXPECT_EQ(refusals("Transfer Disk Budget Used Up"), 1) << "refused when it is written";
    EXPECT_EQ(record(71), nullptr);
    g_now += 10000;
    transfer_now(72, wire, unpacked, "many7.txt");
    EXPECT_EQ(record(72), nullptr) << "refused at its header";
    EXPECT_EQ(refusals("Transfer Disk Budget Used Up"), 2);
    EXPECT_EQ(files_written().size(), static_cast<size_t>(fit));
    EXPECT_EQ(read_file(client_dir / "many5.txt"), data);
    EXPECT_FALSE(fs::exists(client_dir / "many6.txt"));
    EXPECT_EQ(bytes_on_disk(), qv::kMaxTransferDiskPerLoad);
    EXPECT_EQ(qv::transfer_disk_used(), qv::kMaxTransferDiskPerLoad);
    // Database updates and discarded transfers write no file of theirs.
    const std::string db = "<p> S 2 master.quorvane.net 1716 0\r\n<p> F A W 2 1F 0123456789ABCDEF0123456789ABCDEF "
                           "FEDCBA9876543210FEDCBA9876543210\r\n";
    transfer_now(73, db, static_cast<uint32_t>(db.size()), "more*moduledb*");
    periodic_pass();
    EXPECT_NE(read_file(client_dir / "qvcl.db").find("<p> F A W 2 1F "), std::string::npos);
    // A message transfer finds the budget used.
    g_now += 10000;
    host.console.clear();
    announce(pattern(10), "wa000013.htm");
    EXPECT_FALSE(qv::message_transfer_open());
    EXPECT_EQ(refusals("Transfer Disk Budget Used Up"), 1);
    replies();
    send_block(pattern(10), 0);
    EXPECT_EQ(replies(), std::vector<std::string>{"OUPDA-1"});
    // A new load has a budget of its own.
    qv::unload_client();
    start();
    connect();
    EXPECT_EQ(qv::transfer_disk_used(), 0u);
    transfer(74, pattern(100), "new-load.txt");
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "new-load.txt"), pattern(100));
}

// Sizes over the largest transfer are refused with a line, 'C' and 'G'.
TEST_F(TransferBounds, SizesOverTheLargestTransferAreSaid) {
    piece_now(header(80, qv::kMaxTransferSize + 1, 100, md5_bytes("x"), "big-unpacked.txt"));
    EXPECT_EQ(refusals("Transfer Too Large"), 1);
    g_now += 10000;
    announce(qv::kMaxTransferSize + 1u, hex(md5_bytes("x")), "wa000014.htm");
    EXPECT_TRUE(console_has("File Transfer Refused - Transfer Too Large: htm\\wa000014.htm"));
    EXPECT_EQ(record(80), nullptr);
    EXPECT_FALSE(qv::message_transfer_open());
}

// A flood of refusals prints one line per kind per 10000 ms.
TEST_F(TransferBounds, RefusalLinesAreRateLimitedPerKind) {
    const struct {
        uint32_t at;  // ms after the first flood
        int too_large, ratio;
    } steps[] = {{0, 1, 1}, {5000, 1, 1}, {9999, 1, 1}, {10000, 2, 2}, {15000, 2, 2}, {30000, 3, 3}};
    const uint32_t start = g_now;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        g_now = start + s.at;
        for (uint32_t id = 1; id <= 1000; ++id) {
            piece_now(header(id, 5, qv::kMaxTransferSize + 1, md5_bytes("x"), "too-large.txt"));
            piece_now(header(id, 5000, 10, md5_bytes("x"), "ratio.txt"));
        }
        EXPECT_EQ(refusals("Transfer Too Large"), s.too_large);
        EXPECT_EQ(refusals("Transfer Inflates Too Far"), s.ratio);
    }
    EXPECT_EQ(qv::packet_transfer_count(), 0);
}

// The install job completes one transfer per pass, in order.
TEST_F(TransferBounds, OneInstallPerPass) {
    connect();
    for (uint32_t id = 1; id <= 4; ++id) transfer_now(id, pattern(2000, static_cast<int>(id)), 2000, "one" + std::to_string(id) + ".txt");
    for (size_t done = 1; done <= 4; ++done) {
        periodic_pass();
        const std::vector<std::string> files = files_written();
        ASSERT_EQ(files.size(), done);
        EXPECT_EQ(files.back(), "qv/one" + std::to_string(done) + ".txt");
        EXPECT_EQ(open_transfers(), static_cast<int>(4 - done));
    }
}

// ---- completion on a worker ---------------------------------------------------------------

// Jobs run on a worker of their own and are held before their work: the
// test sees what the host's thread sees while the digest and the write are
// still to come, then lets them run.
class TransferJobs : public TransferBounds {
  protected:
    void SetUp() override {
        TransferBounds::SetUp();
        qv::set_jobs_inline(false);
        qv::transfer_jobs_hold(true);
    }
    void TearDown() override {
        release();
        TransferBounds::TearDown();
    }
    // Lets the held jobs run and waits until they are done.
    void release() {
        qv::transfer_jobs_hold(false);
        ASSERT_TRUE(qv::transfer_jobs_wait(60000));
    }
    void message_transfer_now(const std::string& data, const std::string& digest, const std::string& name) {
        std::string g = std::to_string(data.size()) + " " + digest + " " + name;
        qv::StartMessageTransfer(&host.ctx, static_cast<int32_t>(g.size()), g.data());
        for (size_t b = 0; b * 1024 < data.size(); ++b) block_now(data, static_cast<int>(b));
    }
};

// A finished message transfer is open until its file is on the disk and
// its outcome applied: the console line of a digest that differs comes
// then, and the disk budget counts the file.
TEST_F(TransferJobs, MessageTransferStaysOpenUntilItsFileIsWritten) {
    const struct {
        const char* what;
        bool corrupt;
        const char* file;
    } cases[] = {{"digest matches", false, "htm/wa000020.htm"}, {"digest differs", true, "crptfile.dat"}};
    const std::string data = pattern(3000, 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::transfer_reset();
        qv::transfer_jobs_hold(true);
        host.console.clear();
        message_transfer_now(data, hex(md5_bytes(c.corrupt ? data + "x" : data)), "wa000020.htm");
        EXPECT_TRUE(qv::message_transfer_open());
        EXPECT_TRUE(qv::message_transfer_writing());
        EXPECT_STREQ(qv::message_transfer().name, "") << "closed as a finished transfer is";
        EXPECT_EQ(qv::message_transfer().buffer, nullptr) << "the job holds the data";
        EXPECT_GE(qv::transfer_bytes_held(), data.size()) << "and it still counts";
        EXPECT_FALSE(fs::exists(client_dir / c.file));
        qv::PollMessageTransferWrite(&host.ctx);
        EXPECT_TRUE(qv::message_transfer_open()) << "a poll while the job runs changes nothing";
        release();
        EXPECT_EQ(read_file(client_dir / c.file), data);
        EXPECT_TRUE(qv::message_transfer_open()) << "until the outcome is applied";
        EXPECT_TRUE(host.console.empty());
        qv::PollMessageTransferWrite(&host.ctx);
        EXPECT_FALSE(qv::message_transfer_open());
        EXPECT_FALSE(qv::message_transfer_writing());
        EXPECT_EQ(console_has("Corrupted File Received: htm\\wa000020.htm"), c.corrupt);
        EXPECT_EQ(qv::transfer_disk_used(), data.size());
        EXPECT_EQ(qv::transfer_bytes_held(), 0u);
        fs::remove(client_dir / c.file);
    }
}

// A transfer that finishes while the write of the one before runs waits
// for it with its buffer, takes no blocks, and is written after it.
TEST_F(TransferJobs, TransferFinishedWhileTheWriteRunsIsWrittenAfterIt) {
    const std::string first = pattern(2000, 23), second = pattern(1500, 24);
    message_transfer_now(first, hex(md5_bytes(first)), "wa000021.htm");
    message_transfer_now(second, hex(md5_bytes(second)), "wa000022.htm");
    EXPECT_TRUE(qv::message_transfer_writing());
    EXPECT_EQ(qv::message_transfer().finished, 1);
    EXPECT_STREQ(qv::message_transfer().name, "htm\\wa000022.htm");
    block_now(pattern(1500, 99), 0);  // a repeated first block changes nothing
    release();
    EXPECT_EQ(read_file(client_dir / "htm" / "wa000021.htm"), first);
    EXPECT_FALSE(fs::exists(client_dir / "htm" / "wa000022.htm"));
    qv::PollMessageTransferWrite(&host.ctx);  // the first applied, the second handed over
    EXPECT_EQ(qv::message_transfer().finished, 0);
    ASSERT_TRUE(qv::transfer_jobs_wait(60000));
    qv::PollMessageTransferWrite(&host.ctx);
    EXPECT_FALSE(qv::message_transfer_open());
    EXPECT_EQ(read_file(client_dir / "htm" / "wa000022.htm"), second);
    EXPECT_EQ(qv::transfer_disk_used(), first.size() + second.size());
}

// The install job holds a completed transfer's data while it runs: the
// record stays, takes no pieces and no repeated header, is not released as
// stale, still counts in the held bytes, and the next completed transfer
// waits; the record goes when a later pass applies the outcome.
TEST_F(TransferJobs, InstallJobHoldsItsTransferUntilTheOutcomeIsApplied) {
    connect();
    const std::string first = pattern(3000, 21), second = pattern(2000, 22);
    transfer_now(51, compressed(first), 3000, "first.txt");
    transfer_now(52, second, 2000, "second.txt");
    const uint32_t held = qv::transfer_bytes_held();
    periodic_pass();
    ASSERT_NE(record(51), nullptr);
    EXPECT_EQ(record(51)->installing, 1);
    EXPECT_EQ(record(51)->buffer, nullptr) << "the job holds the data";
    EXPECT_EQ(qv::transfer_bytes_held(), held) << "and it still counts";
    EXPECT_TRUE(qv::transfer_jobs_running());
    const uint32_t pieces = record(51)->pieces_received;
    piece_now(piece(51, 0, "late"));
    piece_now(header(51, 10, 10, md5_bytes("x"), "other.txt"));
    EXPECT_EQ(record(51)->pieces_received, pieces);
    EXPECT_STREQ(record(51)->name, "first.txt");
    EXPECT_EQ(record(51)->buffer, nullptr);
    g_now += 120001;
    periodic_pass();
    periodic_pass();
    ASSERT_NE(record(51), nullptr) << "a transfer being installed is not stale";
    EXPECT_EQ(files_written(), std::vector<std::string>{}) << "the second waits for the first";
    release();
    EXPECT_EQ(read_file(client_dir / "first.txt"), first) << "written by the worker";
    ASSERT_NE(record(51), nullptr) << "released when the outcome is applied";
    periodic_pass();
    EXPECT_EQ(record(51), nullptr);
    EXPECT_EQ(files_written(), std::vector<std::string>{"qv/first.txt"}) << "one install per pass";
    EXPECT_EQ(qv::transfer_disk_used(), first.size());
    periodic_pass();
    ASSERT_TRUE(qv::transfer_jobs_wait(60000));
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "second.txt"), second);
    EXPECT_EQ(open_transfers(), 0);
    EXPECT_EQ(qv::transfer_bytes_held(), 0u);
}

// A 'C' database update is inflated on the worker and merged on the host's
// thread, by the pass that finds the job done.
TEST_F(TransferJobs, DatabaseUpdateIsMergedWhenThePassFindsTheJobDone) {
    connect();
    const std::string db = signed_master_line(reference_keys().sk, 7, "127.0.0.1", 1716) +
                           "<p> F A W 2 1F 0123456789ABCDEF0123456789ABCDEF FEDCBA9876543210FEDCBA9876543210\r\n";
    transfer_now(10, compressed(db), static_cast<uint32_t>(db.size()), "update*moduledb*");
    const auto has_master = [] {
        for (int i = 0; i < qv::module_database().count; ++i)
            if (qv::module_database().entries[i].id == 7) return true;
        return false;
    };
    periodic_pass();
    release();
    EXPECT_FALSE(has_master()) << "the worker does not merge";
    // The merge itself reads the text on a worker of its own; here it runs
    // within the pass, so the pass that applies the outcome merges.
    qv::set_jobs_inline(true);
    periodic_pass();
    EXPECT_TRUE(has_master());
    EXPECT_NE(read_file(client_dir / "qvcl.db").find("<p> F A W 2 1F "), std::string::npos);
    EXPECT_EQ(record(10), nullptr);
}

// Unload waits for the jobs that run: their files are written whole, their
// buffers freed, and the next load completes transfers again.
TEST_F(TransferJobs, UnloadWaitsForTheJobsThatRun) {
    connect();
    const std::string message = pattern(2500, 25), packet = pattern(4000, 26);
    message_transfer_now(message, hex(md5_bytes(message)), "wa000023.htm");
    transfer_now(61, compressed(packet), 4000, "packet.txt");
    periodic_pass();
    ASSERT_TRUE(qv::transfer_jobs_running());
    qv::unload_client();
    EXPECT_FALSE(qv::transfer_jobs_running());
    EXPECT_EQ(read_file(client_dir / "htm" / "wa000023.htm"), message);
    EXPECT_EQ(read_file(client_dir / "packet.txt"), packet);
    EXPECT_FALSE(qv::message_transfer_open());
    EXPECT_EQ(qv::transfer_bytes_held(), 0u);
    EXPECT_EQ(qv::transfer_disk_used(), 0u);

    start();
    connect();
    const std::string later = pattern(1200, 27);
    transfer_now(62, later, 1200, "later.txt");
    periodic_pass();
    ASSERT_TRUE(qv::transfer_jobs_wait(60000));
    periodic_pass();
    EXPECT_EQ(read_file(client_dir / "later.txt"), later);
}

// Buffers are not zeroed as they grow; a map of the blocks that received
// bytes zeroes the rest before the data is read.  What reaches the digest
// and the file is what a zeroed buffer with every piece copied in order
// holds: short pieces leave zeros behind them, unless an earlier piece of
// the block put bytes there.
TEST_F(TransferBounds, BytesNoPieceFilledAreZero) {
    struct Piece {
        int block;
        size_t length;
        int seed;
    };
    const struct {
        const char* what;
        std::vector<Piece> pieces;
    } cases[] = {
        {"a short piece inside", {{0, 1024, 1}, {1, 100, 2}, {2, 952, 3}}},
        {"a short piece after a full one", {{1, 1024, 4}, {1, 300, 5}, {0, 1024, 6}, {2, 952, 7}}},
        {"a full piece after a short one", {{1, 300, 8}, {1, 1024, 9}, {0, 1024, 10}, {2, 952, 11}}},
        {"a block never sent", {{2, 952, 12}, {0, 1024, 13}, {0, 1024, 13}}},
        {"the last piece first, a short one inside", {{2, 952, 14}, {1, 10, 15}, {0, 1024, 16}}},
    };
    connect();
    const uint32_t size = 3000;
    uint32_t id = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected(size, '\0');
        for (const Piece& p : c.pieces) {
            const size_t at = static_cast<size_t>(p.block) * 1024;
            expected.replace(at, std::min(p.length, size - at), pattern(p.length, p.seed).substr(0, size - at));
        }
        // Each piece is as long as it is; the one that reaches the end
        // completes the transfer.
        expected.resize(size);
        ++id;
        piece_now(header(id, size, size, md5_bytes(expected), "zeros.bin"));
        for (const Piece& p : c.pieces) piece_now(piece(id, static_cast<uint32_t>(p.block), pattern(p.length, p.seed)));
        periodic_pass();
        EXPECT_EQ(read_file(client_dir / "zeros.bin"), expected);
        EXPECT_EQ(record(id), nullptr) << "installed";
        fs::remove(client_dir / "zeros.bin");
    }
    // A message transfer whose first block is short: the rest of it is zero.
    const std::string short_first = pattern(100, 17), rest = pattern(1476, 18);
    std::string expected = short_first + std::string(924, '\0') + rest;
    announce(expected.size(), hex(md5_bytes(expected)), "wa000024.htm");
    std::string first = be16(0) + short_first, second = be16(1) + rest;
    qv::ReceiveTransferBlock(&host.ctx, static_cast<int32_t>(first.size()), first.data());
    qv::ReceiveTransferBlock(&host.ctx, static_cast<int32_t>(second.size()), second.data());
    EXPECT_FALSE(qv::message_transfer_open());
    EXPECT_EQ(read_file(client_dir / "htm" / "wa000024.htm"), expected);
    EXPECT_FALSE(console_has("Corrupted File Received: htm\\wa000024.htm"));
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
