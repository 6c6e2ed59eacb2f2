// features/screenshots/compose.h -- the caption lines and the composed picture: the
// captured image framed in grey with the five caption lines under it, as raw
// PNG scanlines in the image record's canvas, written in bounded pieces.
#pragma once

#include <cstdint>

#include "quorvane/host.h"
#include "features/screenshots/image.h"
#include "features/screenshots/jobs.h"

namespace qv {

// Index of the capture status byte in caption line 1, and its two values.
inline constexpr int kStatusIndex = 23;
inline constexpr uint8_t kStatusCaptured = 0xB1;
inline constexpr uint8_t kStatusFailed = 0xB0;

// Colours of the composed picture.
inline constexpr uint8_t kFrameGrey = 0x7F;

// Rows under the picture: the separator, and the first caption line; caption
// lines are 13 rows apart.
inline constexpr int kSeparatorOffset = 9;
inline constexpr int kCaptionOffset = 21;
inline constexpr int kCaptionLineSpacing = 13;
inline constexpr int kCaptionX = 15;
inline constexpr int kCaptionBottomExtra = 86;  // added to the bottom margin

// Lines 1 to 4 of the caption for the job in slot (line 5 is cleared): the
// identification line, the request or the local capture time, the GUID line
// and the requested region.
void BuildCaptionLines(QvGameContext* ctx, const TaskSlot& slot, const CaptureOptions& options);

// The note of a capture that failed for good (line 5).
const char* capture_failure_note();

// Canvas bytes the capture stage composes in one pass: mostly rows moved
// within the canvas, 0.1 to 0.5 ms on the machines measured (the fresh
// pages of a canvas of its own cost about 1 ms a megabyte).
inline constexpr uint32_t kComposeBytesPerPass = 384 * 1024;

// The bytes of the canvas that ComposeBegin will need for the picture in
// captured (its captured size and sample step as the capture has them)
// when the capture succeeds, with the caption lines as they stand.  The
// capture stage sizes the captured rows' buffer by it, so that the buffer
// becomes the canvas without growing.
uint64_t PlannedCanvasSize(const TaskSlot& slot, const ImageRecord& captured);

// Lays the composed picture out (status byte, line 5, margins), gets the
// canvas and keeps the slot's copy of the caption; no row is written yet.
// captured says whether the capture succeeded.  false (after printing the
// out-of-memory notice) when the canvas cannot be allocated.
bool ComposeBegin(QvGameContext* ctx, TaskSlot& slot, bool captured);

// Writes the next rows of the canvas, whole rows of at most max_bytes (at
// least one row), and draws the caption once every row is written.  true
// when the picture is complete.
bool ComposeRows(TaskSlot& slot, uint32_t max_bytes);

// The whole composition in one call: ComposeBegin and every row.
bool ComposePicture(QvGameContext* ctx, TaskSlot& slot, bool captured);

// The notice printed when a picture buffer cannot be allocated.
const char* screenshot_memory_notice();

// The value of a host item (query 104) under name; "" when the host has no
// answer.
void query_host_item(QvGameContext* ctx, const char* name, char (&out)[kCaptionLineSize]);
// The server address the host reports (query 105); "" when none.
const char* query_server_address(QvGameContext* ctx);
// The name of the host item shown after the server address (caption line 2
// and the screenshot log).
const char* server_item_name();

}  // namespace qv
