// features/screenshots/jobs.cpp -- the five task slots, the job start, the slot step
// and the capture stage.
//
// A server request is "<delay seconds> <request number> [width height X Y
// step]"; the capture stage tests the request number against the key
// numbers of the control message, applies defaults, limits and the area
// budget, and tries the capture up to four times on four passes.  A player
// request (qv_GetSs) takes the qv_SsOptions values as they are.
#include "features/screenshots/jobs.h"

#include <cstring>

#include "base/settings.h"
#include "base/client_state.h"
#include "base/util/state_reset.h"
#include "base/util/ticks.h"
#include "base/platform/platform.h"
#include "base/platform/screen.h"
#include "protocol/codec.h"
#include "protocol/constants.h"
#include "features/screenshots/capture.h"
#include "features/screenshots/compose.h"
#include "features/screenshots/png_writer.h"
#include "features/screenshots/records.h"
#include "features/screenshots/upload.h"
#include "base/util/arglist.h"
#include "base/util/memory.h"
#include "base/util/number.h"
#include "base/util/random.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr CaptureOptions kServerDefaults = {640, 480, 50, 50, 1, 640, 480};
constexpr int32_t kMinimumSize = 10;
constexpr int64_t kAreaBudget = 82000;       // kept pixels of a server request
constexpr int32_t kCaptureTries = 4;
constexpr int32_t kFinalFailureAttempts = 999;
constexpr uint16_t kDefaultMargin = 10;
// ms from start-up to the warm-up's first pass: longer than the rest of
// start-up, far shorter than a periodic interval.
constexpr int32_t kWarmUpDelay = 20;

ScreenshotState g_shots{};
QV_STATE_RESET(features, screenshots_reset, g_shots);

// Removes spaces and tabs from both ends, in place.
void trim_blanks(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && is_blank(text[n - 1])) text[--n] = '\0';
    size_t start = 0;
    while (start < n && is_blank(text[start])) ++start;
    if (start > 0) std::memmove(text, text + start, n - start + 1);
}

// A request option: blanks, then a signed decimal number.  Only 0 to 100
// are positions, so where it saturates does not matter.
int32_t read_option(const char* text) {
    while (is_blank(*text)) ++text;
    return read_signed(text);
}

int32_t random_percent() { return random_next() % 101; }

// Two draws of the 15-bit generator as one unsigned 32-bit number.
uint32_t random_wide() {
    const uint32_t high = static_cast<uint32_t>(random_next());
    const uint32_t low = static_cast<uint32_t>(random_next());
    return (high << 16) | low;
}

void run_stage(QvGameContext* ctx, TaskSlot& slot, uint32_t now) {
    switch (slot.stage) {
        case kStageCapture:
            CaptureStage(ctx, slot, now);
            return;
        case kStageEncode:
            EncodeStage(ctx, slot, now);
            return;
        case kStageUpload:
            UploadStage(ctx, slot, now);
            return;
        case kStageRecord:
            RecordStage(ctx, slot, now);
            return;
        default:
            slot.stage = kStageFinished;
            return;
    }
}

void release_slot(TaskSlot& slot) {
    CaptureAbandon(&slot.capture);
    release_picture(slot);
    encode_release(slot);
    image_release(slot.image);
    slot = TaskSlot{};
}

}  // namespace

// ---- image records ------------------------------------------------------------

ImageRecord* image_create() {
    auto* image = static_cast<ImageRecord*>(mem_alloc(sizeof(ImageRecord)));
    if (!image) return nullptr;
    *image = ImageRecord{};
    image->top_margin = image->left_margin = image->right_margin = image->bottom_margin = kDefaultMargin;
    image->sample_step = 1;
    return image;
}

void image_release(ImageRecord* image) {
    if (!image) return;
    mem_free(image->pixels);
    mem_free(image->canvas);
    mem_free(image);
}

// ---- state ------------------------------------------------------------------

ScreenshotState& screenshot_state() { return g_shots; }
TaskSlot& screenshot_slot(int index) { return g_shots.slots[index]; }

void screenshots_reset() {
    for (TaskSlot& slot : g_shots.slots) release_slot(slot);
    g_shots = ScreenshotState{};
}

// ---- job start and slot step ------------------------------------------------------

