// server_screenshot_test.cpp -- screenshots on the server side: the request
// number and the request message against the client's own reading, the
// server's MD5, the reassembly of uploads in and out of order, restarts for
// missing pieces, the digest and length checks, the saved files and their
// index page, and a whole screenshot from the client's capture through its
// upload into the server's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "top/periodic.h"
#include "fake_screen.h"
#include "protocol/codec.h"
#include "protocol/constants.h"
#include "features/screenshots/jobs.h"
#include "server/digest.h"
#include "server/screenshot_receiver.h"
#include "server/session.h"
#include "top/dispatcher.h"
#include "unit_client.h"
#include "base/seeded_md5.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using qvsrv::Message;
using qvsrv::ShotEvent;
using qvsrv::ShotOutcome;

Message message_of(const std::string& bytes) {
    Message m;
    qvsrv::set_message(m, bytes.data(), bytes.size());
    return m;
}

std::string text_of(const Message& m) { return std::string(m.bytes, static_cast<size_t>(m.length)); }

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// n bytes that begin like a PNG file of width x height; the rest varies.
std::string png_like(uint32_t n, uint32_t width = 300, uint32_t height = 200) {
    std::string f = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"s;
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(v >> shift);
    for (uint32_t i = static_cast<uint32_t>(f.size()); i < n; ++i) f += static_cast<char>(i * 131 + i / 977);
    f.resize(n);
    return f;
}

// The announcement as the client words it; the digest comes from the
// client's MD5, the server checks with its own.
std::string announcement(const std::string& data, char letter, const std::string& name) {
    qv::Md5Digest md5;
    qv::md5_digest(md5, data.data(), data.size(), 0);
    return "G" + std::to_string(data.size()) + " " + md5.hex + " " + letter + name + std::string(1, '\0');
}

std::string piece(const std::string& data, uint32_t number, char letter) {
    std::string m = "H";
    m += static_cast<char>(number >> 8);
    m += static_cast<char>(number & 0xFF);
    m += letter;
    const size_t from = static_cast<size_t>(number) * 1024u;
    if (from < data.size()) m += data.substr(from, 1024);
    return m;
}

// ---- the request -----------------------------------------------------------------

TEST(ShotRequest, NextNumberIsTheFirstThatPasses) {
    struct Row {
        uint32_t from;
        uint32_t key;
        uint32_t want;
    };
    const std::vector<Row> rows = {
        {1, 0, 1},
        {28, 0, 56},
        {60, 0, 60},
        {0, 0, 1},               // numbers start at 1
        {999990, 0, 999992},
        {999998, 8, 1},          // 999998 and 999999 fail for this key: the search wraps
        {1000000, 0, 1},         // beyond six digits
        {1, 28, 4},              // 1, 2 and 3 xor 28 are 29, 30 and 31, quotient 4
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.from) + " key " + std::to_string(row.key));
        const uint32_t got = qvsrv::next_request_number(row.from, row.key);
        EXPECT_EQ(got, row.want);
        EXPECT_TRUE(qv::proto::request_number_passes(got, row.key));
        for (uint32_t n = row.from >= 1 && row.from <= qvsrv::kLargestRequestNumber ? row.from : 1; n < got; ++n)
            EXPECT_FALSE(qv::proto::request_number_passes(n, row.key)) << n;
    }
}

