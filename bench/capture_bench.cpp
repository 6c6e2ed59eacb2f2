// capture_bench.cpp -- the cost of one screen capture per pixel format: the
// row copy from the locked surface, the sampling and the conversion to
// 8-bit red, green and blue, over the fake screen.  Run by hand
// (build/linux/bin/qv_bench); the test runs run it once, briefly.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "fake_screen.h"
#include "features/screenshots/capture.h"
#include "features/screenshots/image.h"
#include "base/util/memory.h"

namespace {

// A 1024 x 768 screen in the given format with a 800 x 600 game window;
// every pixel differs from its neighbour, so the capture succeeds.
void setup_screen(qvtest::FakeScreen& screen, uint32_t depth, bool palette) {
    screen = qvtest::FakeScreen{};
    screen.set_surface(1024, 768, depth);
    for (uint32_t y = 0; y < 768; ++y)
        for (uint32_t x = 0; x < 1024; ++x) screen.put(x, y, (x * 2654435761u) ^ (y * 40503u));
    screen.has_palette = palette;
    for (int i = 0; i < qv::plat::kPaletteEntries; ++i)
        screen.palette[i] = screen.system[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 0x40, 0};
    screen.normal = {112, 84, 912, 684};
}

// Arguments: bit depth, sample step, whether an 8-bit surface has a palette.
void BM_Capture(benchmark::State& state) {
    const auto depth = static_cast<uint32_t>(state.range(0));
    const auto step = static_cast<int32_t>(state.range(1));
    qvtest::FakeScreen screen;
    setup_screen(screen, depth, state.range(2) != 0);
    qvtest::install_fake_screen(&screen);

    qv::ImageRecord record{};
    record.sample_step = 1;
    char text[256];
    int captured = 0;
    for (auto _ : state) {
        screen.calls.clear();
        captured += qv::CaptureScreen(&record, 640, 480, 50, 50, step, text, nullptr);
        benchmark::DoNotOptimize(record.pixels);
    }
    if (captured != static_cast<int>(state.iterations())) state.SkipWithError(text);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 640 * 480);
    state.SetLabel(std::to_string(depth) + " bits, step " + std::to_string(step));

    qvtest::install_fake_screen(nullptr);
    qv::mem_free(record.pixels);
    qv::mem_free(record.canvas);
}

BENCHMARK(BM_Capture)
    ->ArgNames({"depth", "step", "palette"})
    ->Args({8, 1, 1})
    ->Args({8, 1, 0})
    ->Args({15, 1, 0})
    ->Args({16, 1, 0})
    ->Args({24, 1, 0})
    ->Args({32, 1, 0})
    ->Args({32, 2, 0})
    ->Args({32, 4, 0});

}  // namespace
