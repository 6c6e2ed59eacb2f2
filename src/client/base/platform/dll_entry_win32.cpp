// base/platform/dll_entry_win32.cpp -- the Windows library entry point.  It
// reports success for every reason and does nothing else; construction and
// destruction of the client's state are the C++ runtime's.
#if defined(_WIN32)

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

#endif
