// screenshot_png_test.cpp -- the PNG writer and the encode stage, checked
// with independent implementations: zlib's crc32 and inflate for every
// chunk, and libpng (where the target has it) decoding whole files back to
// the composed picture.  Ends with screenshots taken end to end over the
// fake screen: the saved file of a player screenshot and the pieces that a
// server screenshot sends.
#include <gtest/gtest.h>
#include <zlib.h>

#ifdef QV_HAVE_LIBPNG
#include <png.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "top/periodic.h"
#include "fake_screen.h"
#include "protocol/codec.h"
#include "features/screenshots/compose.h"
#include "features/screenshots/fonts.h"
#include "features/screenshots/jobs.h"
#include "features/screenshots/png_writer.h"
#include "features/serverlink/channel.h"
#include "top/dispatcher.h"
#include "unit_client.h"
#include "base/seeded_md5.h"
#include "base/util/memory.h"

namespace qvtest {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A picture's scanlines as the encoder takes them in: each row of 3 * width
// bytes from byte(i, seed) after its filter byte 0.
using PictureByte = uint8_t (*)(size_t i, uint32_t& seed);
Bytes scanlines_of(uint16_t width, uint16_t height, uint32_t seed, PictureByte byte) {
    const size_t row = 3u * width + 1;
    Bytes raw(row * height);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = i % row == 0 ? 0 : byte(i, seed);
    return raw;
}

// Noise, which does not compress at all.
uint8_t noise_byte(size_t, uint32_t& seed) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
}

// The stream one compress() call makes of raw.
Bytes compressed(const Bytes& raw) {
    uLongf length = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(length);
    if (compress(out.data(), &length, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) return Bytes{};
    out.resize(length);
    return out;
}

uint32_t be32(const uint8_t* p) { return qv::proto::get_be32(p); }

uint32_t zlib_crc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// A PNG file taken apart: every chunk's CRC checked with zlib, the IHDR
// fields, and the inflated IDAT data.
struct ParsedPng {
    bool ok = false;
    std::string error;
    std::vector<std::string> types;
    uint32_t width = 0, height = 0;
    Bytes header_tail;  // bytes 24..28: depth, colour, compression, filter, interlace
    Bytes raw;          // the inflated scanlines
};

// raw_size 0: as many bytes as the header's size calls for.
ParsedPng parse_png(const Bytes& file, size_t raw_size = 0) {
    ParsedPng out;
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) {
        out.error = "signature";
        return out;
    }
    Bytes idat;
    size_t at = 8;
    while (at + 12 <= file.size()) {
        const uint32_t length = be32(&file[at]);
        if (at + 12 + length > file.size()) {
            out.error = "chunk runs past the end";
            return out;
        }
        const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        if (zlib_crc(&file[at + 4], length + 4) != be32(&file[at + 8 + length])) {
            out.error = "CRC of " + type;
            return out;
        }
        out.types.push_back(type);
        const uint8_t* data = &file[at + 8];
        if (type == "IHDR" && length == 13) {
            out.width = be32(data);
            out.height = be32(data + 4);
            out.header_tail.assign(data + 8, data + 13);
        }
        if (type == "IDAT") idat.insert(idat.end(), data, data + length);
        at += 12 + length;
    }
    if (at != file.size()) {
        out.error = "bytes after the last chunk";
        return out;
    }
    if (raw_size == 0) raw_size = static_cast<size_t>(out.height) * (3 * static_cast<size_t>(out.width) + 1);
    out.raw.resize(raw_size + 1);
    uLongf n = static_cast<uLongf>(out.raw.size());
    if (uncompress(out.raw.data(), &n, idat.data(), static_cast<uLong>(idat.size())) != Z_OK) {
        out.error = "inflate";
        return out;
    }
    out.raw.resize(n);
    out.ok = true;
    return out;
}

