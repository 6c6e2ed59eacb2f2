// frame_bench.cpp -- qv_frame_bench: the client's share of single `ca` calls
// while whole screenshot jobs run, under a real X display with the reference
// host's game window in front.  Run by hand through bench/frame_bench.sh,
// which starts Xvfb at the screen size under test; the test runs run it once,
// briefly (--quick).
//
//   qv_frame_bench [--jobs N] [--dir DIR] [--options "W H X Y STEP"]... [--quick]
//
// --quick (the test runs' brief run) times fewer idle calls and a smaller
// rule batch.
//
// The program is its own host: the host kit's game context, the client
// linked in (so that the stage of every slot can be read between calls),
// the game window of tools/refhost, and frames at 125 a second.  It starts
// the client (the first `ca`; the warm-up capture follows over the passes
// after it, each timed), then for every option set runs N player jobs
// (qv_SsOptions, qv_GetSs) to their end.
//
// Printed per stage and overall: median, p99 and maximum client time per
// `ca`, the calls over 1, 4 and 8 ms, and the peak heap added during a job
// (every malloc of the process is counted, Xlib's included) with the stage
// that reached it.  Then, side by
// side in the same run: the capture stage against a shared-memory fetch of
// the same region, the PNG CRC against zlib's crc32, and the encode stage
// against zlib's compress of the same picture, as ratios.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/syscall.h>
#include <sys/shm.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/client_state.h"
#include "base/platform/screen.h"
#include "base/util/memory.h"
#include "features/screenshots/capture.h"
#include "features/screenshots/compose.h"
#include "features/screenshots/image.h"
#include "features/screenshots/jobs.h"
#include "features/screenshots/png_writer.h"
#include "hostkit/host_kit.h"
#include "refhost/scene.h"
#include "refhost/window.h"
#include "top/dispatcher.h"
#include "top/frame_pass.h"

extern "C" int32_t QV_CDECL cb(QvGameContext* ctx, int32_t code, int32_t arg, char* text, int32_t retries);
extern "C" int32_t QV_CDECL ca(QvGameContext* ctx, int32_t budget_ms);

// ---- heap accounting ------------------------------------------------------------
// Every allocation of the process passes through these, so the peak seen
// during a job includes buffers that live only inside one call.

