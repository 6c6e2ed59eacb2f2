// features/modules/agent.cpp -- the agent module qvag.dll: load, version,
// the server's agent commands, unload.
#include "features/modules/agent.h"

#include <cstring>

#include "base/client_state.h"
#include "base/console.h"
#include "base/util/arglist.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"
#include "features/modules/distress.h"
#include "features/modules/module_notice.h"
#include "features/modules/signature.h"

namespace qv {

namespace {

constexpr int kMaxErrorText = 1000;  // what a distress report uses of a text

struct AgentState {
    int32_t initialised;        // the agent has had its start since its load
    plat::LibraryHandle opened; // the library this client opened and still holds
};

AgentState g_agent{};
QV_STATE_RESET(features, agent_unload, g_agent);

plat::LibraryHandle held_library(const QvGameContext* ctx) {
    return reinterpret_cast<plat::LibraryHandle>(static_cast<uintptr_t>(ctx->agent_module));
}

// The client directory of the context, filled as the host's own paths say
// when the host left it empty.
void fill_client_dir(QvGameContext* ctx) {
    if (ctx->client_dir[0] != '\0') return;
    char dir[256];
    copy_cut(dir, ctx->home_path);
    if (dir[0] == '\0') plat::current_directory(dir, 252);
    char filled[sizeof ctx->client_dir];
    copy_cut(filled, dir);
    const size_t n = std::strlen(filled);
    if (n > 0 && filled[n - 1] != '\\') append_cut(filled, "\\");
    append_cut(filled, "qv\\");
    copy_cut(ctx->client_dir, filled);
}

// The end of a checked load: a module that passed is loaded from the open
// file it was checked in; one that did not is deleted.
plat::LibraryHandle finish_checked_load(plat::LibraryFile* file, const char* path, bool passed, bool* refused) {
    if (!passed) {
        plat::library_file_close(file);
        if (refused) *refused = true;
        plat::file_delete(path);
        return nullptr;
    }
    plat::LibraryHandle lib = plat::library_file_load(file);
    plat::library_file_close(file);
    return lib;
}

void print_load_error(QvGameContext* ctx, const char* which) {
    ConsolePrint(ctx, 0, "ERROR loading qvag%s %s", ".dll", which);
}

}  // namespace

plat::LibraryHandle open_module_library(QvGameContext* ctx, const char* path, char kind, bool* refused) {
    if (refused) *refused = false;
    // A module that is not there is simply not loaded; one that is there is
    // loaded only after its check.
    if (!path || path[0] == '\0' || !plat::file_exists(path)) return nullptr;
    // A client built without keys checks nothing here.
    if (release_key_count() == 0) return plat::library_open(path);
    // The check reads the file through the one open file that is then
    // loaded: a file swapped after the check is not what gets loaded.
    plat::LibraryFile* file = plat::library_file_open(path);
    return finish_checked_load(file, path, CheckModuleLibrary(ctx, file, path, kind), refused);
}

plat::LibraryHandle open_checked_module(QvGameContext* ctx, const char* path, char kind, bool there,
                                       plat::LibraryFile* file, const ModuleDigests* digests, bool* refused) {
    if (refused) *refused = false;
    if (!path || path[0] == '\0' || !there) {
        plat::library_file_close(file);
        return nullptr;
    }
    if (release_key_count() == 0) {
        plat::library_file_close(file);
        return plat::library_open(path);
    }
    return finish_checked_load(file, path, CheckModuleDigests(ctx, file ? digests : nullptr, path, kind), refused);
}

void adopt_agent_module(QvGameContext* ctx, plat::LibraryHandle lib) {
    if (!lib) return;
    ctx->agent_module = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lib));
    g_agent.opened = lib;
}

