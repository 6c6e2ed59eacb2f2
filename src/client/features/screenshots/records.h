// features/screenshots/records.h -- the local record of a screenshot: the line in
// qvsslog.htm and, when saving, the PNG file and its one-line HTML page in
// the scrnshot directory.
#pragma once

#include <cstdint>

#include "quorvane/host.h"
#include "features/screenshots/image.h"

namespace qv {

// Stage 4: always the last stage of a job.  One pass writes the log line,
// and a saved screenshot takes a pass for its page and several for its
// picture (the temporary file created, kPictureBytesPerPass written per
// pass, the rename); the job finishes with the last of them.  A slot
// released before then drops the temporary file (release_picture).
void RecordStage(QvGameContext* ctx, TaskSlot& slot, uint32_t now);
void release_picture(TaskSlot& slot);

inline constexpr uint32_t kPictureBytesPerPass = 64 * 1024;

}  // namespace qv
