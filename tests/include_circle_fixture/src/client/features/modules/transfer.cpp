// ...and modules reaching back into serverlink: two folders in a circle.
#include "features/modules/module_db.h"
#include "features/serverlink/framing.h"
