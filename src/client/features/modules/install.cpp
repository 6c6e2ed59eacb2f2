// features/modules/install.cpp -- installing the agent module and staging
// the client library from the packages and unpacked modules on disk.
#include "features/modules/install.h"

#include <cstring>

#include "base/client_state.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "base/platform/file.h"
#include "base/util/hidden_text.h"
#include "base/util/text.h"
#include "features/modules/agent.h"
#include "features/modules/module_db.h"
#include "features/modules/module_notice.h"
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
// version supplies the expectation.  A client built with release keys takes
// only a record whose signature verifies: anyone can put an unsigned record
// of a version ahead of the signed one, and its digests would turn the
// genuine package away.  Unverified records alone are no record
// (*unverified says that there were some).
bool database_expectation(char kind, int32_t version, Expectation& out, bool* unverified) {
    *unverified = false;
    const int li = list_index(kind, 'W');
    if (li < 0) return false;
    const bool verified_only = release_key_count() > 0;
    const ModuleDatabase& db = module_database();
    for (int32_t m = 0; m < db.count && m < kMaxMasters; ++m) {
        const FileList& list = db.entries[m].lists[li];
        for (int32_t r = 0; r < list.count && r < kMaxFileRecords; ++r) {
            const FileRecord& record = list.records[r];
            if (record.version != version) continue;
            if (verified_only && !record_signature_verifies(kind, 'W', record)) {
                *unverified = true;
                continue;
            }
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

// Why a module that passed its checks is not installed: it does not load,
// lacks its entry or answers another version than the one asked for.  One
// line per module and cause in 30 s (module_notice.h).
void print_not_installed(QvGameContext* ctx, const char* path, ModuleCause cause, const char* entry, int32_t answer,
                         int32_t version) {
    if (!module_notice_due(path, cause)) return;
    switch (cause) {
        case ModuleCause::DoesNotLoad:
            QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "Module not installed: %s (%s)", path,
                             QV_HIDDEN("it does not load"));
            break;
        case ModuleCause::NoEntry:
            QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "Module not installed: %s (it has no entry %s)", path, entry);
            break;
        default:
            QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "Module not installed: %s (it answers version %d, not %d)", path,
                             static_cast<int>(answer), static_cast<int>(version));
            break;
    }
}

// A library of the version asked for: opens it (after its check), asks the
// entry for its version, unloads it.  The answer, or 0 when the file is not
// there, is refused (the check printed why), does not load or has no entry;
// each but the first two says why it is not installed.
template <typename Entry, typename Ask>
int32_t probe_module(QvGameContext* ctx, const char* path, char kind, const char* entry, int32_t version,
                     bool* refused, Ask ask) {
    bool turned_away = false;
    const bool there = plat::file_exists(path);
    plat::LibraryHandle lib = open_module_library(ctx, path, kind, &turned_away);
    if (refused) *refused = turned_away;
    if (!lib) {
        if (there && !turned_away) print_not_installed(ctx, path, ModuleCause::DoesNotLoad, entry, 0, version);
        return 0;
    }
    int32_t answer = 0;
    if (auto fn = reinterpret_cast<Entry>(plat::library_symbol(lib, entry))) {
        answer = ask(fn);
        if (answer != version) print_not_installed(ctx, path, ModuleCause::OtherVersion, entry, answer, version);
    } else {
        print_not_installed(ctx, path, ModuleCause::NoEntry, entry, 0, version);
    }
    plat::library_close(lib);
    return answer;
}

// Loads an unpacked agent module, asks it for its version and unloads it.
int32_t probe_agent(QvGameContext* ctx, const char* path, int32_t version) {
    return probe_module<QvAgentEntryFn>(ctx, path, 'A', QV_AGENT_ENTRY_NAME, version, nullptr,
                                        [ctx](QvAgentEntryFn a) { return a(ctx, QV_AGENT_VERSION, 0, nullptr); });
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
int32_t probe_client(QvGameContext* ctx, const char* path, int32_t version, bool* refused) {
    return probe_module<QvCbFn>(ctx, path, 'C', "cb", version, refused,
                                [ctx](QvCbFn cb) { return cb(ctx, QV_CALL_VERSION, 0, nullptr, 0); });
}

// Unpacks the package of a version (kind 'a' or 'c') against the
// database's record of its kind ('A' or 'C').  -1 no
// master lists the version (nothing is read), 0 the unpack failed, 1 done.
int unpack_version(QvGameContext* ctx, const char* dir, char kind, int32_t version, const char* target) {
    Expectation e{};
    bool unverified = false;
    char package[kPathSize];
    const bool named = package_path(package, dir, kind, version);
    if (!database_expectation(static_cast<char>(kind - 'a' + 'A'), version, e, &unverified)) {
        // Records of the version that do not verify say why nothing is
        // installed; none at all is the usual "not listed" and says nothing.
        if (unverified && named && module_notice_due(package, ModuleCause::NoVerifiedRecord))
            QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0),
                             "Module not installed: %s (no module database record of version %d has a signature that verifies)",
                             package, static_cast<int>(version));
        return -1;
    }
    if (!named) return 0;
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

    if (probe_agent(ctx, unpacked, version) == version) {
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
    const int unpacked_now = unpack_version(ctx, dir, 'a', version, unpacked);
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
        if (probe_client(ctx, staged, version, &refused) == version) {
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
    const int unpacked_now = unpack_version(ctx, dir, 'c', version, unpacked);
    if (unpacked_now < 0) return -1;
    if (unpacked_now > 0 && InstallClientVersion(ctx, version, true) == -1) return -1;
    return 0;
}

}  // namespace qv
