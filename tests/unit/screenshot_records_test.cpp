// screenshot_records_test.cpp -- the record stage: the lines of
// qvsslog.htm, the scrnshot\MMDD_nnn files and their page, the saved-file
// counter, and the files that cannot be opened.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "features/commands/settings.h"
#include "features/screenshots/jobs.h"
#include "features/screenshots/records.h"
#include "unit_client.h"
#include "base/util/memory.h"

namespace qvtest {
namespace {

constexpr uint32_t kCaptureTime = 1700000000u;

class Records : public UnitClient {
  protected:
    std::tm when{};
    std::string mmdd;

    void SetUp() override {
        UnitClient::SetUp();
        start();
        const std::time_t t = kCaptureTime;
        when = *std::localtime(&t);
        char text[32];
        std::snprintf(text, sizeof text, "%02d%02d", when.tm_mon + 1, when.tm_mday);
        mmdd = text;
        qvhost::add_answer(host, QV_QUERY_VALUE, "ServerName", 0, "Friday Night");
        host.server_address = "10.0.0.5:27960";
    }

    // Slot 4 at the record stage with a small PNG file.
    qv::TaskSlot& ready(const char* request, int32_t number) {
        qv::TaskSlot& slot = qv::screenshot_slot(4);
        qv::image_release(slot.image);
        slot = qv::TaskSlot{};
        std::strcpy(slot.request, request);
        slot.request_number = number;
        slot.capture_time = kCaptureTime;
        slot.stage = qv::kStageRecord;
        slot.image = qv::image_create();
        const std::string png = "\x89PNG fake file body";
        slot.image->canvas = static_cast<uint8_t*>(qv::mem_alloc(png.size() + 100));
        std::memcpy(slot.image->canvas, png.data(), png.size());
        std::memset(slot.image->canvas + png.size(), 'Z', 100);  // beyond the file: never written
        slot.image->canvas_capacity = static_cast<uint32_t>(png.size() + 100);
        slot.image->png_size = static_cast<uint32_t>(png.size());
        if (request[0]) {
            for (int i = 0; i < 16; ++i) slot.upload.digest[i] = static_cast<uint8_t>(0x10 * i + i);
        }
        return slot;
    }
    // The record stage's passes, up to the end of the job.
    void record(qv::TaskSlot& slot) {
        for (int pass = 0; pass < 10 && slot.stage == qv::kStageRecord; ++pass) qv::RecordStage(&host.ctx, slot, g_now);
    }