namespace {
std::atomic<long long> g_heap_in_use{0};
std::atomic<long long> g_heap_peak{0};
// The stage of the job while the client's call runs (0: no job's stage, -1:
// outside a call), and where the peak was reached.
std::atomic<int> g_call_stage{-1};
std::atomic<int> g_peak_stage{-1};
// Allocations made by the benchmark's own thread while counting is on.
thread_local bool t_count_allocations = false;
thread_local long long t_allocations = 0;

void heap_add(void* p) {
    if (!p) return;
    if (t_count_allocations) ++t_allocations;
    const long long now = g_heap_in_use.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_heap_peak.load();
    while (now > peak) {
        if (g_heap_peak.compare_exchange_weak(peak, now)) {
            g_peak_stage = g_call_stage.load();
            break;
        }
    }
}
void heap_remove(void* p) {
    if (p) g_heap_in_use.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

#include "heap_hooks.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFrame = std::chrono::microseconds(8000);  // 125 frames a second
constexpr int32_t kBudgetMs = 8;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// ---- figures ---------------------------------------------------------------------

struct Series {
    const char* name;
    std::vector<double> ms;
};

enum Kind { kStartup, kCapture, kEncode, kUpload, kRecord, kIdle, kKinds };
Series g_series[kKinds] = {{"start-up (warm-up)", {}}, {"capture stage", {}}, {"encode stage", {}},
                           {"upload stage", {}},       {"record stage", {}},  {"other calls", {}}};
// The capture stage's calls by what they did: read the screen, convert
// fetched rows, compose the picture.
enum CapturePart { kReadPass, kConvertPass, kComposePass, kParts };
Series g_parts[kParts] = {{"  reading the screen", {}}, {"  converting rows", {}}, {"  composing", {}}};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void print_row(const char* name, const std::vector<double>& v) {
    const auto over = [&](double limit) { return std::count_if(v.begin(), v.end(), [&](double x) { return x > limit; }); };
    std::printf("| %-20s | %7zu | %8.3f | %8.3f | %8.3f | %5ld | %5ld | %5ld |\n", name, v.size(), percentile(v, 0.5),
                percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()), static_cast<long>(over(1)),
                static_cast<long>(over(4)), static_cast<long>(over(8)));
}

// ---- driving the client ----------------------------------------------------------

qvhost::FakeHost g_host;
Clock::time_point g_next_frame;

// The stage a call works on: the lowest active stage of a job slot.
int active_stage() {
    int stage = 0;
    for (int i = 0; i < qv::kTaskSlots; ++i) {
        const int s = qv::screenshot_slot(i).stage;
        if (s >= qv::kStageCapture && s <= qv::kStageRecord && (stage == 0 || s < stage)) stage = s;
    }
    return stage;
}

// One frame: the window's events, one timed `ca`, then the wait for the
// next frame.  Returns the client time of the call.
// The system's screen behind a proxy that adds up the time spent in it, so
// that the start-up call and the warm-up's passes can be split into screen
// work and the rest.
double g_screen_ms = 0;
const qv::plat::ScreenBackend* g_native = nullptr;
template <auto Member, typename... Args>
auto timed(Args... args) {
    const auto t0 = Clock::now();
    if constexpr (std::is_void_v<decltype((g_native->*Member)(args...))>) {
        (g_native->*Member)(args...);
        g_screen_ms += ms_since(t0);
    } else {
        auto result = (g_native->*Member)(args...);
        g_screen_ms += ms_since(t0);
        return result;
    }
}
using B = qv::plat::ScreenBackend;
const B kTimedScreen = {
    timed<&B::foreground_window, qv::plat::ScreenSession*, qv::plat::ScreenWindow*>,
    timed<&B::window_is_own, qv::plat::ScreenSession*, qv::plat::ScreenWindow>,
    timed<&B::window_placement, qv::plat::ScreenSession*, qv::plat::ScreenWindow, qv::plat::ScreenPlacement*>,
    timed<&B::open_surface, qv::plat::ScreenSession*>,
    timed<&B::lock_surface, qv::plat::ScreenSession*, const qv::plat::ScreenRect*, qv::plat::ScreenLock*>,
    timed<&B::unlock_surface, qv::plat::ScreenSession*>,
    timed<&B::surface_palette, qv::plat::ScreenSession*, qv::plat::ScreenColour*>,
    timed<&B::system_palette, qv::plat::ScreenSession*, qv::plat::ScreenColour*>,
    timed<&B::release, qv::plat::ScreenSession*>,
    timed<&B::screen_size, qv::plat::ScreenSession*, uint32_t*, uint32_t*>,
    timed<&B::reach>,
};

// What the capture stage's next call does: convert or compose when a slot
// is at it, else read the screen.
CapturePart capture_part() {
    for (int i = 0; i < qv::kTaskSlots; ++i) {
        const qv::TaskSlot& slot = qv::screenshot_slot(i);
        if (slot.stage != qv::kStageCapture) continue;
        if (slot.capture.active) return kConvertPass;
        if (slot.compose.active) return kComposePass;
    }
    return kReadPass;
}

double frame(Kind forced = kKinds) {
    qvwin::window_pump();
    const int stage = active_stage();
    const CapturePart part = capture_part();
    const uint32_t pass_before = qv::frame_state().last_pass;
    g_call_stage = stage;
    const auto t0 = Clock::now();
    ca(&g_host.ctx, kBudgetMs);
    const double took = ms_since(t0);
    g_call_stage = -1;
    Kind kind = kIdle;
    // A call is charged to a stage when it ran the periodic pass or moved
    // the job on; a call that started a job (and captured it) is the
    // capture's, whether the job left the stage in it or composes later.
    const int after = active_stage();
    const bool periodic = qv::frame_state().last_pass != pass_before && qv::frame_state().parity == 0;
    if (forced != kKinds)
        kind = forced;
    else if (stage >= qv::kStageCapture && (periodic || after != stage))
        kind = static_cast<Kind>(stage);
    else if (stage == 0 && after >= qv::kStageCapture)
        kind = kCapture;
    g_series[kind].ms.push_back(took);
    if (kind == kCapture) g_parts[part].ms.push_back(took);
    g_next_frame += kFrame;
    std::this_thread::sleep_until(g_next_frame);
    return took;
}

void command(const std::string& line) {
    std::string text = line;
    cb(&g_host.ctx, QV_EVENT_COMMAND, static_cast<int32_t>(text.size()), text.data(), 0);
}

// ---- side-by-side references --------------------------------------------------------

// Median time of a shared-memory fetch of a w x h region at (x, y) of the
// root window; 0 when the server has no shared memory.
double shm_region_fetch_ms(int x, int y, int w, int h) {
    Display* d = XOpenDisplay(nullptr);
    if (!d || !XShmQueryExtension(d)) {
        if (d) XCloseDisplay(d);
        return 0;
    }
    const int screen = DefaultScreen(d);
    XShmSegmentInfo info{};
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &info, static_cast<unsigned>(w), static_cast<unsigned>(h));
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    std::vector<double> times;
    for (int i = 0; i < 41; ++i) {
        const auto t0 = Clock::now();
        XShmGetImage(d, DefaultRootWindow(d), image, x, y, AllPlanes);
        times.push_back(ms_since(t0));
    }
    XShmDetach(d, &info);
    XSync(d, False);
    shmdt(info.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    XCloseDisplay(d);
    return percentile(times, 0.5);
}

template <typename Fn>
double median_ms(int runs, Fn fn) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        times.push_back(ms_since(t0));
    }
    return percentile(times, 0.5);
}