// The client takes an option only when another word follows it; the server
// closes the options it gives, so each one counts and the rest stay at the
// client's defaults (640, 480, 50, 50, 1).
TEST(ShotRequest, MessageAndTheClientsReading) {
    struct Row {
        qvsrv::ShotOptions options;
        std::string text;
        qv::CaptureOptions read;
    };
    const std::vector<Row> rows = {
        {{0, {}}, "I0 123", {640, 480, 50, 50, 1, 640, 480}},
        {{1, {800}}, "I0 123 800 .", {800, 480, 50, 50, 1, 800, 480}},
        {{2, {800, 600}}, "I0 123 800 600 .", {800, 600, 50, 50, 1, 800, 600}},
        {{4, {320, 200, 0, 100}}, "I0 123 320 200 0 100 .", {320, 200, 0, 100, 1, 320, 200}},
        {{5, {560, 400, 25, 75, 2}}, "I0 123 560 400 25 75 2 .", {560, 400, 25, 75, 2, 560, 400}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Message m;
        qvsrv::build_screenshot_request(m, 0, 123, row.options);
        ASSERT_EQ(text_of(m), row.text);
        std::string request = row.text.substr(3);  // after "I0 ": what the job keeps
        const qv::CaptureOptions got = qv::read_request_options(request.data());
        EXPECT_EQ(got.width, row.read.width);
        EXPECT_EQ(got.height, row.read.height);
        EXPECT_EQ(got.x, row.read.x);
        EXPECT_EQ(got.y, row.read.y);
        EXPECT_EQ(got.sample_step, row.read.sample_step);
    }
    Message m;
    qvsrv::build_screenshot_request(m, 30, 7, qvsrv::ShotOptions{});
    EXPECT_EQ(text_of(m), "I30 7");
}

TEST(ShotRequest, NewRequestsPassForTheKeyAndCountOn) {
    qvsrv::ShotReceiver r;
    qvsrv::shot_receiver_start(r, "unused", 26);
    const uint32_t key = 0;
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 4; ++i) {
        Message m;
        numbers.push_back(qvsrv::shot_new_request(r, key, 0, qvsrv::ShotOptions{}, 1000, m));
        EXPECT_EQ(text_of(m), "I0 " + std::to_string(numbers.back()));
    }
    EXPECT_EQ(numbers, (std::vector<uint32_t>{26, 27, 56, 57}));
    EXPECT_EQ(r.request_count, 4);
    qvsrv::shot_receiver_release(r);
}

TEST(ShotRequest, RestartMessages) {
    struct Row {
        char letter;
        int32_t from;
        std::string text;
    };
    const std::vector<Row> rows = {{'A', -1, "OPNGA-"}, {'C', 0, "OPNGC0"}, {'Z', 17, "OPNGZ17"}};
    for (const Row& row : rows) {
        Message m;
        qvsrv::build_upload_restart(m, row.letter, row.from);
        EXPECT_EQ(text_of(m), row.text);
    }
}

// ---- the server's MD5 -------------------------------------------------------------

TEST(ShotDigest, Rfc1321Vectors) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [text, want] : rows) {
        uint8_t digest[16];
        qvsrv::md5_of(text.data(), text.size(), digest);
        char hex[33];
        qvsrv::md5_hex(digest, hex);
        EXPECT_EQ(std::string(hex), want) << '"' << text << '"';
    }
}

// Around the 56- and 64-byte block edges, in pieces of any size: the same
// digest as the client's implementation.
TEST(ShotDigest, AgreesWithTheClientAcrossBlockEdges) {
    const std::string data = png_like(300);
    for (size_t n : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u, 300u}) {
        for (size_t cut : {size_t{1}, size_t{7}, size_t{64}, n}) {
            qvsrv::Md5 md5;
            qvsrv::md5_start(md5);
            for (size_t at = 0; at < n; at += cut ? cut : 1)
                qvsrv::md5_add(md5, data.data() + at, std::min(cut, n - at));
            uint8_t digest[16];
            qvsrv::md5_finish(md5, digest);
            char hex[33];
            qvsrv::md5_hex(digest, hex);
            qv::Md5Digest client;
            qv::md5_digest(client, data.data(), n, 0);
            EXPECT_STREQ(hex, client.hex) << n << " bytes in pieces of " << cut;
        }
    }
}

// ---- announcements ------------------------------------------------------------------

