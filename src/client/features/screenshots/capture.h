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

// The word that marks a failure no retry can mend; the capture stage looks
// for it in the failure text.
const char* capture_final_failure_marker();

}  // namespace qv