// The medians of two operations timed in turns, so that neither is favoured
// by running first (a cold cache, a clock still rising).
template <typename A, typename B>
std::pair<double, double> medians_in_turns(int runs, A a, B b) {
    std::vector<double> times_a, times_b;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        a();
        times_a.push_back(ms_since(t0));
        t0 = Clock::now();
        b();
        times_b.push_back(ms_since(t0));
    }
    return {percentile(times_a, 0.5), percentile(times_b, 0.5)};
}

// A photo-like composed picture: every byte of it varies.
std::vector<uint8_t> noisy_picture(uint32_t width, uint32_t height) {
    std::vector<uint8_t> raw(static_cast<size_t>(height) * (3 * width + 1), 0);
    uint32_t seed = 12345;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (i % (3 * width + 1) == 0) continue;
        seed = seed * 1103515245u + 12345u;
        raw[i] = static_cast<uint8_t>((seed >> 16) & 0x3F) + static_cast<uint8_t>(i % 97);
    }
    return raw;
}

void references(int region_w, int region_h) {
    std::printf("\nSide by side in the same run (medians):\n");
    const std::vector<double>& capture = g_series[kCapture].ms;
    const double shm = shm_region_fetch_ms(qvscene::kLeft, qvscene::kTop, region_w, region_h);
    const double cap = percentile(capture, 0.5);
    // The capture alone (CaptureScreen: fetch, sampling, conversion), without
    // the caption and composition that the capture stage adds.
    qv::ImageRecord record{};
    char text[256];
    const double capture_alone = median_ms(41, [&] {
        record.sample_step = 1;
        qv::CaptureScreen(&record, region_w, region_h, 0, 0, 1, text, &g_host.ctx);
    });
    // Its first part alone: the screen read, the conversion still to do.
    qv::CaptureProgress progress{};
    const double begin_alone = median_ms(41, [&] {
        qv::CaptureBegin(&record, region_w, region_h, 0, 0, 1, text, &progress);
        qv::CaptureAbandon(&progress);
    });
    // What the kernel charges the first writes to a fresh buffer of the
    // captured rows' size: the capture allocates one for every picture, and
    // allocations this large are mapped afresh each time.
    const size_t rows_bytes = record.captured_size;
    const double fresh_memory = median_ms(41, [&] {
        auto* fresh = static_cast<volatile uint8_t*>(qv::mem_alloc(rows_bytes));
        if (!fresh) return;
        for (size_t i = 0; i < rows_bytes; i += 4096) fresh[i] = 1;
        qv::mem_free(const_cast<uint8_t*>(fresh));
    });
    qv::mem_free(record.pixels);
    qv::mem_free(record.canvas);
    // The caption lines that the read pass builds before the capture.
    qv::TaskSlot caption_slot{};
    const qv::CaptureOptions caption_options{640, 480, 50, 50, 1, 640, 480};
    const double caption_ms = median_ms(41, [&] { qv::BuildCaptionLines(&g_host.ctx, caption_slot, caption_options); });
    std::printf("  caption lines of the read pass %.3f ms\n", caption_ms);
    // The backend's steps of one capture, each on its own.
    {
        const qv::plat::ScreenBackend& screen = qv::plat::screen();
        double step_ms[6] = {};
        const int runs = 41;
        std::vector<double> per[6];
        for (int i = 0; i < runs; ++i) {
            qv::plat::ScreenSession session{};
            qv::plat::ScreenWindow window = 0;
            qv::plat::ScreenPlacement placement{};
            qv::plat::ScreenLock lock{};
            const qv::plat::ScreenRect region{qvscene::kLeft, qvscene::kTop, qvscene::kLeft + region_w,
                                              qvscene::kTop + region_h};
            auto t = Clock::now();
            screen.foreground_window(&session, &window);
            per[0].push_back(ms_since(t));
            t = Clock::now();
            screen.window_is_own(&session, window);
            per[1].push_back(ms_since(t));
            t = Clock::now();
            screen.window_placement(&session, window, &placement);
            per[2].push_back(ms_since(t));
            t = Clock::now();
            screen.open_surface(&session);
            screen.lock_surface(&session, &region, &lock);
            per[3].push_back(ms_since(t));
            t = Clock::now();
            screen.unlock_surface(&session);
            screen.release(&session);
            per[4].push_back(ms_since(t));
        }
        for (int k = 0; k < 5; ++k) step_ms[k] = percentile(per[k], 0.5);
        std::printf("  capture steps (medians): foreground %.3f, own %.3f, placement %.3f, region fetch %.3f, "
                    "release %.3f ms\n", step_ms[0], step_ms[1], step_ms[2], step_ms[3], step_ms[4]);
    }
    std::printf("  shared-memory fetch of the %dx%d region %.3f ms; CaptureScreen of it %.3f ms: ratio %.2f; "
                "its screen read (CaptureBegin) %.3f ms: ratio %.2f; "
                "capture stage per call (median, first option set) %.3f ms: ratio %.2f\n",
                region_w, region_h, shm, capture_alone, shm > 0 ? capture_alone / shm : 0.0, begin_alone,
                shm > 0 ? begin_alone / shm : 0.0, cap, shm > 0 ? cap / shm : 0.0);
    std::printf("  first writes to a fresh buffer of the captured rows' size (%.2f MB) %.3f ms; "
                "CaptureScreen without them %.3f ms: ratio %.2f\n",
                rows_bytes / 1048576.0, fresh_memory, capture_alone - fresh_memory,
                shm > 0 ? (capture_alone - fresh_memory) / shm : 0.0);

    std::vector<uint8_t> bytes(4u << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    volatile uint32_t sink = 0;
    const auto [ours, zlib] = medians_in_turns(
        21, [&] { sink = sink + qv::Crc32(bytes.data(), static_cast<int32_t>(bytes.size())); },
        [&] { sink = sink + static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))); });
    std::printf("  CRC of 4 MiB: Crc32 %.3f ms, zlib crc32 %.3f ms: ratio %.2f\n", ours, zlib, ours / zlib);

    // The encode stage over all its passes against one compress call.
    const uint32_t pw = 660, ph = 596;  // a 640x480 capture with its frame and caption
    const std::vector<uint8_t> raw = noisy_picture(pw, ph);
    qv::TaskSlot slot{};
    slot.image = qv::image_create();
    qv::ImageRecord* im = slot.image;
    im->image_width = 640;
    im->image_height = 480;
    im->bottom_margin = 106;
    int passes = 0;
    double stage_worst = 0;
    const double stage = median_ms(11, [&] {
        if (im->canvas_capacity < raw.size()) {
            qv::mem_free(im->canvas);
            im->canvas = static_cast<uint8_t*>(qv::mem_alloc(raw.size()));
            im->canvas_capacity = static_cast<uint32_t>(raw.size());
        }
        std::memcpy(im->canvas, raw.data(), raw.size());
        im->canvas_size = static_cast<uint32_t>(raw.size());
        slot.stage = qv::kStageEncode;
        passes = 0;
        while (slot.stage == qv::kStageEncode) {
            const auto t0 = Clock::now();
            qv::EncodeStage(&g_host.ctx, slot, 0);
            stage_worst = std::max(stage_worst, ms_since(t0));
            ++passes;
        }
    });
    std::vector<uint8_t> out(compressBound(static_cast<uLong>(raw.size())));
    const double alone = median_ms(11, [&] {
        uLongf length = static_cast<uLongf>(out.size());
        compress(out.data(), &length, raw.data(), static_cast<uLong>(raw.size()));
    });
    std::printf("  encode of a photo-like %ux%u picture: stage %.3f ms in %d passes (worst pass %.3f ms), "
                "zlib compress %.3f ms: ratio %.2f\n",
                pw, ph, stage - 0.0, passes, stage_worst, alone, stage / alone);
    qv::image_release(slot.image);

    // The heap one such picture takes from the composed canvas to the PNG
    // (a fresh record, as a job has): the canvas, the stream's staging
    // buffer and zlib's working memory at once.
    const long long before = g_heap_in_use.load();
    g_heap_peak = before;
    slot = qv::TaskSlot{};
    slot.image = qv::image_create();
    im = slot.image;
    im->image_width = 640;
    im->image_height = 480;
    im->bottom_margin = 106;
    im->canvas = static_cast<uint8_t*>(qv::mem_alloc(raw.size()));
    im->canvas_capacity = static_cast<uint32_t>(raw.size());
    std::memcpy(im->canvas, raw.data(), raw.size());
    im->canvas_size = static_cast<uint32_t>(raw.size());
    slot.stage = qv::kStageEncode;
    while (slot.stage == qv::kStageEncode) qv::EncodeStage(&g_host.ctx, slot, 0);
    std::printf("  heap of that picture's encode: peak %.2f MB over the heap before its canvas (canvas %.2f MB, "
                "stream staging buffer %.2f MB, PNG %.2f MB)\n",
                static_cast<double>(g_heap_peak.load() - before) / 1e6, static_cast<double>(im->canvas_capacity) / 1e6,
                static_cast<double>(im->pixels_capacity) / 1e6, static_cast<double>(im->png_size) / 1e6);
    qv::image_release(slot.image);
}

