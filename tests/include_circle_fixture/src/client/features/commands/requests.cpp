// A one-way arrow into serverlink: allowed.  Commands into screenshots
// closes a ring of three folders.
#include "features/serverlink/framing.h"
#include "features/screenshots/jobs.h"
