// shot_check.cpp -- qvshotcheck, the end-to-end test's judge of a screenshot
// that the reference server saved: decodes the PNG (with libpng where the
// build has it, else with its own reader over zlib), finds the picture
// inside the caption frame and compares every one of its pixels with the
// reference host's scene (refhost/scene.h) at the place the request named.
//
//   qvshotcheck FILE W H X Y STEP
//
// W H X Y STEP are the request's options.  The region is worked out the way
// the client must do it: sizes of at least 10, the area budget of 82000
// kept pixels, sizes rounded down to multiples of 4, the region cut to the
// window (its width to a multiple of the step), the offsets X and Y percent
// of the free space.  The composed picture has a 10-pixel frame above the
// picture, 96 pixels of frame and caption below it, and equal margins left
// and right.  Exit 0 when everything matches, 1 when not, 2 on bad use.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(QV_HAVE_LIBPNG)
#include <png.h>
#else
#include <zlib.h>
#endif

#include "refhost/scene.h"

namespace {

constexpr int kTopMargin = 10;
constexpr int kBottomMargin = 96;
constexpr int kSideMargin = 10;
constexpr int kSeparatorBelowPicture = 9;
constexpr uint32_t kFrameGrey = 0x7F7F7F;
constexpr uint32_t kTextWhite = 0xFFFFFF;
constexpr long long kAreaBudget = 82000;
constexpr int kMismatchesShown = 8;

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // rows of width x 3 bytes

    uint32_t at(uint32_t x, uint32_t y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return static_cast<uint32_t>(rgb[i]) << 16 | static_cast<uint32_t>(rgb[i + 1]) << 8 | rgb[i + 2];
    }
};

bool read_file(const char* path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

#if defined(QV_HAVE_LIBPNG)

// libpng reads and checks the whole file (chunks, CRCs, the zlib stream).
bool decode(const std::vector<uint8_t>& file, Picture& out, char* why, size_t cap) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        std::snprintf(why, cap, "libpng: %s", image.message);
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    out.width = image.width;
    out.height = image.height;
    out.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        std::snprintf(why, cap, "libpng: %s", image.message);
        png_image_free(&image);
        return false;
    }
    return true;
}

#else

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Reads truecolour PNG files of 8 bits per channel without interlacing:
// every chunk's CRC is checked, the IDAT data is inflated by zlib and the
// rows are unfiltered (all five filter types).
bool decode(const std::vector<uint8_t>& file, Picture& out, char* why, size_t cap) {
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) {
        std::snprintf(why, cap, "no PNG signature");
        return false;
    }
    std::vector<uint8_t> stream;
    bool header = false, end = false;
    size_t p = 8;
    while (!end) {
        if (p + 12 > file.size()) {
            std::snprintf(why, cap, "the file ends inside a chunk at %zu", p);
            return false;
        }
        const uint32_t n = be32(&file[p]);
        if (n > file.size() - p - 12) {
            std::snprintf(why, cap, "a chunk at %zu runs past the end", p);
            return false;
        }
        const uint8_t* type = &file[p + 4];
        const uint8_t* data = &file[p + 8];
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, n + 4);
        if (crc != be32(data + n)) {
            std::snprintf(why, cap, "bad CRC of the %.4s chunk", reinterpret_cast<const char*>(type));
            return false;
        }
        if (std::memcmp(type, "IHDR", 4) == 0 && n == 13) {
            out.width = be32(data);
            out.height = be32(data + 4);
            if (data[8] != 8 || data[9] != 2 || data[10] != 0 || data[11] != 0 || data[12] != 0) {
                std::snprintf(why, cap, "not 8-bit truecolour without interlacing");
                return false;
            }
            header = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            stream.insert(stream.end(), data, data + n);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            end = true;
        }
        p += 12 + n;
    }
    if (!header || out.width == 0 || out.height == 0 || out.width > 16384 || out.height > 16384) {
        std::snprintf(why, cap, "no usable IHDR");
        return false;
    }
    const size_t row = static_cast<size_t>(out.width) * 3;
    std::vector<uint8_t> raw((row + 1) * out.height);
    uLongf raw_length = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &raw_length, stream.data(), static_cast<uLong>(stream.size())) != Z_OK ||
        raw_length != raw.size()) {
        std::snprintf(why, cap, "the image data does not inflate to %zu bytes", raw.size());
        return false;
    }
    out.rgb.assign(row * out.height, 0);
    for (uint32_t y = 0; y < out.height; ++y) {
        const uint8_t filter = raw[y * (row + 1)];
        const uint8_t* in = &raw[y * (row + 1) + 1];
        uint8_t* line = &out.rgb[y * row];
        const uint8_t* above = y > 0 ? &out.rgb[(y - 1) * row] : nullptr;
        for (size_t i = 0; i < row; ++i) {
            const int a = i >= 3 ? line[i - 3] : 0;
            const int b = above ? above[i] : 0;
            const int c = above && i >= 3 ? above[i - 3] : 0;
            int v = in[i];
            switch (filter) {
                case 0: break;
                case 1: v += a; break;
                case 2: v += b; break;
                case 3: v += (a + b) / 2; break;
                case 4: v += paeth(a, b, c); break;
                default:
                    std::snprintf(why, cap, "row %u has filter type %u", y, filter);
                    return false;
            }
            line[i] = static_cast<uint8_t>(v);
        }
    }
    return true;
}