// A 'K' message of the given number of rules through the dispatcher, then
// the frames whose periodic passes check them one after another, three
// times round.
void rule_batch(int rules) {
    std::string message(1, 'K');
    for (int i = 0; i < rules; ++i) message += std::to_string(i) + (i % 2 ? " rate in 0 30000\n" : " name include Pl\n");
    message.pop_back();
    std::vector<double> frames;
    qvwin::window_pump();
    const auto t0 = Clock::now();
    qv::DispatchServerMessage(&g_host.ctx, static_cast<int32_t>(message.size()), message.data());
    const double dispatch = ms_since(t0);
    g_next_frame = Clock::now();
    for (int i = 0; i < 3 * 2 * rules; ++i) frames.push_back(frame(kIdle));
    std::printf("\n%d-rule batch: the 'K' message through the dispatcher %.3f ms; the %zu frames after it: "
                "median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                rules, dispatch, frames.size(), percentile(frames, 0.5), percentile(frames, 0.99),
                *std::max_element(frames.begin(), frames.end()));
}

}  // namespace

// One idle call, in a function of its own so that an instruction counter
// outside the process can be limited to it (bench/frame_bench.sh
// --instructions runs the benchmark under callgrind with
// --toggle-collect=qv_bench_idle_ca).
extern "C" __attribute__((noinline)) void qv_bench_idle_ca() { ca(&g_host.ctx, kBudgetMs); }