#ifdef QV_HAVE_LIBPNG
// The picture of raw scanlines without their filter bytes.
Bytes strip_filters(const uint8_t* raw, uint32_t width, uint32_t height) {
    Bytes rgb;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = raw + y * (3 * width + 1);
        rgb.insert(rgb.end(), row + 1, row + 1 + 3 * width);
    }
    return rgb;
}
#endif

// Checks the file against the scanlines it must hold: its chunks and CRCs,
// its header, its data, and (with libpng) its decoded picture.
void expect_png_of(const Bytes& file, const Bytes& scanlines, uint32_t width, uint32_t height) {
    const ParsedPng png = parse_png(file, scanlines.size());
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, height);
    EXPECT_EQ(png.header_tail, (Bytes{8, 2, 0, 0, 0}));
    EXPECT_TRUE(png.raw == scanlines) << "the IDAT data inflates to the composed scanlines";
#ifdef QV_HAVE_LIBPNG
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size())) << image.message;
    image.format = PNG_FORMAT_RGB;
    Bytes decoded(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    EXPECT_TRUE(decoded == strip_filters(scanlines.data(), width, height)) << "libpng decodes the composed picture";
    png_image_free(&image);
#endif
}

// ---- CRC-32 ---------------------------------------------------------------------------

TEST(ScreenshotCrc, KnownValuesAndZlibAgree) {
    const struct {
        std::string bytes;
        uint32_t crc;
    } known[] = {{"IEND", 0xAE426082u}, {"123456789", 0xCBF43926u}, {"", 0u}, {"a", 0xE8B7BE43u}};
    for (const auto& k : known) {
        SCOPED_TRACE(k.bytes);
        EXPECT_EQ(qv::Crc32(reinterpret_cast<const uint8_t*>(k.bytes.data()), static_cast<int32_t>(k.bytes.size())),
                  k.crc);
    }
    for (size_t n : {1u, 7u, 255u, 256u, 1000u, 65537u}) {
        SCOPED_TRACE(n);
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 7 + 3);
        EXPECT_EQ(qv::Crc32(b.data(), static_cast<int32_t>(n)), zlib_crc(b.data(), n));
    }
}

// The register runs on across calls; a length below 1 leaves it unchanged.
TEST(ScreenshotCrc, UpdatesChainAndIgnoreEmptyLengths) {
    const std::string text = "IHDR then IDAT then IEND";
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint32_t whole = qv::UpdateCrc32(0xFFFFFFFFu, p, static_cast<int32_t>(text.size()));
    const uint32_t split = qv::UpdateCrc32(qv::UpdateCrc32(0xFFFFFFFFu, p, 5), p + 5, static_cast<int32_t>(text.size() - 5));
    EXPECT_EQ(whole, split);
    EXPECT_EQ(whole ^ 0xFFFFFFFFu, zlib_crc(p, text.size()));
    for (int32_t length : {0, -1, -100000}) EXPECT_EQ(qv::UpdateCrc32(0x12345678u, p, length), 0x12345678u);
}

// ---- the writer -------------------------------------------------------------------------