#endif

bool read_int(const char* text, int* out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0') return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int w = 0, h = 0, x = 0, y = 0, step = 0;
    if (argc != 7 || !read_int(argv[2], &w) || !read_int(argv[3], &h) || !read_int(argv[4], &x) ||
        !read_int(argv[5], &y) || !read_int(argv[6], &step)) {
        std::fprintf(stderr, "usage: qvshotcheck FILE W H X Y STEP\n");
        return 2;
    }
    if (x < 0 || x > 100 || y < 0 || y > 100 || (step != 1 && step != 2 && step != 4)) {
        std::fprintf(stderr, "qvshotcheck: X and Y from 0 to 100 and a step of 1, 2 or 4 (others are random)\n");
        return 2;
    }

    // The region, as the client works it out.
    if (w < 10) w = 10;
    if (h < 10) h = 10;
    while (static_cast<long long>(w) * h / (step * step) > kAreaBudget) {
        w = w * 15 / 16;
        h = h * 15 / 16;
    }
    w -= w % 4;
    h -= h % 4;
    int cw = w < qvscene::kWidth ? w : qvscene::kWidth;
    cw -= cw % step;
    const int ch = h < qvscene::kHeight ? h : qvscene::kHeight;
    const int ox = (qvscene::kWidth - cw) * x / 100;
    const int oy = (qvscene::kHeight - ch) * y / 100;
    const int iw = cw / step > 0 ? cw / step : 1;
    const int ih = ch / step > 0 ? ch / step : 1;

    std::vector<uint8_t> file;
    if (!read_file(argv[1], file)) {
        std::printf("qvshotcheck: FAILED: cannot read %s\n", argv[1]);
        return 1;
    }
    Picture pic;
    char why[256] = {};
    if (!decode(file, pic, why, sizeof why)) {
        std::printf("qvshotcheck: FAILED: %s does not decode: %s\n", argv[1], why);
        return 1;
    }
    const long W = pic.width, H = pic.height;
    const long sides = W - iw;
    if (H != kTopMargin + ih + kBottomMargin || sides < 2 * kSideMargin || sides % 2 != 0) {
        std::printf("qvshotcheck: FAILED: a %ldx%ld file cannot hold a %dx%d picture in its frame\n", W, H, iw, ih);
        return 1;
    }
    const int left = static_cast<int>(sides / 2);
    const int top = kTopMargin;

    // The frame: the top, the separator under the picture and the bottom
    // row, and both side columns.
    long frame_errors = 0;
    const long separator = top + ih + kSeparatorBelowPicture;
    for (long px = 0; px < W; ++px)
        for (long row : {0L, separator, H - 1})
            frame_errors += pic.at(static_cast<uint32_t>(px), static_cast<uint32_t>(row)) != kFrameGrey;
    for (long row = 1; row < H - 1; ++row)
        for (long px : {0L, W - 1})
            frame_errors += pic.at(static_cast<uint32_t>(px), static_cast<uint32_t>(row)) != kFrameGrey;

    // The caption has text in it.
    long text_pixels = 0;
    for (long row = separator + 1; row < H - 1; ++row)
        for (long px = 1; px < W - 1; ++px)
            text_pixels += pic.at(static_cast<uint32_t>(px), static_cast<uint32_t>(row)) == kTextWhite;

    // Every pixel of the picture against the scene.
    long mismatches = 0;
    for (int j = 0; j < ih; ++j) {
        for (int i = 0; i < iw; ++i) {
            const uint32_t got = pic.at(static_cast<uint32_t>(left + i), static_cast<uint32_t>(top + j));
            const uint32_t want = qvscene::pixel(ox + i * step, oy + j * step);
            if (got == want) continue;
            if (mismatches < kMismatchesShown)
                std::printf("qvshotcheck: picture pixel (%d,%d), window pixel (%d,%d): %06X, want %06X\n", i, j,
                            ox + i * step, oy + j * step, got, want);
            ++mismatches;
        }
    }
    const long total = static_cast<long>(iw) * ih;
    std::printf("qvshotcheck: %s: %ldx%ld file, %dx%d picture at %d,%d of window region %dx%d at %d,%d step %d: "
                "%ld of %ld pixels match the scene, %ld frame pixels wrong, %ld caption text pixels\n",
                argv[1], W, H, iw, ih, left, top, cw, ch, ox, oy, step, total - mismatches, total, frame_errors,
                text_pixels);
    if (mismatches != 0 || frame_errors != 0 || text_pixels == 0) {
        std::printf("qvshotcheck: FAILED\n");
        return 1;
    }
    std::printf("qvshotcheck: passed\n");
    return 0;
}