TEST(ShotAnnouncement, Parsing) {
    const std::string hex = "0123456789ABCDEF0123456789abcdef";
    struct Row {
        const char* what;
        std::string bytes;
        int ok;
        uint32_t length;
        char letter;
        const char* name;
    };
    const std::vector<Row> rows = {
        {"plain", "G2500 " + hex + " Aqv000017.png\0"s, 1, 2500, 'A', "qv000017.png"},
        {"without the zero byte", "G1 " + hex + " Zx", 1, 1, 'Z', "x"},
        {"no name", "G7 " + hex + " B\0"s, 1, 7, 'B', ""},
        {"name read up to the zero byte", "G7 " + hex + " Bab\0cd"s, 1, 7, 'B', "ab"},
        {"control characters in the name", "G7 " + hex + " Ba\x1b[2Jb\x7f"s, 1, 7, 'B', "a.[2Jb."},
        {"largest length", "G4294967295 " + hex + " C", 1, 4294967295u, 'C', ""},
        {"length beyond 32 bits", "G4294967296 " + hex + " C", 0, 0, 0, ""},
        {"no length", "G " + hex + " A", 0, 0, 0, ""},
        {"31 digits", "G5 " + hex.substr(1) + " A", 0, 0, 0, ""},
        {"not hexadecimal", "G5 " + hex.substr(1) + "G A", 0, 0, 0, ""},
        {"lower-case letter", "G5 " + hex + " a", 0, 0, 0, ""},
        {"no letter", "G5 " + hex + " ", 0, 0, 0, ""},
        {"no blank before the letter", "G5 " + hex + "A", 0, 0, 0, ""},
        {"other message", "H\0\0A"s, 0, 0, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qvsrv::ShotAnnouncement a;
        ASSERT_EQ(qvsrv::parse_shot_announcement(row.bytes.data(), static_cast<int32_t>(row.bytes.size()), a), row.ok);
        if (!row.ok) continue;
        EXPECT_EQ(a.length, row.length);
        EXPECT_EQ(a.letter, row.letter);
        EXPECT_STREQ(a.name, row.name);
        EXPECT_EQ(a.digest[0], 0x01);
        EXPECT_EQ(a.digest[15], 0xEF);
    }
}

// ---- the receiver -------------------------------------------------------------------

class Receiver : public ::testing::Test {
  protected:
    fs::path dir;
    qvsrv::ShotReceiver r{};
    uint32_t now = 100000;
    std::vector<std::string> replies;  // restarts sent, in order

    void SetUp() override {
        // Unique across test processes: each case may run in a process of its own.
        dir = fs::temp_directory_path() / ("qvshots-" + qvtest::unique_suffix());
        fs::remove_all(dir);
        qvsrv::shot_receiver_start(r, dir.string().c_str(), 17);
    }
    void TearDown() override {
        qvsrv::shot_receiver_release(r);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    ShotOutcome take(const std::string& bytes, const char* client = "127.0.0.1:27960") {
        ShotOutcome out;
        qvsrv::shot_take_message(r, message_of(bytes), now, client, "2026-05-06 07:08:09", out);
        if (out.reply) replies.push_back(text_of(out.message));
        return out;
    }
    // One poll; the restart it asks for, or "" when it had nothing to do.
    std::string poll() {
        ShotOutcome out;
        if (!qvsrv::shot_poll(r, now, out)) return "";
        EXPECT_TRUE(out.reply || out.event == ShotEvent::abandoned);
        return out.reply ? text_of(out.message) : "abandoned";
    }
    std::vector<fs::path> saved_files() const {
        std::vector<fs::path> out;
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".png") out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A file of three pieces (1024, 1024 and 452 bytes) arriving in any order,
// with repeats: a gap is answered with a restart from the first missing
// piece (once, not for each later piece), and the file is saved as sent.
TEST_F(Receiver, ReassemblyInAndOutOfOrder) {
    const std::string data = png_like(2500);
    struct Row {
        const char* what;
        std::vector<uint32_t> order;
        std::vector<std::string> replies;
    };
    const std::vector<Row> rows = {
        {"in order", {0, 1, 2}, {}},
        {"reversed", {2, 1, 0}, {"OPNGA0"}},
        {"one swapped", {0, 2, 1}, {"OPNGA1"}},
        {"first late", {1, 0, 2}, {"OPNGA0"}},
        {"repeats", {0, 0, 1, 1, 2}, {}},
        {"again after a restart", {0, 2, 1, 2}, {"OPNGA1"}},
    };
    char letter = 'A';
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qvsrv::shot_receiver_release(r);
        qvsrv::shot_receiver_start(r, dir.string().c_str(), 17);
        fs::remove_all(dir);
        replies.clear();
        EXPECT_EQ(take(announcement(data, letter, "qv000017.png")).event, ShotEvent::announced);
        // Saved exactly when the last missing piece comes, and only then.
        std::set<uint32_t> held;
        for (size_t i = 0; i < row.order.size(); ++i) {
            now += 600;
            const bool completes = held.size() < 3 && held.insert(row.order[i]).second && held.size() == 3;
            const ShotEvent event = take(piece(data, row.order[i], letter)).event;
            EXPECT_EQ(event == ShotEvent::saved, completes) << "step " << i;
        }
        // Every restart goes to the client under the upload's letter.
        EXPECT_EQ(replies, row.replies);
        const std::vector<fs::path> files = saved_files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(read_all(files[0]), data);
        EXPECT_EQ(files[0].filename().string(), "0000_qv000017.png");
    }
}

// The last piece lost: no later piece shows the gap, so the silence does.
// The restart is repeated only after a wait, and the upload is given up
// after a long silence.
TEST_F(Receiver, SilenceAsksForTheMissingPiece) {
    const std::string data = png_like(2500);
    take(announcement(data, 'A', "qv000017.png"));
    take(piece(data, 0, 'A'));
    now += 600;
    take(piece(data, 1, 'A'));
    const uint32_t t = now;
    struct Step {
        uint32_t at;
        std::string restart;
    };
    const std::vector<Step> steps = {
        {t + 799, ""},
        {t + 800, "OPNGA2"},
        {t + 801, ""},
        {t + 2799, ""},
        {t + 2800, "OPNGA2"},
    };
    for (const Step& s : steps) {
        now = s.at;
        EXPECT_EQ(poll(), s.restart) << s.at - t;
    }
    now += 300;
    EXPECT_EQ(take(piece(data, 2, 'A')).event, ShotEvent::saved);
    now += 60000;
    EXPECT_EQ(poll(), "");  // nothing left to follow
}

TEST_F(Receiver, SilentUploadIsGivenUp) {
    const std::string data = png_like(2500);
    take(announcement(data, 'B', "qv000017.png"));
    take(piece(data, 0, 'B'));
    now += qvsrv::kShotGiveUpMs;
    EXPECT_EQ(poll(), "abandoned");
    EXPECT_EQ(poll(), "");
    // Late pieces change nothing; a new announcement under the letter starts over.
    EXPECT_EQ(take(piece(data, 1, 'B')).event, ShotEvent::none);
    EXPECT_EQ(take(announcement(data, 'B', "qv000018.png")).event, ShotEvent::announced);
    for (uint32_t p = 0; p < 3; ++p) take(piece(data, p, 'B'));
    EXPECT_EQ(saved_files().size(), 1u);
}

// The client follows 19 restarts of a job; the server asks no more often.
TEST_F(Receiver, RestartsStayWithinWhatTheClientFollows) {
    const std::string data = png_like(2500);
    take(announcement(data, 'C', "qv000017.png"));
    take(piece(data, 0, 'C'));
    for (int i = 0; i < 30; ++i) {
        now += qvsrv::kShotRestartWaitMs;
        take(piece(data, 2, 'C'));  // piece 1 never comes
    }
    EXPECT_EQ(replies.size(), static_cast<size_t>(qvsrv::kShotRestartBudget));
    for (const std::string& reply : replies) EXPECT_EQ(reply, "OPNGC1");
    now += qvsrv::kShotRestartWaitMs;
    EXPECT_EQ(poll(), "");
}

// A damaged file: every piece had its size, but the digest differs; the
// whole file is asked for again, and the repeat is saved.
TEST_F(Receiver, DigestMismatchAsksForEverythingAgain) {
    const std::string data = png_like(2500);
    std::string damaged = data;
    damaged[1500] = static_cast<char>(damaged[1500] ^ 0x20);
    take(announcement(data, 'D', "qv000017.png"));
    take(piece(damaged, 0, 'D'));
    take(piece(damaged, 1, 'D'));
    const ShotOutcome bad = take(piece(damaged, 2, 'D'));
    EXPECT_EQ(bad.event, ShotEvent::bad_digest);
    EXPECT_EQ(replies, (std::vector<std::string>{"OPNGD-"}));
    EXPECT_TRUE(saved_files().empty());
    const qvsrv::ShotUpload* u = qvsrv::shot_find_upload(r, 'D');
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->received, 0u);

    now += 600;
    EXPECT_EQ(take(announcement(data, 'D', "qv000017.png")).event, ShotEvent::announced);
    for (uint32_t p = 0; p < 3; ++p) take(piece(data, p, 'D'));
    const std::vector<fs::path> files = saved_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_all(files[0]), data);
}

