// common/win32.h -- <windows.h> as the reference programs include it: the
// lean set (which leaves Winsock to <winsock2.h>), without the min and max
// macros.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