void StartScreenshotJob(QvGameContext* /*ctx*/, int32_t length, char* text) {
    TaskSlot* slot = nullptr;
    for (TaskSlot& s : g_shots.slots)
        if (s.stage == kStageFree) {
            slot = &s;
            break;
        }
    if (!slot || length < 1 || !text || text[0] == '\0' || text[0] == ' ') return;

    ArgList args;
    args_parse(args, text, false);
    const uint32_t seconds = args_number(args_get(args, 0));
    release_slot(*slot);
    slot->start_tick = plat::ticks();
    // The delay window wraps like the 32-bit product it is.
    const int32_t window = static_cast<int32_t>(seconds * 1000u);
    slot->delay = window > 0 ? static_cast<int32_t>(random_wide() % static_cast<uint32_t>(window)) : 0;
    copy_cut(slot->request, args.count > 1 ? args_get(args, 1) : "");
    slot->stage = kStageCapture;
    args_release(args);
}

void RunScreenshotSlots(QvGameContext* ctx, uint32_t now) {
    for (TaskSlot& slot : g_shots.slots) {
        if (slot.stage < kStageCapture) continue;
        if (tick_elapsed(now, slot.start_tick) < slot.delay) continue;
        run_stage(ctx, slot, now);
        if (slot.stage >= kStageFinished) {
            // One finished job per pass: the slots after it wait.
            release_slot(slot);
            return;
        }
    }
}

// ---- the request ------------------------------------------------------------

CaptureOptions read_request_options(char* request) {
    CaptureOptions o = kServerDefaults;
    ArgList args;
    args_parse(args, request, false);
    // Each option counts only when at least one more argument follows it.
    const int32_t n = args.count;
    if (n >= 3) o.width = static_cast<int32_t>(args_number(args_get(args, 1)));
    if (n >= 4) o.height = static_cast<int32_t>(args_number(args_get(args, 2)));
    if (n >= 5) o.x = read_option(args_get(args, 3));
    if (n >= 6) o.y = read_option(args_get(args, 4));
    if (n >= 7) o.sample_step = static_cast<int32_t>(args_number(args_get(args, 5)));
    args_release(args);

    if (o.width < kMinimumSize) o.width = kMinimumSize;
    if (o.height < kMinimumSize) o.height = kMinimumSize;
    if (o.x < 0 || o.x > 100) o.x = random_percent();
    if (o.y < 0 || o.y > 100) o.y = random_percent();
    if (o.sample_step < 1) o.sample_step = 1;
    if (o.sample_step > 4) o.sample_step = 4;
    if (o.sample_step == 3) {
        o.sample_step = random_next() % 3 + 1;
        if (o.sample_step == 3) o.sample_step = 4;
    }
    o.requested_width = o.width;
    o.requested_height = o.height;
    return o;
}

void apply_area_budget(int32_t& width, int32_t& height, int32_t sample_step) {
    const int64_t step = sample_step < 1 ? 1 : sample_step;
    while (static_cast<int64_t>(width) * height / (step * step) > kAreaBudget) {
        width = static_cast<int32_t>(static_cast<int64_t>(width) * 15 / 16);
        height = static_cast<int32_t>(static_cast<int64_t>(height) * 15 / 16);
    }
}

int32_t round_down_to_4(int32_t size) {
    while (size % 4 != 0) --size;
    return size;
}

// ---- the capture stage --------------------------------------------------------