// Pieces must add up to the announced length exactly.
TEST_F(Receiver, LengthChecks) {
    const std::string data = png_like(2500);
    take(announcement(data, 'E', "qv000017.png"));
    struct Row {
        const char* what;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"first piece short", piece(data, 0, 'E').substr(0, 4 + 1000)},
        {"first piece long", piece(data, 0, 'E') + "x"},
        {"last piece short", piece(data, 2, 'E').substr(0, 4 + 451)},
        {"last piece long", piece(data, 2, 'E') + "x"},
        {"piece beyond the length", "H\0\3Ex"s},
        {"header only", piece(data, 0, 'E').substr(0, 4)},
        {"no letter", "H\0\0"s},
        {"lower-case letter", piece(data, 0, 'e')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(take(row.message).event, ShotEvent::refused);
    }
    const qvsrv::ShotUpload* u = qvsrv::shot_find_upload(r, 'E');
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->received, 0u);
    EXPECT_EQ(u->pieces, 3u);
    EXPECT_TRUE(replies.empty());

    struct Announced {
        uint32_t length;
        ShotEvent event;
    };
    const std::vector<Announced> lengths = {
        {0, ShotEvent::refused}, {qvsrv::kMaxShotLength + 1, ShotEvent::refused}, {1, ShotEvent::announced}};
    for (const Announced& a : lengths) {
        const std::string text = "G" + std::to_string(a.length) + " D41D8CD98F00B204E9800998ECF8427E F";
        EXPECT_EQ(take(text).event, a.event) << a.length;
    }
    EXPECT_EQ(take("G12 junk").event, ShotEvent::refused);
}

