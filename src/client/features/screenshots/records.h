// features/screenshots/records.h -- the local record of a screenshot: the line in
// qvsslog.htm and, when saving, the PNG file and its one-line HTML page in
// the scrnshot directory.
#pragma once

#include <cstdint>

#include "quorvane/host.h"
#include "features/screenshots/image.h"

namespace qv {

// Stage 4: always the last stage of a job.  One pass writes the log line,
// and a saved screenshot takes a pass for its page and one for its picture;
// the job finishes with the last of them.
void RecordStage(QvGameContext* ctx, TaskSlot& slot, uint32_t now);

}  // namespace qv