namespace {

// The first capture of a load tells the host once more that the client starts.
void note_first_capture(QvGameContext* ctx) {
    if (g_shots.first_capture_done) return;
    g_shots.first_capture_done = 1;
    if (ctx->notify) ctx->notify(QV_NOTIFY_STARTUP);
}

// The passes after the capture: the next rows of the composed picture, and
// the stage's end once it is complete.
void continue_composition(TaskSlot& slot) {
    if (!ComposeRows(slot, kComposeBytesPerPass)) return;
    slot.stage = slot.compose.warm_up ? kStageFinished : kStageEncode;
}

// The end of a capture attempt: another attempt in a later pass after a
// failure that may mend, else the composition over the next passes.
void finish_capture(QvGameContext* ctx, TaskSlot& slot, bool captured) {
    char(&caption)[kCaptionLines][kCaptionLineSize] = g_shots.caption;
    if (!captured) {
        if (std::strstr(caption[3], capture_final_failure_marker())) slot.capture_attempts = kFinalFailureAttempts;
        if (caption[4][0] == '\0') copy_cut(caption[4], capture_failure_note());
        ++slot.capture_attempts;
        if (slot.capture_attempts < kCaptureTries) {
            // The warm-up takes no second attempt.
            if (slot.compose.warm_up) slot.stage = kStageFinished;
            return;
        }
    }
    if (!ComposeBegin(ctx, slot, captured)) slot.stage = kStageFinished;
}

// The captured rows' buffer is sized for the canvas they become.
uint64_t canvas_room(const ImageRecord& record, const void* slot) {
    return PlannedCanvasSize(*static_cast<const TaskSlot*>(slot), record);
}

// The passes after the fetch: the next rows of the captured picture.
void continue_capture(QvGameContext* ctx, TaskSlot& slot, uint32_t max_bytes) {
    const int result = CaptureContinue(slot.image, &slot.capture, max_bytes, g_shots.caption[3]);
    if (result != kCaptureConverting) finish_capture(ctx, slot, result == kCaptureDone);
}

}  // namespace

void CaptureStage(QvGameContext* ctx, TaskSlot& slot, uint32_t now) {
    if (slot.compose.active) return continue_composition(slot);
    if (slot.capture.active) return continue_capture(ctx, slot, kCaptureBytesPerPass);
    // Another slot's capture still converts out of the screen's copy: this
    // one starts once it is done.
    if (capture_converting()) return;
    // A screen not reached yet (the first capture, or the display went
    // away) is reached over passes of their own; the read follows in the
    // first pass that finds nothing left to do.
    const plat::ScreenBackend& screen = plat::screen();
    if (screen.reach && screen.reach() == plat::kScreenReaching) return;
    random_seed(now);
    note_first_capture(ctx);
    trim_blanks(slot.request);
    CaptureOptions o = kServerDefaults;
    slot.capture_time = plat::calendar_seconds();

    if (slot.request[0] != '\0') {
        if (!proto::request_number_passes(args_number(slot.request), static_cast<uint32_t>(ctx->key_params[2]))) {
            slot.stage = kStageFinished;  // not ours to answer: nothing is shown or sent
            return;
        }
        ArgList args;
        args_parse(args, slot.request, false);
        slot.request_number = static_cast<int32_t>(args_number(args_get(args, 0)));
        args_release(args);
        o = read_request_options(slot.request);
        apply_area_budget(o.width, o.height, o.sample_step);
    } else {
        const ScreenshotOptions& p = settings().ss_options;
        o = CaptureOptions{p.width, p.height, p.x, p.y, p.sample_step, p.width, p.height};
    }

    BuildCaptionLines(ctx, slot, o);
    o.width = round_down_to_4(o.width);
    o.height = round_down_to_4(o.height);

    image_release(slot.image);
    slot.image = image_create();
    if (!slot.image) return;  // tried again in a later pass

    // The screen is read in this pass; its rows are converted in bounded
    // pieces, the first of them in this pass too, and the picture is
    // composed in the passes after that.
    const CaptureRoom room{canvas_room, &slot};
    const int begun = CaptureBegin(slot.image, o.width, o.height, o.x, o.y, o.sample_step, g_shots.caption[3],
                                   &slot.capture, &room);
    if (begun == kCaptureConverting)
        continue_capture(ctx, slot, kCaptureFirstBytes);
    else
        finish_capture(ctx, slot, false);
}

void RunWarmUpCapture(QvGameContext* ctx, uint32_t now) {
    // What the capture stage does first, before the screen: the seed and
    // the first capture's notify.
    random_seed(now);
    note_first_capture(ctx);
    TaskSlot& slot = g_shots.slots[0];
    slot.request[0] = '\0';
    slot.start_tick = now;
    slot.compose.warm_up = 1;
    // A slot at the capture stage, so that the passes after this one carry
    // it on (a free slot is skipped by them and taken by the next job):
    // reaching the screen, reading it, converting and composing, each over
    // passes of their own, after which the slot is released, never encoded
    // or sent.  The delay keeps all of it out of the start-up call, whose
    // own periodic passes would otherwise begin it.
    slot.delay = kWarmUpDelay;
    slot.stage = kStageCapture;
}

}  // namespace qv