TEST(ScreenshotPngWriter, WritesTheFixedLayout) {
    const std::string stream = "0123456789";
    const uint32_t size = static_cast<uint32_t>(stream.size()) + qv::kPngOverhead;
    Bytes file(size + 4, 0xCC);  // a guard after the file
    qv::WritePng(file.data(), size, reinterpret_cast<const uint8_t*>(stream.data()), 330, 330, 8, 2, 0, 0, 0);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{137, 80, 78, 71, 13, 10, 26, 10}));
    EXPECT_EQ(be32(&file[8]), 13u);
    EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "IHDR");
    EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 24), (Bytes{0, 0, 1, 0x4A, 0, 0, 1, 0x4A}));
    EXPECT_EQ(Bytes(file.begin() + 24, file.begin() + 29), (Bytes{8, 2, 0, 0, 0}));
    EXPECT_EQ(be32(&file[29]), zlib_crc(&file[12], 17));
    EXPECT_EQ(be32(&file[33]), 10u);
    EXPECT_EQ(std::string(file.begin() + 37, file.begin() + 41), "IDAT");
    EXPECT_EQ(std::string(file.begin() + 41, file.begin() + 51), stream);
    EXPECT_EQ(be32(&file[51]), zlib_crc(&file[37], 14));
    EXPECT_EQ(Bytes(file.begin() + size - 12, file.begin() + size),
              (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
    EXPECT_EQ(Bytes(file.begin() + size, file.end()), Bytes(4, 0xCC));
}

// ---- the encode stage ---------------------------------------------------------------------

class EncodeStage : public UnitClient {
  protected:
    qv::TaskSlot& slot = qv::screenshot_slot(2);

    void TearDown() override {
        qv::mem_fail_after(0);
        UnitClient::TearDown();
    }

    // An image record whose canvas holds `scanlines` for a picture of
    // width x height (margins 0), as the capture stage leaves it.
    void composed(const Bytes& scanlines, uint16_t width, uint16_t height, uint32_t extra_capacity = 0) {
        qv::image_release(slot.image);
        slot.image = qv::image_create();
        qv::ImageRecord* im = slot.image;
        im->top_margin = im->left_margin = im->right_margin = im->bottom_margin = 0;
        im->image_width = width;
        im->image_height = height;
        im->canvas_size = static_cast<uint32_t>(scanlines.size());
        im->canvas_capacity = im->canvas_size + extra_capacity;
        im->canvas = static_cast<uint8_t*>(qv::mem_alloc(im->canvas_capacity));
        std::memcpy(im->canvas, scanlines.data(), scanlines.size());
        slot.stage = qv::kStageEncode;
        slot.upload.next_piece = 7;
    }
    Bytes file() const { return Bytes(slot.image->canvas, slot.image->canvas + slot.image->png_size); }
};

// A 1 x 1 picture: 4 raw bytes, a compression bound of 20 bytes.
TEST_F(EncodeStage, OnePixelMakesAValidFile) {
    const Bytes raw = {0, 10, 20, 30};
    composed(raw, 1, 1);
    qv::EncodeStage(&host.ctx, slot, g_now);
    ASSERT_EQ(slot.stage, qv::kStageUpload);
    EXPECT_EQ(slot.upload.next_piece, 0u);
    EXPECT_EQ(slot.image->pixels_capacity, 20u);
    EXPECT_EQ(slot.image->png_size, be32(slot.image->canvas + 33) + 57);
    EXPECT_GE(slot.image->canvas_capacity, slot.image->png_size);
    expect_png_of(file(), raw, 1, 1);
}

// The composed picture, frame and caption included, comes back unchanged.
TEST_F(EncodeStage, TheComposedPictureDecodesBackUnchanged) {
    start();
    slot.image = qv::image_create();
    qv::ImageRecord* im = slot.image;
    im->captured_width = 120;
    im->captured_height = 50;
    im->pixels_capacity = (3 * 120 + 1) * 50;
    im->pixels = static_cast<uint8_t*>(qv::mem_alloc(im->pixels_capacity));
    for (uint32_t i = 0; i < im->pixels_capacity; ++i) im->pixels[i] = static_cast<uint8_t>(i * 7 + i / 361);
    for (uint32_t y = 0; y < 50; ++y) im->pixels[y * 361] = 0;
    auto& caption = qv::screenshot_state().caption;
    std::strcpy(caption[0], "Quorvane Client REF - [?] Alice / dm_tower");
    std::strcpy(caption[1], "000017 10.0.0.5:27960 Friday Night");
    std::strcpy(caption[2], "every glyph: !\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~");
    std::strcpy(caption[3], "Requested 640x480 at X=50% Y=50%");
    caption[4][0] = '\0';
    ASSERT_TRUE(qv::ComposePicture(&host.ctx, slot, true));
    const Bytes scanlines(im->canvas, im->canvas + im->canvas_size);
    const uint32_t width = im->left_margin + im->image_width + im->right_margin;
    const uint32_t height = im->top_margin + im->image_height + im->bottom_margin;

    slot.stage = qv::kStageEncode;
    for (int pass = 0; pass < 100 && slot.stage == qv::kStageEncode; ++pass) qv::EncodeStage(&host.ctx, slot, g_now);
    ASSERT_EQ(slot.stage, qv::kStageUpload);
    expect_png_of(file(), scanlines, width, height);
}

// Spread over passes, the stream is byte for byte the one compress() makes
// of the same picture, whatever its size and content; no pass takes in more
// than its share of the picture.
TEST_F(EncodeStage, PassesMakeTheStreamOfOneCompressCall) {
    struct Case {
        const char* name;
        uint16_t width, height;
        PictureByte byte;
    };
    const Case cases[] = {
        {"1 x 1", 1, 1, [](size_t i, uint32_t&) { return static_cast<uint8_t>(i * 10); }},
        {"flat cartoon 330 x 330", 330, 330, [](size_t i, uint32_t&) { return static_cast<uint8_t>(i / 40000 * 60); }},
        {"photo-like noise 660 x 596", 660, 596, noise_byte},
        {"gradient just over one share", 100, 110, [](size_t i, uint32_t&) { return static_cast<uint8_t>(i % 251); }},
        {"exactly one share", 1, static_cast<uint16_t>(qv::kEncodeInputPerPass / 4),
         [](size_t i, uint32_t&) { return static_cast<uint8_t>(i % 7); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes raw = scanlines_of(c.width, c.height, 99, c.byte);
        const Bytes expected = compressed(raw);
        ASSERT_FALSE(expected.empty());

        composed(raw, c.width, c.height);
        int passes = 0;
        while (slot.stage == qv::kStageEncode && passes < 1000) {
            const uLong before = slot.encode.zlib.total_in;
            qv::EncodeStage(&host.ctx, slot, g_now);
            if (slot.stage == qv::kStageEncode) {
                EXPECT_LE(slot.encode.zlib.total_in - before, qv::kEncodeInputPerPass);
            }
            ++passes;
        }
        ASSERT_EQ(slot.stage, qv::kStageUpload);
        EXPECT_EQ(passes, static_cast<int>((raw.size() + qv::kEncodeInputPerPass - 1) / qv::kEncodeInputPerPass));
        EXPECT_EQ(slot.encode.active, 0) << "the stream ends with the stage";
        const Bytes png = file();
        ASSERT_EQ(png.size(), expected.size() + 57);
        EXPECT_TRUE(Bytes(png.begin() + 41, png.begin() + 41 + static_cast<long>(expected.size())) == expected);
        expect_png_of(png, raw, c.width, c.height);
        qv::image_release(slot.image);
        slot = qv::TaskSlot{};
    }
}

// The stream is built in the canvas, behind the part of the picture already
// taken in: over all the passes the stream's own buffer stays a small
// fraction of the picture, and the canvas neither moves nor grows unless the
// file is larger than it (a picture that does not compress), in which case
// it grows to the file's size.  The file's stream is still compress()'s.
TEST_F(EncodeStage, TheStreamIsBuiltInTheCanvasWithoutASecondPicture) {
    struct Case {
        const char* name;
        uint16_t width, height;
        uint32_t extra_capacity;
        PictureByte byte;
    };
    const auto photo = [](size_t i, uint32_t& seed) {  // detail over a gradient: compresses a little
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(((seed >> 16) & 0x3F) + i % 97);
    };
    const auto flat = [](size_t i, uint32_t&) { return static_cast<uint8_t>(i / 50000 * 40); };
    const Case cases[] = {
        {"photo-like 660 x 596", 660, 596, 0, photo},
        {"flat 660 x 596", 660, 596, 0, flat},
        {"noise 660 x 596", 660, 596, 0, noise_byte},
        {"noise 300 x 200 with room for its file", 300, 200, 4096, noise_byte},
        {"photo-like 3 x 2, smaller than the file's header", 3, 2, 0, photo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes raw = scanlines_of(c.width, c.height, 5, c.byte);
        const Bytes expected = compressed(raw);
        ASSERT_FALSE(expected.empty());

        composed(raw, c.width, c.height, c.extra_capacity);
        const uint8_t* canvas = slot.image->canvas;
        const uint32_t capacity = slot.image->canvas_capacity;
        uint32_t largest_stream_buffer = 0;
        for (int pass = 0; pass < 1000 && slot.stage == qv::kStageEncode; ++pass) {
            qv::EncodeStage(&host.ctx, slot, g_now);
            largest_stream_buffer = std::max(largest_stream_buffer, slot.image->pixels_capacity);
        }
        ASSERT_EQ(slot.stage, qv::kStageUpload);
        const Bytes png = file();
        ASSERT_EQ(png.size(), expected.size() + 57);
        EXPECT_TRUE(Bytes(png.begin() + 41, png.begin() + 41 + static_cast<long>(expected.size())) == expected);
        expect_png_of(png, raw, c.width, c.height);
        if (raw.size() >= 1000 * 1000) {  // the photo-sized pictures
            EXPECT_LT(largest_stream_buffer, raw.size() / 16) << "the stream's own buffer";
        }
        if (png.size() <= capacity) {
            EXPECT_EQ(slot.image->canvas, canvas) << "the file is built in the canvas it fits in";
            EXPECT_EQ(slot.image->canvas_capacity, capacity);
        } else {
            EXPECT_EQ(slot.image->canvas_capacity, png.size()) << "the canvas grows to the file, no more";
        }
        qv::image_release(slot.image);
        slot = qv::TaskSlot{};
    }
}

// A job that ends while its stream is open releases the stream with the slot.
TEST_F(EncodeStage, ASlotReleasedMidStreamEndsTheStream) {
    Bytes raw(3 * (3 * 200 + 1) * 100);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 31 % 253);
    composed(raw, 200, 300);
    qv::EncodeStage(&host.ctx, slot, g_now);
    ASSERT_EQ(slot.stage, qv::kStageEncode);
    ASSERT_EQ(slot.encode.active, 1);
    qv::screenshots_reset();  // what unload does; ASan reports the stream if it leaks
    EXPECT_EQ(qv::screenshot_slot(2).encode.active, 0);
    EXPECT_EQ(qv::screenshot_slot(2).image, nullptr);
}

// Buffers that are large enough already are used as they are.
TEST_F(EncodeStage, LargeEnoughBuffersAreReused) {
    Bytes raw(3 * (3 * 40 + 1));
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = i % 121 == 0 ? 0 : static_cast<uint8_t>(i);
    composed(raw, 40, 3, 4096);
    slot.image->pixels_capacity = 8192;
    slot.image->pixels = static_cast<uint8_t*>(qv::mem_alloc(8192));
    const uint8_t* canvas = slot.image->canvas;
    const uint8_t* pixels = slot.image->pixels;
    qv::mem_fail_after(1);  // any allocation would fail
    qv::EncodeStage(&host.ctx, slot, g_now);
    qv::mem_fail_after(0);
    ASSERT_EQ(slot.stage, qv::kStageUpload);
    EXPECT_EQ(slot.image->canvas, canvas);
    EXPECT_EQ(slot.image->pixels, pixels);
    EXPECT_EQ(slot.image->pixels_capacity, 8192u);
    expect_png_of(file(), raw, 40, 3);
}

// A canvas of exactly the file's size holds the file.
TEST_F(EncodeStage, ACanvasOfExactlyTheFileSizeIsReused) {
    const Bytes raw = {0, 10, 20, 30};
    composed(raw, 1, 1);
    qv::EncodeStage(&host.ctx, slot, g_now);
    const uint32_t size = slot.image->png_size;
    ASSERT_GT(size, raw.size());
    composed(raw, 1, 1, size - static_cast<uint32_t>(raw.size()));
    slot.image->pixels_capacity = 64;
    slot.image->pixels = static_cast<uint8_t*>(qv::mem_alloc(64));
    const uint8_t* canvas = slot.image->canvas;
    qv::mem_fail_after(1);
    qv::EncodeStage(&host.ctx, slot, g_now);
    qv::mem_fail_after(0);
    ASSERT_EQ(slot.stage, qv::kStageUpload);
    EXPECT_EQ(slot.image->canvas, canvas);
    EXPECT_EQ(slot.image->png_size, size);
    expect_png_of(file(), raw, 1, 1);
}

// Without memory for the stream or the file the job ends with the notice.
TEST_F(EncodeStage, NoMemoryEndsTheJobWithTheNotice) {
    const Bytes raw = {0, 1, 2, 3};
    const struct {
        const char* name;
        uint32_t pixels_capacity;  // 0: the stream needs a new buffer
    } cases[] = {{"stream", 0}, {"file", 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.console.clear();
        composed(raw, 1, 1);
        if (c.pixels_capacity) {
            slot.image->pixels_capacity = c.pixels_capacity;
            slot.image->pixels = static_cast<uint8_t*>(qv::mem_alloc(c.pixels_capacity));
        }
        qv::mem_fail_after(1);
        qv::EncodeStage(&host.ctx, slot, g_now);
        qv::mem_fail_after(0);
        EXPECT_EQ(slot.stage, qv::kStageFinished);
        EXPECT_EQ(host.console, std::vector<std::string>{qv::screenshot_memory_notice()});
        EXPECT_EQ(slot.image->png_size, 0u);
    }
}

// The stream's buffer starts small; a picture that does not compress makes
// a file larger than its canvas, and when the canvas cannot grow to it the
// job ends with the notice and the stream is released.
TEST_F(EncodeStage, AStreamThatCannotGrowEndsTheJobWithTheNotice) {
    const uint16_t width = 200, height = 150;
    const Bytes raw = scanlines_of(width, height, 7, noise_byte);
    composed(raw, width, height);
    qv::EncodeStage(&host.ctx, slot, g_now);
    ASSERT_EQ(slot.stage, qv::kStageEncode);
    const uint32_t first = slot.image->pixels_capacity;
    EXPECT_LT(first, raw.size() / 2) << "not the whole bound at once";
    qv::mem_fail_after(1);
    for (int pass = 0; pass < 100 && slot.stage == qv::kStageEncode; ++pass) qv::EncodeStage(&host.ctx, slot, g_now);
    qv::mem_fail_after(0);
    EXPECT_EQ(slot.stage, qv::kStageFinished);
    EXPECT_EQ(host.console, std::vector<std::string>{qv::screenshot_memory_notice()});
    EXPECT_EQ(slot.encode.active, 0);
    EXPECT_EQ(slot.image->png_size, 0u);
}

// ---- whole screenshots ----------------------------------------------------------------------

class ScreenshotFiles : public UnitClient {
  protected:
    FakeScreen screen;

    void SetUp() override {
        UnitClient::SetUp();
        screen.set_surface(64, 32, 32);
        screen.fill_coordinates();
        screen.normal = qv::plat::ScreenRect{0, 0, 64, 32};
        install_fake_screen(&screen);
    }
    void TearDown() override {
        install_fake_screen(nullptr);
        UnitClient::TearDown();
    }
    // Start-up, and the passes after it that take the warm-up capture and
    // free slot 0 again.
    void start() {
        UnitClient::start();
        for (int p = 0; p < 1000 && qv::screenshot_slot(0).stage == qv::kStageCapture; ++p) passes(1, 1);
    }
    void passes(int n, uint32_t ms = 600) {
        for (int i = 0; i < n; ++i) {
            g_now += ms;
            qv::RunPeriodicWork(&host.ctx);
        }
    }
    // Passes until slot 0 has left the given stage (the encode stage takes
    // as many passes as its picture needs); a bounded number.
    void passes_until_stage_beyond(int stage) {
        for (int i = 0; i < 200; ++i) {
            const int s = qv::screenshot_slot(0).stage;
            if (s > stage || (i > 0 && s == qv::kStageFree)) return;
            passes(1);
        }
        FAIL() << "slot 0 stays at stage " << qv::screenshot_slot(0).stage;
    }
    // The decoded picture's pixel (x, y), via libpng or the inflated data.
    static void expect_screen_area(const ParsedPng& png, uint32_t left, uint32_t top) {
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                const uint8_t* p = png.raw.data() + (top + y) * (3 * png.width + 1) + 1 + 3 * (left + x);
                ASSERT_EQ(p[0], x);
                ASSERT_EQ(p[1], y);
                ASSERT_EQ(p[2], 0x5A);
            }
    }
};

// qv_GetSs: the saved PNG file shows the game window inside the frame.
TEST_F(ScreenshotFiles, APlayerScreenshotIsSavedAsAValidPng) {
    start();
    host.packets.clear();
    run("qv_GetSs");
    passes_until_stage_beyond(qv::kStageRecord);
    const fs::path dir = client_dir / "scrnshot";
    std::vector<fs::path> pngs;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".png") pngs.push_back(e.path());
    ASSERT_EQ(pngs.size(), 1u);
    const std::string text = read_file(pngs[0]);
    const Bytes file = bytes_of(text);
    const ParsedPng png = parse_png(file);
    ASSERT_TRUE(png.ok) << png.error;
    ASSERT_EQ(png.raw.size(), png.height * (3 * png.width + 1));
    expect_png_of(file, png.raw, png.width, png.height);
    EXPECT_EQ(png.height, 10u + 32 + 96);
    expect_screen_area(png, (png.width - 64) / 2, 10);
    const uint8_t* corner = png.raw.data() + 1;
    EXPECT_EQ(Bytes(corner, corner + 3), (Bytes{0x7F, 0x7F, 0x7F}));
    EXPECT_TRUE(host.packets.empty()) << "a player screenshot stays local";
}

// A server screenshot: the announcement's length and MD5 describe the file
// that the pieces carry, and that file is the composed picture.
TEST_F(ScreenshotFiles, TheServerReceivesTheFileInPieces) {
    start();
    host.packets.clear();
    std::string message = "I0 17 64 32 0 0 1 x";
    qv::DispatchServerMessage(&host.ctx, static_cast<int32_t>(message.size()), message.data());
    passes_until_stage_beyond(qv::kStageEncode);  // capture, encode
    const qv::ImageRecord* im = qv::screenshot_slot(0).image;
    ASSERT_NE(im, nullptr);
    const Bytes expected(im->canvas, im->canvas + im->png_size);
    passes(40);  // upload, one piece per pass
    EXPECT_EQ(qv::screenshot_slot(0).stage, qv::kStageFree);

    ASSERT_GE(host.packets.size(), 2u);
    std::string announcement;
    Bytes file;
    for (const std::string& p : host.packets) {
        ASSERT_EQ(p.substr(0, 4), "QV_P");  // no channel key in this test
        const std::string m = p.substr(8);
        if (m[0] == 'G') {
            announcement = m;
            continue;
        }
        ASSERT_EQ(m[0], 'H');
        const uint32_t number = (static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2]);
        ASSERT_EQ(number * 1024u, file.size()) << "pieces in order";
        file.insert(file.end(), m.begin() + 4, m.end());
    }
    EXPECT_TRUE(file == expected);
    qv::Md5Digest md5;
    qv::md5_digest(md5, file.data(), file.size(), 0);
    EXPECT_EQ(announcement, "G" + std::to_string(file.size()) + " " + md5.hex + " Aqv000017.png" + std::string(1, '\0'));
    const ParsedPng png = parse_png(file);
    ASSERT_TRUE(png.ok) << png.error;
    expect_png_of(file, png.raw, png.width, png.height);
    expect_screen_area(png, (png.width - 64) / 2, 10);
}

}  // namespace
}  // namespace qvtest
