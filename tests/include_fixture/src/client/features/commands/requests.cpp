// A feature including a feature and the base: allowed.
#include "base/console.h"
#include "features/serverlink/framing.h"