// Pieces without their announcement (it was lost): the announcement is
// asked for, once per wait, and the upload goes on when it comes.
TEST_F(Receiver, PiecesWithoutAnnouncement) {
    const std::string data = png_like(2500);
    EXPECT_EQ(take(piece(data, 0, 'F')).event, ShotEvent::restart);
    now += 600;
    EXPECT_EQ(take(piece(data, 1, 'F')).event, ShotEvent::none);
    EXPECT_EQ(replies, (std::vector<std::string>{"OPNGF-"}));
    now += qvsrv::kShotRestartWaitMs;
    EXPECT_EQ(poll(), "OPNGF-");

    EXPECT_EQ(take(announcement(data, 'F', "qv000017.png")).event, ShotEvent::announced);
    for (uint32_t p = 0; p < 3; ++p) take(piece(data, p, 'F'));
    ASSERT_EQ(saved_files().size(), 1u);
    EXPECT_EQ(read_all(saved_files()[0]), data);
}

// The files: the PNG as sent under a name made from the client's, an
// index page with one entry per screenshot, nothing overwritten.
TEST_F(Receiver, SavedFilesAndIndex) {
    Message m;
    const uint32_t first = qvsrv::shot_new_request(r, 0, 0, qvsrv::ShotOptions{}, now, m);
    const uint32_t second = qvsrv::shot_new_request(r, 0, 0, qvsrv::ShotOptions{}, now, m);
    ASSERT_EQ(first, 17u);
    ASSERT_EQ(second, 18u);
    fs::create_directories(dir);
    { std::ofstream(dir / "0001_qv000017.png", std::ios::binary) << "older"; }

    const std::string a = png_like(1500, 334, 306), b = png_like(900, 40, 50);
    take(announcement(a, 'A', "qv000017.png"));
    take(announcement(b, 'B', "qv000018.png"));
    take(piece(a, 0, 'A'));
    const ShotOutcome saved_b = take(piece(b, 0, 'B'), "<b>&");
    const ShotOutcome saved_a = take(piece(a, 1, 'A'));
    ASSERT_EQ(saved_a.event, ShotEvent::saved);
    ASSERT_EQ(saved_b.event, ShotEvent::saved);
    EXPECT_EQ(saved_a.request_number, 17u);
    EXPECT_EQ(saved_b.request_number, 18u);
    EXPECT_EQ(saved_a.width, 334u);
    EXPECT_EQ(saved_a.height, 306u);

    EXPECT_EQ(read_all(dir / "0001_qv000017.png"), "older");
    EXPECT_EQ(fs::path(saved_b.path).filename().string(), "0000_qv000018.png");
    EXPECT_EQ(fs::path(saved_a.path).filename().string(), "0002_qv000017.png");
    EXPECT_EQ(read_all(saved_a.path), a);
    EXPECT_EQ(read_all(saved_b.path), b);
    EXPECT_NE(std::string(saved_a.line).find("screenshot saved to " + std::string(saved_a.path)), std::string::npos);

    const std::string index = read_all(dir / "index.html");
    qv::Md5Digest md5;
    qv::md5_digest(md5, a.data(), a.size(), 0);
    const std::vector<std::string> wanted = {
        "<!DOCTYPE html>",
        "<p><a href=\"0000_qv000018.png\"><img src=\"0000_qv000018.png\" alt=\"0000_qv000018.png\"></a><br>\n"
        "0000_qv000018.png: request 18, 40 x 50, 900 bytes, MD5 ",
        "from &lt;b&gt;&amp;, 2026-05-06 07:08:09</p>\n",
        "0002_qv000017.png: request 17, 334 x 306, 1500 bytes, MD5 " + std::string(md5.hex) +
            ", from 127.0.0.1:27960, 2026-05-06 07:08:09</p>\n",
    };
    for (const std::string& w : wanted) EXPECT_NE(index.find(w), std::string::npos) << w;
    EXPECT_EQ(index.find("<!DOCTYPE html>"), index.rfind("<!DOCTYPE html>"));
    EXPECT_LT(index.find("0000_qv000018.png"), index.find("0002_qv000017.png"));
    EXPECT_EQ(index.find("0001_qv000017.png"), std::string::npos);
}

