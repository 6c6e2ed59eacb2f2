// base/platform/dll_entry_win32.cpp -- the Windows library entry point.  It
// reports success for every reason and only notes when the process ends; construction and
// destruction of the client's state are the C++ runtime's.
#if defined(_WIN32)

#include <windows.h>

#include "base/platform/platform.h"

// A detach with a reserved pointer means the process is ending: Windows has
// already ended the other threads, so the destructors must not wait for
// them.  This runs before the C++ runtime's destructors.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) qv::plat::set_process_exiting();
    return TRUE;
}

#endif