bool agent_module_path(QvGameContext* ctx, char* out, size_t size) {
    fill_client_dir(ctx);
    const size_t dir = strnlen(ctx->client_dir, sizeof ctx->client_dir - 1);
    const size_t name = std::strlen(QV_AGENT_FILE_NAME);
    // A path cut short would name another file.
    if (dir + name + 1 > size) return false;
    std::memcpy(out, ctx->client_dir, dir);
    std::memcpy(out + dir, QV_AGENT_FILE_NAME, name + 1);
    return true;
}

bool LoadAgentModule(QvGameContext* ctx) {
    if (ctx->agent_module != 0) return true;
    char path[sizeof ctx->client_dir + sizeof QV_AGENT_FILE_NAME];
    if (!agent_module_path(ctx, path, sizeof path)) return false;
    plat::LibraryHandle lib = open_module_library(ctx, path, 'A');
    if (!lib) return false;
    adopt_agent_module(ctx, lib);
    return true;
}

void UnloadAgentModule(QvGameContext* ctx) {
    plat::LibraryHandle lib = held_library(ctx);
    if (!lib) return;
    if (lib == g_agent.opened) g_agent.opened = nullptr;
    plat::library_close(lib);
    ctx->agent_module = 0;
}

void clear_agent_initialised() { g_agent.initialised = 0; }
bool agent_initialised() { return g_agent.initialised != 0; }

QvAgentEntryFn agent_entry(QvGameContext* ctx) {
    plat::LibraryHandle lib = held_library(ctx);
    if (!lib) return nullptr;
    return reinterpret_cast<QvAgentEntryFn>(plat::library_symbol(lib, QV_AGENT_ENTRY_NAME));
}

void LoadAgentAtStart(QvGameContext* ctx, bool first) {
    if (!ctx) return;
    if (loaded_agent_version() < 1) {
        // The host may have loaded the agent itself.
        if (ctx->agent_module == 0) LoadAgentModule(ctx);
        if (QvAgentEntryFn a = agent_entry(ctx)) set_loaded_agent_version(a(ctx, QV_AGENT_VERSION, 0, nullptr));
    }
    if (!first) return;
    if (QvAgentEntryFn a = agent_entry(ctx)) set_loaded_agent_version(a(ctx, QV_AGENT_START, 0, nullptr));
}

void HandleAgentCommand(QvGameContext* ctx, int32_t rest_length, char* rest) {
    if (!ctx) return;
    if (ctx->agent_module == 0 && !LoadAgentModule(ctx)) {
        print_load_error(ctx, "(A)");
        ReportDistress(ctx, "Cannot load qvag");
        return;
    }
    char empty[1] = "";
    if (!rest || rest_length <= 0) rest = empty;
    ArgList args;
    args_parse(args, rest, true);
    const int32_t code = static_cast<int32_t>(args_number(args_get(args, 0)));
    if (code == QV_AGENT_UNLOAD) {
        // The version stays known: a matching control message does not load
        // the agent again, the next 'N' message does.
        UnloadAgentModule(ctx);
        clear_agent_initialised();
        args_release(args);
        return;
    }
    QvAgentEntryFn a = agent_entry(ctx);
    if (!a) {
        print_load_error(ctx, "(B)");
        ReportDistress(ctx, "Corrupt qvag");
        args_release(args);
        return;
    }
    if (!g_agent.initialised) {
        // The detection scans are not part of this client: it has no start
        // data for them and hands the agent none.
        g_agent.initialised = 1;
    }
    const int32_t answer = a(ctx, code, 0, args_get(args, 1));
    if (answer != 0) {
        // The answer is the address of the agent's error text.
        const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(static_cast<uint32_t>(answer)));
        char copy[kMaxErrorText + 1];
        copy_cut(copy, text);
        ConsolePrint(ctx, 0, "ERROR: %s", copy);
        ReportDistress(ctx, copy);
    }
    args_release(args);
}

void agent_unload() {
    // A process that is ending frees its libraries itself; Windows may have
    // detached the agent already.
    if (g_agent.opened && !plat::process_exiting()) plat::library_close(g_agent.opened);
    g_agent = AgentState{};
}

}  // namespace qv