// The client's name is only a suggestion: nothing in it reaches outside
// the directory.
TEST_F(Receiver, SavedNamesAreSafe) {
    struct Row {
        std::string name;
        std::string file;
    };
    const std::vector<Row> rows = {
        {"qv000017.png", "0000_qv000017.png"}, {"../../evil.png", "0000_evil.png"},
        {"..\\..\\x.png", "0000_x.png"},       {"/etc/passwd", "0000_etcpasswd.png"},
        {"a b<c>.PNG", "0000_abc.PNG"},        {"", "0000_screenshot.png"},
        {".hidden", "0000_hidden.png"},        {std::string(200, 'n'), "0000_" + std::string(64, 'n') + ".png"},
    };
    const std::string data = png_like(100);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir);
        qvsrv::shot_receiver_release(r);
        qvsrv::shot_receiver_start(r, dir.string().c_str(), 17);
        ASSERT_EQ(take(announcement(data, 'A', row.name)).event, ShotEvent::announced);
        const ShotOutcome out = take(piece(data, 0, 'A'));
        ASSERT_EQ(out.event, ShotEvent::saved);
        EXPECT_EQ(fs::path(out.path).filename().string(), row.file);
        EXPECT_EQ(fs::path(out.path).parent_path(), dir);
        EXPECT_EQ(read_all(dir / row.file), data);
    }
}

