// screenshot_upload_test.cpp -- the upload stage: the announcement, the
// 1024-byte pieces at least 500 ms apart on the controlled clock, the id
// letters, and the server's restart requests with their limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "top/periodic.h"
#include "protocol/constants.h"
#include "features/screenshots/jobs.h"
#include "features/screenshots/upload.h"
#include "features/serverlink/channel.h"
#include "top/dispatcher.h"
#include "unit_client.h"
#include "base/seeded_md5.h"
#include "base/util/memory.h"

namespace qvtest {
namespace {

class Upload : public UnitClient {
  protected:
    std::string file;

    void SetUp() override {
        UnitClient::SetUp();
        start();
        host.packets.clear();
    }

    // Slot i at the upload stage with a PNG file of n bytes.
    qv::TaskSlot& ready(int i, uint32_t n, const char* request = "17", int32_t number = 17) {
        qv::TaskSlot& slot = qv::screenshot_slot(i);
        qv::image_release(slot.image);
        slot = qv::TaskSlot{};
        std::strcpy(slot.request, request);
        slot.request_number = number;
        slot.stage = qv::kStageUpload;
        slot.image = qv::image_create();
        file.resize(n);
        for (uint32_t k = 0; k < n; ++k) file[k] = static_cast<char>(k * 31 + k / 1024);
        slot.image->canvas = static_cast<uint8_t*>(qv::mem_alloc(n));
        std::memcpy(slot.image->canvas, file.data(), n);
        slot.image->canvas_capacity = slot.image->png_size = n;
        return slot;
    }

    // The inner messages sent since the last call, each without the frame.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const std::string& p : host.packets) {
            EXPECT_EQ(p.substr(0, 4), "QV_P");
            out.push_back(p.substr(8));
        }
        host.packets.clear();
        return out;
    }

    std::string announcement(uint32_t n, char letter, const char* name = "qv000017.png") {
        qv::Md5Digest md5;
        qv::md5_digest(md5, file.data(), n, 0);
        return "G" + std::to_string(n) + " " + md5.hex + " " + letter + name + std::string(1, '\0');
    }
    std::string piece(uint32_t number, char letter) {
        std::string m = "H";
        m += static_cast<char>(number >> 8);
        m += static_cast<char>(number & 0xFF);
        m += letter;
        const size_t from = number * 1024u;
        m += file.substr(from, std::min<size_t>(1024, file.size() - from));
        return m;
    }
    void stage_at(qv::TaskSlot& slot, uint32_t now) { qv::UploadStage(&host.ctx, slot, now); }
    void restart(const std::string& text) {
        std::string message = "O" + text;
        qv::DispatchServerMessage(&host.ctx, static_cast<int32_t>(message.size()), message.data());
    }
};

// 2500 bytes go out as pieces 0, 1 and 2 (1024, 1024 and 452 bytes) in
// passes at least 500 ms apart; the job moves on in the first pass 500 ms
// after the last piece.
TEST_F(Upload, PiecesAreSentAtLeastFiveHundredMillisecondsApart) {
    qv::TaskSlot& slot = ready(1, 2500);
    const uint32_t t0 = 50000;
    const struct {
        uint32_t at;
        std::vector<std::string> messages;
        int32_t stage;
    } steps[] = {
        {t0, {announcement(2500, 'A'), piece(0, 'A')}, qv::kStageUpload},
        {t0 + 100, {}, qv::kStageUpload},
        {t0 + 499, {}, qv::kStageUpload},
        {t0 + 500, {piece(1, 'A')}, qv::kStageUpload},
        {t0 + 999, {}, qv::kStageUpload},
        {t0 + 1200, {piece(2, 'A')}, qv::kStageUpload},
        {t0 + 1699, {}, qv::kStageUpload},
        {t0 + 1700, {}, qv::kStageRecord},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at - t0);
        stage_at(slot, s.at);
        EXPECT_EQ(sent(), s.messages);
        EXPECT_EQ(slot.stage, s.stage);
    }
    EXPECT_EQ(piece(2, 'A').size(), 4u + 452u);
    EXPECT_EQ(slot.upload.next_piece, 3u);
    EXPECT_EQ(slot.upload.last_piece_tick, t0 + 1200);
    EXPECT_EQ(std::string(slot.upload.image_name), "qv000017.png");
    EXPECT_EQ(slot.upload.length, 2500u);
}

// Through the periodic pass: one piece per pass, never two in one pass.
TEST_F(Upload, OnePiecePerPass) {
    ready(0, 5000);
    for (int p = 0; p < 5; ++p) {
        g_now += 5000;
        qv::RunPeriodicWork(&host.ctx);
        const std::vector<std::string> m = sent();
        ASSERT_EQ(m.size(), p == 0 ? 2u : 1u) << p;
        EXPECT_EQ(m.back(), piece(static_cast<uint32_t>(p), 'A'));
    }
}

