// features/screenshots/png_writer.h -- the encode stage and the client's own small PNG
// writer: one zlib stream of the composed picture in a truecolour PNG with
// exactly the chunks IHDR, IDAT and IEND, and the CRC-32 of its chunks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvane/host.h"
#include "features/screenshots/image.h"

namespace qv {

// Bytes of a PNG file around its compressed stream: signature, IHDR, the
// IDAT length, type and CRC, and IEND.
inline constexpr uint32_t kPngOverhead = 57;
// Where the compressed stream starts in the file: after the signature,
// IHDR and the IDAT length and type.
inline constexpr uint32_t kPngStreamOffset = 41;

// Input bytes the encode stage compresses in one pass: about a millisecond
// of deflate on a picture with much detail.
inline constexpr uint32_t kEncodeInputPerPass = 24 * 1024;

// Stage 2: compresses the canvas, at most kEncodeInputPerPass bytes of it per
// pass (the stage runs again until the stream is finished), and builds the
// PNG file in the canvas itself: deflate writes into a small staging buffer
// (the pixels buffer), and the stream moves from there to its place in the
// file behind the part of the picture deflate has taken in.  Only what has
// not found room yet stays staged, so a job holds the canvas, the staging
// buffer and zlib's working memory, never a second picture-sized buffer; the
// canvas grows at the end only when the file is larger than it.  The stream
// is the one zlib's compress() writes for the same picture.  Ends the job
// (stage 99) with a printed notice when a buffer cannot be allocated or zlib
// fails.
void EncodeStage(QvGameContext* ctx, TaskSlot& slot, uint32_t now);

// Ends the slot's zlib stream if one is open; the slot release calls it.
void encode_release(TaskSlot& slot);

// Writes a PNG file of png_size bytes into destination; the compressed
// stream is png_size - 57 bytes.  The stream may lie anywhere, its place in
// the file (destination + kPngStreamOffset) included.
void WritePng(uint8_t* destination, uint32_t png_size, const uint8_t* stream, uint32_t width, uint32_t height,
              uint8_t bit_depth, uint8_t colour_type, uint8_t compression, uint8_t filter, uint8_t interlace);

// CRC-32 of the PNG format (reflected 0xEDB88320, preset and final
// complement), computed by zlib's crc32.  UpdateCrc32 runs the register over
// bytes and returns it; a length below 1 leaves it unchanged.
uint32_t UpdateCrc32(uint32_t crc, const uint8_t* bytes, int32_t length);
uint32_t Crc32(const uint8_t* bytes, int32_t length);

// The notice printed when zlib reports an error.
const char* screenshot_compression_notice();

}  // namespace qv