// A directory that cannot be made: the screenshot is reported complete but
// not saved, never as saved.
TEST_F(Receiver, UnwritableDirectory) {
    fs::create_directories(dir);
    { std::ofstream(dir / "plain-file") << "x"; }
    const std::string inside_a_file = (dir / "plain-file" / "shots").string();
    qvsrv::shot_receiver_release(r);
    qvsrv::shot_receiver_start(r, inside_a_file.c_str(), 17);
    const std::string data = png_like(100);
    take(announcement(data, 'A', "qv000017.png"));
    const ShotOutcome out = take(piece(data, 0, 'A'));
    EXPECT_EQ(out.event, ShotEvent::not_saved);
    EXPECT_STREQ(out.path, "");
}

// ---- a whole screenshot, client to server -------------------------------------------

class ShotRoundTrip : public qvtest::UnitClient {
  protected:
    qvtest::FakeScreen screen;
    qvsrv::Session session{};
    qvsrv::ShotReceiver receiver{};
    fs::path shots;

    void SetUp() override {
        UnitClient::SetUp();
        screen.set_surface(320, 240, 32);
        screen.fill_coordinates();
        screen.normal = qv::plat::ScreenRect{0, 0, 320, 240};
        qvtest::install_fake_screen(&screen);
        start();
        qvsrv::ControlFields c{};
        std::strcpy(c.tag, "ref");
        c.server_version = 1100;
        c.client_version = qvtest::kClientVersion;
        const uint32_t keys[4] = {11, 22, 0x2468ACE, 44};
        std::memcpy(c.keys, keys, sizeof keys);
        qvsrv::session_start(session, "client", c);
        shots = home / "shots";
        qvsrv::shot_receiver_start(receiver, shots.string().c_str(), 500);
    }
    void TearDown() override {
        qvsrv::shot_receiver_release(receiver);
        qvtest::install_fake_screen(nullptr);
        UnitClient::TearDown();
    }

    // Frames m as the server does and hands it to the client's packet handler.
    void deliver(const Message& m) {
        qvsrv::Packet p;
        qvsrv::session_frame(session, m, p);
        std::vector<uint8_t> payload(p.bytes + 4, p.bytes + p.length);
        payload.push_back(0);
        qv::HandleServerPacket(&host.ctx, static_cast<char>(p.bytes[3]), payload.data(), p.length - 4);
    }
    // The client's packets since the last call, decoded by the server.
    std::vector<Message> received() {
        std::vector<Message> out;
        for (const std::string& bytes : host.packets) {
            std::vector<uint8_t> exact(bytes.begin(), bytes.end());
            qvsrv::ClientPacket packet;
            EXPECT_EQ(qvsrv::session_receive(session, exact.data(), static_cast<int32_t>(exact.size()), packet),
                      qvsrv::PacketError::ok);
            out.push_back(packet.message);
        }
        host.packets.clear();
        return out;
    }
    void handshake() {
        Message m;
        qvsrv::build_text(m, "hello");
        deliver(m);
        std::vector<Message> r = received();
        ASSERT_EQ(r.size(), 1u);
        qvsrv::ClientMessage announcement;
        qvsrv::decode_client_message(r[0].bytes, r[0].length, announcement);
        qvsrv::session_take_announcement(session, announcement);
        qvsrv::session_build_control(session, m);
        deliver(m);
        ASSERT_EQ(received().size(), 1u);  // the acknowledgement
        ASSERT_STRNE(session.key, "");
    }
};

