// An upward include: a base file reaching into the top layer.
#include "top/startup.h"