namespace {

// Instructions of idle calls (user space, this thread), where the kernel
// lets a process count them; and the allocations they make.
void idle_calls(int calls) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    std::vector<double> instructions;
    long long allocations = 0;
    // The host kit logs every query the client makes; its log grows on the
    // host's side, which is not the client allocating.
    g_host.queries.clear();
    g_host.queries.reserve(16 * calls);
    g_next_frame = Clock::now();
    for (int i = 0; i < calls; ++i) {
        qvwin::window_pump();
        uint64_t count = 0;
        if (fd >= 0) {
            ioctl(fd, PERF_EVENT_IOC_RESET, 0);
            ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
        }
        t_allocations = 0;
        t_count_allocations = true;
        qv_bench_idle_ca();
        t_count_allocations = false;
        if (fd >= 0) {
            ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
            if (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count))
                instructions.push_back(static_cast<double>(count));
        }
        allocations += t_allocations;
        g_next_frame += kFrame;
        std::this_thread::sleep_until(g_next_frame);
    }
    std::printf("Idle calls (%d, no job, no rules): %lld allocations; ", calls, allocations);
    if (fd < 0 || instructions.empty())
        std::printf("instructions not counted (perf_event_open: %s)\n", std::strerror(errno));
    else
        std::printf("instructions per call: median %.0f, p99 %.0f, max %.0f\n", percentile(instructions, 0.5),
                    percentile(instructions, 0.99), *std::max_element(instructions.begin(), instructions.end()));
    if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    int jobs = 20;
    bool quick = false;
    std::string dir = "/tmp/qv_frame_bench";
    std::vector<std::string> option_sets;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else if (std::strcmp(argv[i], "--jobs") == 0 && more) jobs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--dir") == 0 && more) dir = argv[++i];
        else if (std::strcmp(argv[i], "--options") == 0 && more) option_sets.push_back(argv[++i]);
    }
    if (option_sets.empty()) option_sets = {"640 480 0 0 1"};

    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/qv");
    // The client reads its switch table from its directory: enabled.
    if (FILE* f = std::fopen((dir + "/qv/qvclgame.cfg").c_str(), "wb")) {
        std::fputs("cl_quorvane 1\r\n", f);
        std::fclose(f);
    }
    const std::string client_dir = dir + "/qv/";
    qvhost::init_host(g_host, dir.c_str(), dir.c_str(), client_dir.c_str());
    qvhost::add_cvar(g_host, "name", "Player");
    qvhost::add_cvar(g_host, "r_gamma", "1.2");

    char why[256] = {};
    if (!qvwin::window_open("Quorvane frame benchmark", why, sizeof why)) {
        std::fprintf(stderr, "qv_frame_bench: no window: %s\n", why);
        return 1;
    }
    Display* d = XOpenDisplay(nullptr);
    const int screen_w = d ? DisplayWidth(d, DefaultScreen(d)) : 0;
    const int screen_h = d ? DisplayHeight(d, DefaultScreen(d)) : 0;
    if (d) XCloseDisplay(d);

    g_next_frame = Clock::now();
    for (int i = 0; i < 200 && !qvwin::window_shown(); ++i) {
        qvwin::window_pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g_next_frame = Clock::now();
    const long long heap_before_start = g_heap_in_use.load();
    g_heap_peak = heap_before_start;
    g_native = &qv::plat::native_screen_backend();
    qv::plat::set_screen_backend(&kTimedScreen);
    frame(kStartup);  // initialises the client and sets up the warm-up capture
    const double startup_screen_ms = g_screen_ms;
    // The warm-up's passes after start-up: reaching the screen, reading it,
    // converting and composing; the slot is released, start-up settles.
    std::string warm_up;
    double warm_up_worst = 0;
    for (int i = 0, after = 0; i < 2000 && after < 50; ++i) {
        const bool busy = qv::screenshot_slot(0).stage == qv::kStageCapture;
        if (!busy) ++after;
        const uint32_t pass_before = qv::frame_state().last_pass;
        g_screen_ms = 0;
        const double took = frame();
        if (!busy || qv::frame_state().last_pass == pass_before || qv::frame_state().parity != 0) continue;
        char entry[64];
        std::snprintf(entry, sizeof entry, "%s%.3f (screen %.3f)", warm_up.empty() ? "" : ", ", took, g_screen_ms);
        warm_up += entry;
        warm_up_worst = std::max(warm_up_worst, took);
    }
    qv::plat::set_screen_backend(nullptr);
    const long long startup_heap = g_heap_peak.load() - heap_before_start;

    std::printf("Screen %dx%d, game window %dx%d at %d,%d, %d jobs per option set, 125 frames a second\n\n", screen_w,
                screen_h, qvscene::kWidth, qvscene::kHeight, qvscene::kLeft, qvscene::kTop, jobs);
    std::printf("Start-up: first `ca` %.3f ms (of it screen calls %.3f ms), peak heap added %.2f MB (with the "
                "warm-up's passes)\n",
                g_series[kStartup].ms[0], startup_screen_ms, static_cast<double>(startup_heap) / 1e6);
    std::printf("Warm-up passes after start-up, ms per call: %s; worst %.3f ms\n", warm_up.c_str(), warm_up_worst);
    std::vector<double> all = g_series[kStartup].ms;
    std::vector<double> captures;
    // The host kit's log of the client's queries and the benchmark's own
    // series grow on the host's side while the jobs run; room is made for
    // them first, so that a job's peak heap is the client's (the log, never
    // emptied, doubled inside jobs and added up to 1.4 MB to their peaks).
    const size_t frames_per_set = static_cast<size_t>(jobs) * 5600;
    for (int k = kCapture; k < kKinds; ++k) g_series[k].ms.reserve(frames_per_set);
    for (Series& part : g_parts) part.ms.reserve(frames_per_set);
    g_host.queries.reserve(1 << 16);
    for (const std::string& options : option_sets) {
        for (int k = kCapture; k < kKinds; ++k) g_series[k].ms.clear();
        for (Series& part : g_parts) part.ms.clear();
        long long worst_heap = 0;
        int worst_stage = -1;
        for (int j = 0; j < jobs; ++j) {
            g_host.queries.clear();
            g_host.console.clear();
            const long long before = g_heap_in_use.load();
            g_heap_peak = before;
            g_peak_stage = -1;
            command("qv_SsOptions " + options);
            command("qv_GetSs");
            int frames = 0;
            do {
                frame();
            } while (active_stage() == 0 && ++frames < 500);
            while (active_stage() != 0 && ++frames < 5000) frame();
            if (g_heap_peak.load() - before > worst_heap) {
                worst_heap = g_heap_peak.load() - before;
                worst_stage = g_peak_stage.load();
            }
        }
        static const char* const kStageNames[] = {"outside the client's calls", "a call outside the job's stages",
                                                  "capture", "encode", "upload", "record"};
        std::printf("\nJobs with qv_SsOptions %s: peak heap added during a job %.2f MB (reached in: %s); client time "
                    "per `ca` in ms:\n\n",
                    options.c_str(), static_cast<double>(worst_heap) / 1e6,
                    worst_stage >= -1 && worst_stage <= 4 ? kStageNames[worst_stage + 1] : "?");
        std::printf("| %-20s | %7s | %8s | %8s | %8s | %5s | %5s | %5s |\n", "calls", "count", "median", "p99", "max",
                    ">1ms", ">4ms", ">8ms");
        std::printf("|----------------------|--------:|---------:|---------:|---------:|------:|------:|------:|\n");
        std::vector<double> set;
        for (int k = kCapture; k < kKinds; ++k) {
            print_row(g_series[k].name, g_series[k].ms);
            if (k == kCapture)
                for (const Series& part : g_parts) print_row(part.name, part.ms);
            set.insert(set.end(), g_series[k].ms.begin(), g_series[k].ms.end());
        }
        print_row("all calls", set);
        all.insert(all.end(), set.begin(), set.end());
        if (captures.empty()) captures = g_series[kCapture].ms;  // the first set: the window's region
    }
    std::printf("\nEvery call of the run: ");
    std::printf("median %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(all, 0.5), percentile(all, 0.99),
                *std::max_element(all.begin(), all.end()));
    g_series[kCapture].ms = captures;

    idle_calls(quick ? 100 : 1000);
    rule_batch(quick ? 16 : 256);
    references(qvscene::kWidth, qvscene::kHeight);
    qvwin::window_close();
    return 0;
}
