// agent/agent.cpp -- the sample agent module: the library qvag.dll with its
// one entry `a`.
//
// It answers the version codes with the version it was built as, drops its
// last error text when told that it is about to be unloaded, and answers the
// server's library check: whether a library of a given file name is loaded
// in the game's process, which is an error for the server to hear about.
// Any other code is answered with an error text.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <link.h>
#include <unistd.h>
#endif

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "quorvane/agent.h"

#ifndef QV_AGENT_BUILD_VERSION
#error "the build sets QV_AGENT_BUILD_VERSION"
#endif

#ifdef _WIN32
#define QV_AGENT_EXPORT extern "C" __declspec(dllexport)
#else
#define QV_AGENT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

static_assert(sizeof(void*) == 4, "error texts travel as 32-bit answers");

namespace {

constexpr size_t kMaxLibraryName = 255;

struct AgentState {
    char answer[320];  // the last error text handed back, valid until the next call
};

AgentState g_agent{};

__attribute__((format(printf, 1, 2))) int32_t answer_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_agent.answer, sizeof g_agent.answer, format, args);
    va_end(args);
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(g_agent.answer));
}

const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

#ifdef _WIN32
bool library_loaded(const char* name) {
    // Looks the module up among those mapped; never loads one.
    return GetModuleHandleA(name) != nullptr;
}
#else
struct Search {
    const char* name;
    bool found;
};

// A library loaded from an open descriptor (as the client loads its
// modules) is known to the loader as /proc/self/fd/N; its file's own name
// is what that descriptor names.
const char* file_name_of(const char* loaded, char (&target)[4096]) {
    static const char kDescriptors[] = "/proc/self/fd/";
    if (std::strncmp(loaded, kDescriptors, sizeof kDescriptors - 1) != 0) return loaded;
    const ssize_t n = readlink(loaded, target, sizeof target - 1);
    if (n <= 0) return loaded;
    target[n] = '\0';
    return target;
}

int visit(dl_phdr_info* info, size_t, void* data) {
    Search* s = static_cast<Search*>(data);
    char target[4096];
    if (info->dlpi_name && std::strcmp(base_name(file_name_of(info->dlpi_name, target)), s->name) == 0)
        s->found = true;
    return s->found ? 1 : 0;
}

bool library_loaded(const char* name) {
    Search s{name, false};
    dl_iterate_phdr(visit, &s);
    return s.found;
}
#endif

int32_t check_library(const char* name) {
    if (!name || !*name) return answer_text("%s", "Library check without a library name");
    if (std::strlen(name) > kMaxLibraryName || base_name(name) != name)
        return answer_text("%s", "Library check needs a bare file name");
    if (library_loaded(name)) return answer_text("Library %s is loaded in the game process", name);
    return 0;
}

}  // namespace

QV_AGENT_EXPORT int32_t QV_CDECL a(QvGameContext*, int32_t code, int32_t, const char* text) {
    switch (code) {
        case QV_AGENT_START:
        case QV_AGENT_VERSION:
            return QV_AGENT_BUILD_VERSION;
        case QV_AGENT_UNLOAD:
            // About to be freed: the last error text is dropped, so nothing
            // handed back earlier reads as current.
            g_agent = AgentState{};
            return 0;
        case QV_AGENT_LIBRARY_CHECK:
            return check_library(text);
        default:
            return answer_text("Unknown agent code %d", static_cast<int>(code));
    }
}