    std::string time_text() const {
        char text[48];
        std::snprintf(text, sizeof text, "[%02d:%02d:%02d]", when.tm_hour, when.tm_min, when.tm_sec);
        return text;
    }
    std::string log() const { return read_file(client_dir / "qvsslog.htm"); }
    std::string name(int n, const char* extension) const {
        char text[64];
        std::snprintf(text, sizeof text, "%s_%03d.%s", mmdd.c_str(), n, extension);
        return text;
    }
    std::string full_path(const std::string& file) const {
        return client_style(client_dir) + "scrnshot\\" + file;
    }
};

const std::string kDigest = "00112233445566778899AABBCCDDEEFF";
const std::string kNoDigest(32, '0');

// A player screenshot is always saved and logged: request number 0, no
// digest (it was never uploaded), Local Screenshot.
TEST_F(Records, PlayerScreenshotsAreSavedAndLogged) {
    qv::settings_mut().ss_log = 0;
    qv::settings_mut().ss_save = 0;
    qv::TaskSlot& slot = ready("", 0);
    record(slot);
    EXPECT_EQ(slot.stage, qv::kStageFinished);
    EXPECT_EQ(log(), "<p> <a href=scrnshot\\" + name(0, "htm") + " target=_blank>scrnshot\\" + name(0, "png") +
                         "</a> qv000000.png " + time_text() + " MD5=" + kNoDigest + " Local Screenshot\r\n");
    EXPECT_EQ(read_file(client_dir / "scrnshot" / name(0, "png")), "\x89PNG fake file body");
    EXPECT_EQ(read_file(client_dir / "scrnshot" / name(0, "htm")), "<p> <img src=" + name(0, "png") + ">\r\n");
    EXPECT_EQ(host.console, std::vector<std::string>{"Screenshot saved to " + full_path(name(0, "png"))});
}

// A server screenshot follows qv_SsSave and qv_SsLog.
TEST_F(Records, ServerScreenshotsFollowTheSettings) {
    const std::string saved_line = "<p> <a href=scrnshot\\" + name(0, "htm") + " target=_blank>scrnshot\\" +
                                   name(0, "png") + "</a> qv000017.png " + time_text() + " MD5=" + kDigest +
                                   " 10.0.0.5:27960 Friday Night\r\n";
    const std::string unsaved_line = "<p> " + mmdd + " (Not Saved) qv000017.png " + time_text() + " MD5=" + kDigest +
                                     " 10.0.0.5:27960 Friday Night\r\n";
    const struct {
        int32_t save, log;
        std::string line;
        bool files;
    } cases[] = {
        {0, 1, unsaved_line, false},
        {1, 1, saved_line, true},
        {1, 0, "", true},
        {0, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.save) + "/" + std::to_string(c.log));
        qv::screenshot_state().saved_files = 0;
        fs::remove(client_dir / "qvsslog.htm");
        fs::remove_all(client_dir / "scrnshot");
        fs::create_directory(client_dir / "scrnshot");
        host.console.clear();
        qv::settings_mut().ss_save = c.save;
        qv::settings_mut().ss_log = c.log;
        record(ready("17", 17));
        EXPECT_EQ(fs::exists(client_dir / "qvsslog.htm") ? log() : std::string(), c.line);
        EXPECT_EQ(fs::exists(client_dir / "scrnshot" / name(0, "png")), c.files);
        EXPECT_EQ(fs::exists(client_dir / "scrnshot" / name(0, "htm")), c.files);
        EXPECT_EQ(host.console.size(), c.files ? 1u : 0u);
        EXPECT_EQ(qv::screenshot_state().saved_files, 1u) << "counted also when nothing is saved";
    }
}

// The log grows by one line per job; the file number counts every recorded
// job and wraps at 1000.
TEST_F(Records, TheFileNumberCountsEveryJob) {
    qv::settings_mut().ss_save = 0;
    const struct {
        uint32_t counter;
        const char* request;
        int number;  // the file written, -1: none
    } steps[] = {{0, "", 0}, {1, "17", -1}, {2, "", 2}, {999, "", 999}, {1000, "", 0}, {1001, "17", -1}, {2005, "", 5}};
    size_t lines = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.counter);
        qv::screenshot_state().saved_files = s.counter;
        host.console.clear();
        record(ready(s.request, s.request[0] ? 17 : 0));
        EXPECT_EQ(qv::screenshot_state().saved_files, s.counter + 1);
        if (s.number >= 0) {
            EXPECT_EQ(host.console, std::vector<std::string>{"Screenshot saved to " + full_path(name(s.number, "png"))});
        } else {
            EXPECT_TRUE(host.console.empty());
        }
        ++lines;
        const std::string text = log();
        size_t count = 0;
        for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++count;
        EXPECT_EQ(count, lines);
    }
}

// No scrnshot directory: the page is skipped silently, the PNG reports its
// error, the log line is still written.
TEST_F(Records, AFileThatCannotBeCreatedIsReported) {
    fs::remove_all(client_dir / "scrnshot");
    qv::TaskSlot& slot = ready("", 0);
    record(slot);
    EXPECT_EQ(host.console, std::vector<std::string>{"ERROR Creating Screenshot file " + full_path(name(0, "png"))});
    EXPECT_NE(log().find("qv000000.png"), std::string::npos);
    EXPECT_EQ(slot.stage, qv::kStageFinished);
}

// A log that cannot be opened costs the line only; the files are saved.
TEST_F(Records, ALogThatCannotBeOpenedIsSkipped) {
    fs::create_directory(client_dir / "qvsslog.htm");
    record(ready("", 0));
    EXPECT_EQ(host.console, std::vector<std::string>{"Screenshot saved to " + full_path(name(0, "png"))});
    EXPECT_TRUE(fs::exists(client_dir / "scrnshot" / name(0, "png")));
}

