// features/modules/install.cpp -- installing the agent module and staging
// the client library from the packages and unpacked modules on disk.
#include "features/modules/install.h"

#include <cstring>

#include "base/client_state.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "base/platform/file.h"
#include "base/util/text.h"
#include "features/modules/agent.h"
#include "features/modules/module_db.h"
#include "features/modules/package.h"
#include "features/modules/signature.h"

namespace qv {

namespace {

constexpr char kPlatform = 'w';  // the module lists of this client
constexpr char kStagedClient[] = "qvclnew.dll";
constexpr size_t kCopyBlock = 16384;
constexpr int kPathSize = 300;

// What the module database says a genuine module of a version is.
struct Expectation {
    uint32_t size;
    uint8_t a[16];
    uint8_t b[16];
};

// A digest of exactly 32 hexadecimal characters into its bytes; anything
// else leaves them all zero.
void digest_bytes(const char* hex, uint8_t (&out)[16]) {
    if (!hex_to_bytes(hex, out, sizeof out)) std::memset(out, 0, sizeof out);
}

// The first master, in database order, whose W list of the kind holds the
// version supplies the expectation.
bool database_expectation(char kind, int32_t version, Expectation& out) {
    const int li = list_index(kind, 'W');
    if (li < 0) return false;
    const ModuleDatabase& db = module_database();
    for (int32_t m = 0; m < db.count && m < kMaxMasters; ++m) {
        const FileList& list = db.entries[m].lists[li];
        for (int32_t r = 0; r < list.count && r < kMaxFileRecords; ++r) {
            const FileRecord& record = list.records[r];
            if (record.version != version) continue;
            out.size = record.size;
            digest_bytes(record.digest_a, out.a);
            digest_bytes(record.digest_b, out.b);
            return true;
        }
    }
    return false;
}

// A module file name of the version in the client directory, the name in
// lower case.  False when the path does not fit.
bool module_path(char (&out)[kPathSize], const char* dir, char kind, const char* ext_dir, const char* ext,
                 int32_t version) {
    char name[64];
    format_cut(name, sizeof name, "%s\\%c%c%06u%s", ext_dir, kPlatform, kind, static_cast<unsigned>(version), ext);
    for (char* p = name; *p; ++p) *p = lower_ascii(*p);
    return format_cut(out, sizeof out, "%s%s", dir, name) < sizeof out;
}

bool package_path(char (&out)[kPathSize], const char* dir, char kind, int32_t version) {
    return module_path(out, dir, kind, "htm", ".htm", version);
}
bool unpacked_path(char (&out)[kPathSize], const char* dir, char kind, int32_t version) {
    return module_path(out, dir, kind, "dll", ".dll", version);
}

// Copies the file whole; the target is replaced only by a complete copy.
bool copy_module(const char* from, const char* to) {
    File in;
    file_setup(in, "rb", "%s", from);
    if (std::strlen(from) >= sizeof in.path || !file_ready(in)) return false;
    File out;
    if (!file_begin_replace(out, to)) {
        file_close(in);
        return false;
    }
    char block[kCopyBlock];
    bool complete = true;
    for (;;) {
        const size_t n = file_read(in, block, sizeof block);
        if (n > 0 && file_write(out, block, n) != n) complete = false;
        if (in.error) complete = false;
        if (!complete || n < sizeof block) break;
    }
    file_close(in);
    if (!complete) {
        file_abandon_replace(out);
        return false;
    }
    return file_commit_replace(out);
}

// Loads an unpacked agent module, asks it for its version and unloads it;
// 0 when it does not load or has no entry.
int32_t probe_agent(QvGameContext* ctx, const char* path) {
    plat::LibraryHandle lib = open_module_library(ctx, path, 'A');
    if (!lib) return 0;
    int32_t version = 0;
    if (auto a = reinterpret_cast<QvAgentEntryFn>(plat::library_symbol(lib, QV_AGENT_ENTRY_NAME)))
        version = a(ctx, QV_AGENT_VERSION, 0, nullptr);
    plat::library_close(lib);
    return version;
}

// The host takes qvclnew.dll at its next start by its name alone, so an
// unpacked client library is checked before it is copied there, not only
// when the copy is probed: a refused library never holds that name, even
// when its deletion fails or the process ends in between.
// *refused: the file is there but the check turned it away.
bool unpacked_client_passes(QvGameContext* ctx, const char* unpacked, bool* refused) {
    if (!plat::file_exists(unpacked)) return false;
    if (CheckModuleFile(ctx, unpacked, 'C')) return true;
    *refused = true;
    return false;
}

// Loads a staged client library, asks its `cb` for its version and
// unloads it; 0 when it does not load or has no `cb`.  *refused: the
// signature check turned it away (and deleted it).
int32_t probe_client(QvGameContext* ctx, const char* path, bool* refused) {
    plat::LibraryHandle lib = open_module_library(ctx, path, 'C', refused);
    if (!lib) return 0;
    int32_t version = 0;
    if (auto cb = reinterpret_cast<QvCbFn>(plat::library_symbol(lib, "cb")))
        version = cb(ctx, QV_CALL_VERSION, 0, nullptr, 0);
    plat::library_close(lib);
    return version;
}

// Unpacks the package of a version (kind 'a' or 'c') against the
// database's record of its kind ('A' or 'C').  -1 no
// master lists the version (nothing is read), 0 the unpack failed, 1 done.
int unpack_version(const char* dir, char kind, int32_t version, const char* target) {
    Expectation e{};
    if (!database_expectation(static_cast<char>(kind - 'a' + 'A'), version, e)) return -1;
    char package[kPathSize];
    if (!package_path(package, dir, kind, version)) return 0;
    return UnpackModulePackage(package, target, e.size, e.a, e.b) == nullptr ? 1 : 0;
}

// The agent's own directory rule (it fills an empty client_dir).
bool agent_dir(QvGameContext* ctx, char (&dir)[kPathSize], char (&agent)[kPathSize]) {
    if (!agent_module_path(ctx, agent, sizeof agent)) return false;
    copy_cut(dir, ctx->client_dir);
    return true;
}

}  // namespace

int InstallAgentVersion(QvGameContext* ctx, int32_t version, bool retry) {
    if (version < 1) {
        ConsolePrint(ctx, 0, "Invalid Agent Version Requested: %d", static_cast<int>(version));
        return -1;
    }
    if (version == loaded_agent_version()) return 1;
    UnloadAgentModule(ctx);
    clear_agent_initialised();

    char dir[kPathSize];
    char agent[kPathSize];
    char unpacked[kPathSize];
    if (!agent_dir(ctx, dir, agent) || !unpacked_path(unpacked, dir, 'a', version)) return -1;

    if (probe_agent(ctx, unpacked) == version) {
        if (copy_module(unpacked, agent)) {
            set_loaded_agent_version(0);
            LoadAgentModule(ctx);
            if (QvAgentEntryFn a = agent_entry(ctx)) {
                const int32_t loaded = a(ctx, QV_AGENT_VERSION, 0, nullptr);
                if (loaded == version) {
                    set_loaded_agent_version(loaded);
                    return 1;
                }
            }
            UnloadAgentModule(ctx);
            clear_agent_initialised();
        } else {
            ConsolePrint(ctx, 0, "ERROR Copying %s to qvag%s", unpacked, ".dll");
        }
    }
    if (retry) return -1;
    const int unpacked_now = unpack_version(dir, 'a', version, unpacked);
    if (unpacked_now <= 0) return unpacked_now;
    return InstallAgentVersion(ctx, version, true);
}

int InstallClientVersion(QvGameContext* ctx, int32_t version, bool retry) {
    if (version == QV_CLIENT_VERSION) return 1;
    char dir[kPathSize];
    char agent[kPathSize];
    char unpacked[kPathSize];
    char staged[kPathSize];
    if (!agent_dir(ctx, dir, agent) || !unpacked_path(unpacked, dir, 'c', version) ||
        format_cut(staged, sizeof staged, "%s%s", dir, kStagedClient) >= sizeof staged)
        return -1;

    bool refused = false;
    if (unpacked_client_passes(ctx, unpacked, &refused) && copy_module(unpacked, staged)) {
        if (probe_client(ctx, staged, &refused) == version) {
            ctx->client_update_ready = 1;
            // The agent goes with the old client; its initialised flag stays.
            UnloadAgentModule(ctx);
            plat::file_delete(unpacked);
            return 1;
        }
        plat::file_delete(staged);
    }
    plat::file_delete(unpacked);
    // A library the signature check refused is a failure, not a file to ask
    // the server for again.
    if (retry) return refused ? -1 : 0;
    const int unpacked_now = unpack_version(dir, 'c', version, unpacked);
    if (unpacked_now < 0) return -1;
    if (unpacked_now > 0 && InstallClientVersion(ctx, version, true) == -1) return -1;
    return 0;
}

}  // namespace qv
