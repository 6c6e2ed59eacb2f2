// encode_bench.cpp -- the encode stage (zlib compression of the composed
// picture plus the PNG chunks and their CRCs) against zlib's compress alone
// on the same picture, so the writer's own share of the cost is visible.
// Run by hand (build/linux/bin/qv_bench); the test runs run it once, briefly.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "features/screenshots/image.h"
#include "features/screenshots/png_writer.h"
#include "base/util/memory.h"

namespace {

// A composed picture as the capture stage leaves it: 10-pixel margins
// around a width x height picture with a caption-like band of flat colour,
// rows of a filter byte 0 and red, green, blue.
std::vector<uint8_t> composed_picture(uint32_t width, uint32_t height, uint32_t& png_width, uint32_t& png_height) {
    png_width = 10 + width + 10;
    png_height = 10 + height + 60;
    std::vector<uint8_t> raw(static_cast<size_t>(png_height) * (3 * png_width + 1), 0);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = raw.data() + static_cast<size_t>(y + 10) * (3 * png_width + 1) + 1 + 3 * 10;
        for (uint32_t x = 0; x < width; ++x) {
            row[3 * x] = static_cast<uint8_t>(x * 3 + y);
            row[3 * x + 1] = static_cast<uint8_t>((x ^ y) * 7);
            row[3 * x + 2] = static_cast<uint8_t>(y * 2);
        }
    }
    return raw;
}

// Argument: picture width (height is 3/4 of it).  The stage takes its
// share of the picture per pass, so one iteration is every pass of one
// picture, as the job runs them.
void BM_EncodeStage(benchmark::State& state) {
    const auto width = static_cast<uint32_t>(state.range(0));
    uint32_t png_width = 0, png_height = 0;
    const std::vector<uint8_t> raw = composed_picture(width, width * 3 / 4, png_width, png_height);

    qv::TaskSlot slot{};
    slot.image = qv::image_create();
    qv::ImageRecord* im = slot.image;
    im->image_width = static_cast<uint16_t>(width);
    im->image_height = static_cast<uint16_t>(width * 3 / 4);
    im->bottom_margin = 60;
    uint64_t passes = 0;
    for (auto _ : state) {
        state.PauseTiming();  // the stage writes the PNG over the picture
        if (im->canvas_capacity < raw.size()) {
            qv::mem_free(im->canvas);
            im->canvas = static_cast<uint8_t*>(qv::mem_alloc(raw.size()));
            im->canvas_capacity = static_cast<uint32_t>(raw.size());
        }
        std::memcpy(im->canvas, raw.data(), raw.size());
        im->canvas_size = static_cast<uint32_t>(raw.size());
        slot.stage = qv::kStageEncode;
        state.ResumeTiming();
        // A picture of raw bytes takes about raw / kEncodeInputPerPass
        // passes; twice that and more means the stage no longer moves on.
        const uint64_t pass_limit = 2 + 2 * raw.size() / qv::kEncodeInputPerPass;
        uint64_t pass = 0;
        while (slot.stage == qv::kStageEncode && pass < pass_limit) {
            qv::EncodeStage(nullptr, slot, 0);
            ++pass;
        }
        passes = pass;
        benchmark::DoNotOptimize(im->canvas);
        if (slot.stage != qv::kStageUpload) {
            state.SkipWithError("the encode stage failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
    state.counters["png_bytes"] = im->png_size;
    state.counters["passes"] = static_cast<double>(passes);
    qv::image_release(slot.image);
}

void BM_ZlibCompressAlone(benchmark::State& state) {
    const auto width = static_cast<uint32_t>(state.range(0));
    uint32_t png_width = 0, png_height = 0;
    const std::vector<uint8_t> raw = composed_picture(width, width * 3 / 4, png_width, png_height);
    std::vector<uint8_t> out(compressBound(static_cast<uLong>(raw.size())));
    uLongf length = 0;
    for (auto _ : state) {
        length = static_cast<uLongf>(out.size());
        if (compress(out.data(), &length, raw.data(), static_cast<uLong>(raw.size())) != Z_OK)
            state.SkipWithError("compress failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
    state.counters["stream_bytes"] = static_cast<double>(length);
}

BENCHMARK(BM_EncodeStage)->ArgName("width")->Arg(280)->Arg(308)->Arg(544);
BENCHMARK(BM_ZlibCompressAlone)->ArgName("width")->Arg(280)->Arg(308)->Arg(544);

}  // namespace
