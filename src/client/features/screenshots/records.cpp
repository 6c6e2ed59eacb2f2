// features/screenshots/records.cpp -- the local record of a screenshot.
//
// Every recorded job may add one line to qvsslog.htm; a saved one also gets
// scrnshot\MMDD_nnn.png and a one-line page scrnshot\MMDD_nnn.htm, each
// written beside its old version and moved over it when complete.  The
// log line and the page take a pass each, the picture several (its
// temporary file opened, written in pieces, renamed), so that no pass
// waits on more than one file operation of a bounded size.  The
// counter nnn starts at 0 with every load of the library, so a second run
// on the same day writes over the files of the first.
#include "features/screenshots/records.h"

#include <cstring>

#include "base/settings.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "features/screenshots/compose.h"
#include "features/screenshots/jobs.h"
#include "base/platform/file.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr int kNameSize = 64;
constexpr size_t kDirectoryPrefix = sizeof "scrnshot" - 1 + 1;  // "scrnshot\"

void append_log_line(QvGameContext* ctx, const TaskSlot& slot, bool save, const plat::LocalTime& t,
                     const char* png_name, const char* html_name) {
    File log;
    file_setup(log, "ab", "%s", client_path("qvsslog.htm"));
    if (!file_ready(log)) return;  // no log line, and no message either

    char server[kCaptionLineSize];
    const char* value1 = "Local";
    const char* value2 = "Screenshot";
    if (slot.request[0] != '\0') {
        value1 = query_server_address(ctx);
        query_host_item(ctx, server_item_name(), server);
        value2 = server;
    }
    const uint8_t* d = slot.upload.digest;
    const int number = static_cast<int>(slot.request_number);
    if (save)
        file_print(log,
                   "<p> <a href=%s target=_blank>%s</a> qv%06d.png [%02u:%02u:%02u] "
                   "MD5=%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X %s %s\r\n",
                   html_name, png_name, number, t.hour, t.minute, t.second, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                   d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15], value1, value2);
    else
        file_print(log,
                   "<p> %02u%02u (Not Saved) qv%06d.png [%02u:%02u:%02u] "
                   "MD5=%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X %s %s\r\n",
                   t.month, t.day, number, t.hour, t.minute, t.second, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7],
                   d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15], value1, value2);
    file_close(log);
}

// The page that shows the picture; one that cannot be written is skipped
// silently.  It replaces an earlier run's page only once it is complete.
void save_page(const char* png_name, const char* html_name) {
    File html;
    if (file_begin_replace(html, client_path(html_name), Durability::Flushed)) {
        file_print(html, "<p> <img src=%s>\r\n", png_name + kDirectoryPrefix);
        file_commit_replace(html);
    }
}

// The picture's file over several passes: the temporary file is created
// in one, written kPictureBytesPerPass at a time in the next ones, and put
// in place of the old file in the last.  Returns true when the job is done
// with it (saved or failed, the console told either way).
bool save_picture(QvGameContext* ctx, TaskSlot& slot, const char* png_name) {
    File& png = slot.picture;
    const ImageRecord* im = slot.image;
    const uint32_t size = im && im->canvas ? im->png_size : 0;
    if (!png.replacing) {
        char path[516];
        copy_cut(path, client_path(png_name));
        slot.picture_written = 0;
        if (file_begin_replace(png, path, Durability::Flushed)) return false;
        ConsolePrint(ctx, 0, "ERROR Creating Screenshot file %s", path);
        return true;
    }
    if (slot.picture_written < size) {
        const uint32_t left = size - slot.picture_written;
        const uint32_t piece = left < kPictureBytesPerPass ? left : kPictureBytesPerPass;
        file_write(png, im->canvas + slot.picture_written, piece);
        slot.picture_written += piece;
        return false;
    }
    const bool saved = file_commit_replace(png);
    png.replacing = false;
    if (!saved) {
        char path[516];
        copy_cut(path, client_path(png_name));
        ConsolePrint(ctx, 0, "ERROR Creating Screenshot file %s", path);
        return true;
    }
    ConsolePrint(ctx, 0, "Screenshot saved to %s", png.path);
    return true;
}

enum RecordStep : int32_t { kRecordLog = 0, kRecordPage = 1, kRecordPicture = 2 };

}  // namespace

void release_picture(TaskSlot& slot) {
    if (slot.picture.replacing) file_abandon_replace(slot.picture);
    slot.picture = File{};
}

void RecordStage(QvGameContext* ctx, TaskSlot& slot, uint32_t /*now*/) {
    const bool player = slot.request[0] == '\0';
    const bool save = player || settings().ss_save > 0;
    const plat::LocalTime t = plat::local_time_of(slot.capture_time);
    if (slot.record_step == kRecordLog) {
        ScreenshotState& state = screenshot_state();
        slot.record_file = static_cast<int32_t>(state.saved_files % 1000);
        ++state.saved_files;  // also when nothing is saved
    }

    char png_name[kNameSize];
    format_cut(png_name, sizeof png_name, "%s%s%02u%02u_%03d.png", "scrnshot", "\\", t.month, t.day,
               static_cast<int>(slot.record_file));
    char html_name[kNameSize];
    copy_cut(html_name, png_name);
    std::memcpy(html_name + std::strlen(html_name) - 3, "htm", 3);

    switch (slot.record_step) {
        case kRecordLog:
            if (settings().ss_log != 0 || player) append_log_line(ctx, slot, save, t, png_name, html_name);
            slot.record_step = kRecordPage;
            if (!save) slot.stage = kStageFinished;
            return;
        case kRecordPage:
            save_page(png_name, html_name);
            slot.record_step = kRecordPicture;
            return;
        default:
            // The job ends with the picture's last pass whatever happened.
            if (save_picture(ctx, slot, png_name)) slot.stage = kStageFinished;
            return;
    }
}

}  // namespace qv