// The server's request reaches the capture with its options; one piece is
// lost on the way back, the server asks for it, the client goes on from
// there, and the server saves exactly the PNG the client made.
TEST_F(ShotRoundTrip, RequestCaptureUploadRestartAndSave) {
    handshake();
    const uint32_t key = session.keyed_numbers[2];
    Message m;
    const uint32_t number =
        qvsrv::shot_new_request(receiver, key, 0, qvsrv::ShotOptions{5, {200, 120, 25, 50, 2}}, qvtest::g_now, m);
    deliver(m);

    std::string client_png;
    std::vector<std::string> restarts;
    int dropped = 0;
    ShotOutcome saved{};
    for (int pass = 0; pass < 2000 && saved.event != ShotEvent::saved; ++pass) {
        qvtest::g_now += 100;
        qv::RunPeriodicWork(&host.ctx);
        for (int i = 0; i < qv::kTaskSlots; ++i) {
            const qv::TaskSlot& slot = qv::screenshot_slot(i);
            const bool ours = slot.request_number == static_cast<int32_t>(number);
            if (slot.stage == qv::kStageUpload && client_png.empty() && ours) {
                client_png.assign(reinterpret_cast<const char*>(slot.image->canvas), slot.image->png_size);
                // The capture took the server's options.
                EXPECT_EQ(slot.image->captured_width, 200);
                EXPECT_EQ(slot.image->captured_height, 120);
                EXPECT_EQ(slot.image->sample_step, 2);
                EXPECT_EQ(slot.image->horizontal, (320 - 200) * 25 / 100);
                EXPECT_EQ(slot.image->vertical, (240 - 120) * 50 / 100);
            }
        }
        for (const Message& msg : received()) {
            ASSERT_TRUE(qvsrv::is_screenshot_message(msg));
            if (msg.bytes[0] == 'H' && qv::proto::get_be16(reinterpret_cast<const uint8_t*>(msg.bytes) + 1) == 1 &&
                dropped++ == 0)
                continue;  // lost on the way
            ShotOutcome out;
            qvsrv::shot_take_message(receiver, msg, qvtest::g_now, "client", "now", out);
            if (out.reply) {
                restarts.push_back(text_of(out.message));
                deliver(out.message);
            }
            if (out.event == ShotEvent::saved) saved = out;
        }
        ShotOutcome out;
        while (qvsrv::shot_poll(receiver, qvtest::g_now, out)) {
            restarts.push_back(text_of(out.message));
            deliver(out.message);
        }
    }
    ASSERT_EQ(saved.event, ShotEvent::saved);
    ASSERT_FALSE(client_png.empty());
    EXPECT_GT(client_png.size(), 2u * qv::proto::kScreenshotPieceSize);  // a piece after the lost one
    EXPECT_EQ(dropped, 2);  // lost once, sent again once
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].substr(0, 4), "OPNG");
    EXPECT_EQ(restarts[0].substr(5), "1");
    EXPECT_EQ(saved.request_number, number);
    EXPECT_EQ(read_all(saved.path), client_png);
    const std::string index = read_all(shots / "index.html");
    EXPECT_NE(index.find("request " + std::to_string(number)), std::string::npos);
}

// A number that fails the client's test is not answered at all.
TEST_F(ShotRoundTrip, FailingRequestNumberGetsNoUpload) {
    handshake();
    const uint32_t key = session.keyed_numbers[2];
    uint32_t failing = 1;
    while (qv::proto::request_number_passes(failing, key)) ++failing;
    Message m;
    qvsrv::build_screenshot_request(m, 0, failing, qvsrv::ShotOptions{});
    deliver(m);
    for (int pass = 0; pass < 40; ++pass) {
        qvtest::g_now += 100;
        qv::RunPeriodicWork(&host.ctx);
    }
    EXPECT_TRUE(received().empty());
}

}  // namespace