// Each job takes the next letter at its first announcement, cycling A..Z,
// and keeps it.
TEST_F(Upload, IdLettersFollowTheCounter) {
    const struct {
        uint32_t counter;
        char letter;
    } cases[] = {{0, 'A'}, {1, 'B'}, {25, 'Z'}, {26, 'A'}, {27, 'B'}, {1000, 'M'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        qv::screenshot_state().id_letters = c.counter;
        qv::TaskSlot& slot = ready(3, 100, "56 640 480", 56);
        stage_at(slot, 1000);
        EXPECT_EQ(sent(), (std::vector<std::string>{announcement(100, c.letter, "qv000056.png"), piece(0, c.letter)}));
        EXPECT_EQ(qv::screenshot_state().id_letters, c.counter + 1);
        slot.upload.next_piece = 0;  // a restart keeps the letter
        stage_at(slot, 2000);
        EXPECT_EQ(sent().front(), announcement(100, c.letter, "qv000056.png"));
        EXPECT_EQ(qv::screenshot_state().id_letters, c.counter + 1);
    }
}

// With a channel key the messages travel scrambled like every other one.
TEST_F(Upload, MessagesUseTheServerLink) {
    qv::DeriveChannelKey(1, 2, 3, 4);
    qv::TaskSlot& slot = ready(1, 10);
    stage_at(slot, 1000);
    ASSERT_EQ(host.packets.size(), 2u);
    for (const std::string& p : host.packets) EXPECT_EQ(p.substr(0, 4), "QV_E");
    EXPECT_EQ(host.packets[1].size(), 4u + 6u + 4u + 10u);
    host.packets.clear();
}

TEST_F(Upload, PlayerScreenshotsAreNotUploaded) {
    qv::TaskSlot& slot = ready(0, 3000, "", 0);
    stage_at(slot, 1000);
    EXPECT_EQ(slot.stage, qv::kStageRecord);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(slot.upload.id_letter, 0);
}

// A restart to piece n sends from there on; '-' repeats the announcement in
// every pass until piece 0 is actually sent, 500 ms after the last piece.
TEST_F(Upload, RestartsMoveTheNextPiece) {
    qv::TaskSlot& slot = ready(2, 4000);
    stage_at(slot, 10000);
    stage_at(slot, 10500);
    stage_at(slot, 11000);
    sent();
    ASSERT_EQ(slot.upload.next_piece, 3u);

    restart("PNGA1");
    EXPECT_EQ(slot.upload.next_piece, 1u);
    stage_at(slot, 11500);
    EXPECT_EQ(sent(), std::vector<std::string>{piece(1, 'A')});

    restart("PNGA-");
    EXPECT_EQ(slot.upload.next_piece, 0u);
    stage_at(slot, 11600);
    EXPECT_EQ(sent(), std::vector<std::string>{announcement(4000, 'A')});
    stage_at(slot, 11999);
    EXPECT_EQ(sent(), std::vector<std::string>{announcement(4000, 'A')});
    stage_at(slot, 12000);
    EXPECT_EQ(sent(), (std::vector<std::string>{announcement(4000, 'A'), piece(0, 'A')}));
    stage_at(slot, 12500);
    EXPECT_EQ(sent(), std::vector<std::string>{piece(1, 'A')});

    restart("PNGA-7");  // '-' wins over what follows it
    EXPECT_EQ(slot.upload.next_piece, 0u);
    restart("PNGA--3");
    EXPECT_EQ(slot.upload.next_piece, 0u);
    restart("PNGA3x");
    EXPECT_EQ(slot.upload.next_piece, 3u);
    restart("PNGA99999999");  // beyond the file: the upload is complete
    stage_at(slot, 13000);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(slot.stage, qv::kStageRecord);
    EXPECT_EQ(slot.restart_count, 6);
}

// A job follows 19 restarts; later ones are only counted.
TEST_F(Upload, RestartsBeyondTheNineteenthAreIgnored) {
    qv::TaskSlot& slot = ready(1, 30000);
    stage_at(slot, 1000);
    for (int i = 1; i <= 19; ++i) restart("PNGA" + std::to_string(i));
    EXPECT_EQ(slot.upload.next_piece, 19u);
    for (int i = 0; i < 5; ++i) restart("PNGA2");
    EXPECT_EQ(slot.upload.next_piece, 19u);
    EXPECT_EQ(slot.restart_count, 24);
}

// Only the slots with the given letter are touched: an unknown letter, or
// no letter at all, changes nothing.
TEST_F(Upload, RestartsReachOnlyTheirLetter) {
    qv::TaskSlot& a = ready(0, 3000);
    stage_at(a, 1000);
    qv::TaskSlot& b = ready(3, 3000, "56", 56);
    stage_at(b, 1000);
    sent();
    ASSERT_EQ(b.upload.id_letter, 'B');
    for (const char* text : {"PNGC0", "PNG", "PNGa0"}) {
        SCOPED_TRACE(text);
        restart(text);
        EXPECT_EQ(a.upload.next_piece, 1u);
        EXPECT_EQ(b.upload.next_piece, 1u);
        EXPECT_EQ(a.restart_count + b.restart_count, 0);
        for (int i : {1, 2, 4}) EXPECT_EQ(qv::screenshot_slot(i).restart_count, 0);
        for (int i : {1, 2, 4}) EXPECT_EQ(qv::screenshot_slot(i).upload.next_piece, 0u);
    }
    restart("PNGB0");
    EXPECT_EQ(b.upload.next_piece, 0u);
    EXPECT_EQ(a.upload.next_piece, 1u);
    EXPECT_TRUE(host.console.empty());
}

TEST_F(Upload, MalformedRestartsArePrinted) {
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"XYZ", "Invalid Restart Packet: XYZ"},
        {"png A1", "Invalid Restart Packet: png A1"},
        {"PN", "Invalid Restart Packet: PN"},
        {"", "Invalid Restart Packet: "},
        {"%s%n", "Invalid Restart Packet: %s%n"},
    };
    qv::TaskSlot& slot = ready(0, 3000);
    stage_at(slot, 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        host.console.clear();
        restart(c.text);
        EXPECT_EQ(host.console, std::vector<std::string>{c.line});
        EXPECT_EQ(slot.upload.next_piece, 1u);
        EXPECT_EQ(slot.restart_count, 0);
    }
}

}  // namespace
}  // namespace qvtest