// The three files take passes of their own, in the order log line, page,
// picture (created, written, renamed); the file number is taken once, in
// the first of them.
TEST_F(Records, EachFileTakesPassesOfItsOwn) {
    qv::TaskSlot& slot = ready("", 0);
    const fs::path png = client_dir / "scrnshot" / name(0, "png");
    const fs::path page = client_dir / "scrnshot" / name(0, "htm");
    qv::RecordStage(&host.ctx, slot, g_now);
    EXPECT_EQ(slot.stage, qv::kStageRecord);
    EXPECT_NE(log().find("qv000000.png"), std::string::npos);
    EXPECT_FALSE(fs::exists(page));
    EXPECT_FALSE(fs::exists(png));
    qv::RecordStage(&host.ctx, slot, g_now);
    EXPECT_EQ(slot.stage, qv::kStageRecord);
    EXPECT_TRUE(fs::exists(page));
    EXPECT_FALSE(fs::exists(png));
    EXPECT_TRUE(host.console.empty());
    for (int pass = 0; pass < 2; ++pass) {  // created, then written
        qv::RecordStage(&host.ctx, slot, g_now);
        EXPECT_EQ(slot.stage, qv::kStageRecord);
        EXPECT_FALSE(fs::exists(png));
    }
    qv::RecordStage(&host.ctx, slot, g_now);
    EXPECT_EQ(slot.stage, qv::kStageFinished);
    EXPECT_EQ(read_file(png), "\x89PNG fake file body");
    EXPECT_EQ(qv::screenshot_state().saved_files, 1u);
    // The next job takes the next number.
    record(ready("", 0));
    EXPECT_TRUE(fs::exists(client_dir / "scrnshot" / name(1, "png")));
}

// A large picture is written a bounded piece per pass and appears whole,
// in place of the old file, only in the last pass; a job released while
// writing leaves the old file and no temporary file.
TEST_F(Records, ALargePictureIsWrittenInPiecesAndReplacedAtOnce) {
    const fs::path png = client_dir / "scrnshot" / name(0, "png");
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released);
        qv::unload_client();
        start();
        write_file(png, "old picture");
        qv::TaskSlot& slot = qv::screenshot_slot(4);
        ready("", 0);
        const uint32_t size = 3 * qv::kPictureBytesPerPass + 1000;
        qv::mem_free(slot.image->canvas);
        slot.image->canvas = static_cast<uint8_t*>(qv::mem_alloc(size));
        for (uint32_t i = 0; i < size; ++i) slot.image->canvas[i] = static_cast<uint8_t>(i * 13 + i / 251);
        slot.image->canvas_capacity = slot.image->png_size = size;
        for (int pass = 0; pass < 3; ++pass) qv::RecordStage(&host.ctx, slot, g_now);  // log, page, created
        uint32_t written = 0;
        while (slot.picture_written < size) {
            qv::RecordStage(&host.ctx, slot, g_now);
            EXPECT_LE(slot.picture_written - written, qv::kPictureBytesPerPass);
            written = slot.picture_written;
            EXPECT_EQ(read_file(png), "old picture");
            if (released && written >= qv::kPictureBytesPerPass) break;
        }
        if (released) {
            qv::screenshots_reset();
        } else {
            EXPECT_EQ(slot.stage, qv::kStageRecord);
            qv::RecordStage(&host.ctx, slot, g_now);
            EXPECT_EQ(slot.stage, qv::kStageFinished);
        }
        const std::string expected(reinterpret_cast<const char*>(slot.image ? slot.image->canvas : nullptr),
                                   slot.image ? size : 0);
        EXPECT_EQ(read_file(png), released ? std::string("old picture") : expected);
        for (const auto& e : fs::directory_iterator(client_dir / "scrnshot"))
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
}

// The next load starts the counter at 0 again: a second run on the same day
// writes over the first run's files.
TEST_F(Records, ASecondRunOverwritesTheFirstRunsFiles) {
    record(ready("", 0));
    qv::unload_client();
    start();
    qv::TaskSlot& slot = ready("", 0);
    std::memcpy(slot.image->canvas, "second", 6);
    slot.image->png_size = 6;
    record(slot);
    EXPECT_EQ(read_file(client_dir / "scrnshot" / name(0, "png")), "second");
}

}  // namespace
}  // namespace qvtest
