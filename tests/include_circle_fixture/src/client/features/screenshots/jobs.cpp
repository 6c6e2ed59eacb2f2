// Screenshots into cvarchecks: the first arrow of the ring of three.
#include "features/cvarchecks/cvar_checks.h"
#include "features/serverlink/framing.h"
