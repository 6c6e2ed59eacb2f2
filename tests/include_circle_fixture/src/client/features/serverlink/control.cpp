// Serverlink reaching into modules...
#include "base/console.h"
#include "features/modules/install.h"
#include "features/serverlink/framing.h"
