// features/screenshots/capture.h -- one picture of the game window's screen area.
#pragma once

#include <cstdint>

#include "quorvane/host.h"
#include "features/screenshots/image.h"

namespace qv {

// Captures a width x height region of the game window, at X/Y percent of the
// free space, keeping every sample_step-th pixel of every sample_step-th row,
// into record->pixels as PNG scanlines (filter byte 0, then R G B).  Returns
// 1 when a picture of more than one colour was captured; otherwise 0 with a
// failure text (at most 255 characters) in text, a buffer of 256 bytes.
int CaptureScreen(ImageRecord* record, int32_t width, int32_t height, int32_t x, int32_t y, int32_t sample_step,
                  char* text, QvGameContext* ctx);

// The same capture in bounded pieces.  CaptureBegin reads the screen (the
// region is fetched, or a live surface's kept rows copied, and the surface
// let go) and returns kCaptureConverting with the conversion still to do, or
// kCaptureFailed with the failure text.  CaptureContinue converts whole
// rows of at most max_bytes of picture (at least one row) and returns
// kCaptureConverting until the picture is complete, then what CaptureScreen
// returns.  Only one capture converts at a time: the backend's copy of the
// screen is shared (capture_converting() says whether one does).
// CaptureAbandon ends a capture that is still converting; safe on any.
inline constexpr int kCaptureFailed = 0;
inline constexpr int kCaptureDone = 1;
inline constexpr int kCaptureConverting = 2;
// room, when given, tells how many bytes the picture's buffer should hold
// once the region is known (at least the captured rows are allocated).
struct CaptureRoom {
    uint64_t (*bytes)(const ImageRecord& record, const void* context);
    const void* context;
};
int CaptureBegin(ImageRecord* record, int32_t width, int32_t height, int32_t x, int32_t y, int32_t sample_step,
                 char* text, CaptureProgress* progress, const CaptureRoom* room = nullptr);
int CaptureContinue(ImageRecord* record, CaptureProgress* progress, uint32_t max_bytes, char* text);
void CaptureAbandon(CaptureProgress* progress);
bool capture_converting();

// Picture bytes the capture stage converts in one pass; the pass that reads
// the screen (the round trips to the display, the caption lines) converts
// a single row.  Most of a pass's time is the kernel's, mapping the fresh
// pages of the picture as they are first written (about 1 ms a megabyte on
// the machines measured); converting 32-bit pixels costs a fraction of that.
inline constexpr uint32_t kCaptureBytesPerPass = 384 * 1024;
inline constexpr uint32_t kCaptureFirstBytes = 0;

// The word that marks a failure no retry can mend; the capture stage looks
// for it in the failure text.
const char* capture_final_failure_marker();

}  // namespace qv
