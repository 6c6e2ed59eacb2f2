// Cvarchecks into commands: the second arrow of the ring of three.
#include "features/commands/interpreter.h"
