// qvpack/reported_version.cpp -- loading a module to ask its version.
#include "qvpack/reported_version.h"

#ifdef _WIN32
#include "common/win32.h"
#else
#include <dlfcn.h>
#endif

#include "quorvane/agent.h"
#include "quorvane/host.h"

namespace qvpack {

namespace {

bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

#ifdef _WIN32
using Library = HMODULE;
Library open_library(const std::string& path) {
    char full[MAX_PATH];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) return nullptr;
    return LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
void* entry_of(Library lib, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(lib, name));
}
void close_library(Library lib) { FreeLibrary(lib); }
#else
using Library = void*;
Library open_library(const std::string& path) {
    // A name without a directory would be searched for on the library path.
    const std::string named = path.find('/') == std::string::npos ? "./" + path : path;
    return dlopen(named.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* entry_of(Library lib, const char* name) { return dlsym(lib, name); }
void close_library(Library lib) { dlclose(lib); }
#endif

}  // namespace

bool read_reported_version(char kind, const std::string& path, int32_t* version, std::string* why) {
    if (kind != 'A' && kind != 'C') return fail(why, "modules of this kind answer no version call");
    Library lib = open_library(path);
    if (!lib) return fail(why, "it does not load here");
    const char* entry = kind == 'A' ? QV_AGENT_ENTRY_NAME : "cb";
    void* found = entry_of(lib, entry);
    if (!found) {
        close_library(lib);
        return fail(why, kind == 'A' ? "it has no entry a" : "it has no entry cb");
    }
    // Both answer the version without looking into the record; an empty one
    // is passed all the same, as a module may expect one.
    static QvGameContext ctx{};
    ctx = QvGameContext{};
    if (kind == 'A')
        *version = reinterpret_cast<QvAgentEntryFn>(found)(&ctx, QV_AGENT_VERSION, 0, nullptr);
    else
        *version = reinterpret_cast<QvCbFn>(found)(&ctx, QV_CALL_VERSION, 0, nullptr, 0);
    close_library(lib);
    return true;
}

}  // namespace qvpack
