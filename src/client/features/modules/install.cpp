// features/modules/install.cpp -- installing the agent module and staging
// the client library from the packages and unpacked modules on disk.
#include "features/modules/install.h"

#include <atomic>
#include <cstring>

#include "base/background.h"
#include "base/client_state.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "base/platform/file.h"
#include "base/util/hidden_text.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"
#include "features/modules/agent.h"
#include "features/modules/module_db.h"
#include "features/modules/module_notice.h"
#include "features/modules/package.h"
#include "features/modules/signature.h"
#include "protocol/constants.h"

namespace qv {

namespace {

constexpr char kStagedClient[] = "qvclnew.dll";
constexpr size_t kCopyBlock = 16384;
constexpr int kPathSize = 300;
constexpr uint32_t kStopWaitLimit = 15000;  // ms unload waits for a running job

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
    const int li = list_index(kind, proto::kClientPlatformList);
    if (li < 0) return false;
    const bool verified_only = release_key_count() > 0;
    const ModuleDatabase& db = module_database();
    for (int32_t m = 0; m < db.count && m < kMaxMasters; ++m) {
        const FileList& list = db.entries[m].lists[li];
        for (int32_t r = 0; r < list.count && r < kMaxFileRecords; ++r) {
            const FileRecord& record = list.records[r];
            if (record.version != version) continue;
            if (verified_only && !record_signature_verifies(kind, proto::kClientPlatformList, record)) {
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
    format_cut(name, sizeof name, "%s\\%c%c%06u%s", ext_dir, proto::kClientPlatform, kind, static_cast<unsigned>(version),
               ext);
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

// A module opened by open_checked_module: asks its entry for its version
// and unloads it.  The answer, or 0 when the file was not there, was
// refused (the check printed why), does not load or has no entry; each but
// the first two says why it is not installed.
template <typename Entry, typename Ask>
int32_t probe_opened(QvGameContext* ctx, plat::LibraryHandle lib, bool there, bool turned_away, const char* path,
                     const char* entry, int32_t version, Ask ask) {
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

// The agent's own directory rule (it fills an empty client_dir).
bool agent_dir(QvGameContext* ctx, char (&dir)[kPathSize], char (&agent)[kPathSize]) {
    if (!agent_module_path(ctx, agent, sizeof agent)) return false;
    copy_cut(dir, ctx->client_dir);
    return true;
}

// ---- the file work, off the host's thread -------------------------------------------

// One job: unpack a package into target (when asked), copy a module file
// over target (when asked), then open target for a checked load and make
// its digests; or only delete target (a large file takes a while to go).  The host's thread fills the inputs before the start and
// reads the outcomes once the job is done; while it runs only the worker
// touches the record.  The open file goes to the host's thread, which
// checks the digests and loads that same file.
struct InstallWork {
    BackgroundJob job;
    // inputs
    bool remove;
    bool unpack;
    char package[kPathSize];
    Expectation expected;
    bool copy;
    char from[kPathSize];
    char target[kPathSize];
    bool digest;  // a client with release keys checks what it loads
    // outcomes
    bool unpacked;
    bool copied;
    bool there;               // target was there when it was opened
    plat::LibraryFile* file;  // target open for a checked load, or nullptr
    bool read;                // digests holds target's digests
    ModuleDigests digests;
    uint8_t buffer[kCopyBlock];
};

InstallWork g_work{};
std::atomic<InstallJobHook> g_job_hook{nullptr};
QV_STATE_KEPT("the test program's seam", g_job_hook);

void run_work(void* arg) {
    InstallWork& w = *static_cast<InstallWork*>(arg);
    if (InstallJobHook hook = g_job_hook.load(std::memory_order_acquire)) hook();
    if (w.remove) {
        plat::file_delete(w.target);
        return;
    }
    if (w.unpack) {
        w.unpacked = UnpackModulePackage(w.package, w.target, w.expected.size, w.expected.a, w.expected.b) == nullptr;
        if (!w.unpacked) return;
    }
    if (w.copy) {
        w.copied = copy_module(w.from, w.target);
        if (!w.copied) return;
    }
    w.there = plat::file_exists(w.target);
    if (!w.there || !w.digest) return;
    w.file = plat::library_file_open(w.target);
    if (w.file) w.read = library_file_digests(w.file, w.digests, w.buffer, sizeof w.buffer);
}

// The open file of the last job, now the caller's.
plat::LibraryFile* take_file() {
    plat::LibraryFile* f = g_work.file;
    g_work.file = nullptr;
    return f;
}
void drop_file() { plat::library_file_close(take_file()); }

// A fresh job with target and nothing else to do yet.
void prepare_work(const char* target) {
    drop_file();
    g_work.remove = g_work.unpack = g_work.copy = false;
    g_work.package[0] = g_work.from[0] = '\0';
    g_work.expected = Expectation{};
    copy_cut(g_work.target, target);
    g_work.digest = release_key_count() > 0;
    g_work.unpacked = g_work.copied = g_work.there = g_work.read = false;
    g_work.digests = ModuleDigests{};
}

// ---- the install's steps on the host's thread ---------------------------------------

// What the outcome of the running job goes to.
enum class Step : int32_t {
    Idle,
    AgentProbe,   // the unpacked agent opened for its probe
    AgentCopy,    // the agent copied to qvag.dll and opened for its load
    ClientCheck,  // the unpacked client library opened for its check
    ClientStage,  // the library copied to qvclnew.dll and opened for its probe
    Unpack,       // the package unpacked and the module opened
    ClientStaged, // the unpacked library deleted after its staging
    Done,         // outcome holds the install's outcome until it is taken
    Abandoned,    // unload left a job running: its outcome is dropped
};

struct InstallState {
    Step step;
    char kind;  // 'A' or 'C'
    int32_t version;
    bool retry;         // the package was unpacked already, or is not to be
    bool refused;       // the signature check turned the module away
    Outcome outcome;
    char dir[kPathSize];
    char agent[kPathSize];
    char unpacked[kPathSize];
    char staged[kPathSize];
};

InstallState g_install{};
int32_t g_staged_version = 0;  // the version qvclnew.dll passed for; 0 none

// The versions of each kind whose missing record was last told about, so
// that a server repeating its control message gets the line once per load.
struct NotListedNotice {
    int32_t agent;
    int32_t client;
};
NotListedNotice g_not_listed{};
QV_STATE_RESET(workers, install_reset, g_work, g_install, g_staged_version, g_not_listed);

bool job_step(Step s) { return s != Step::Idle && s != Step::Done; }

void finish(Outcome outcome) {
    g_install.outcome = outcome;
    g_install.step = Step::Done;
}

void advance(QvGameContext* ctx);

void start_work(QvGameContext* ctx, Step step) {
    g_install.step = step;
    if (!job_start(g_work.job, run_work, &g_work)) {
        // No worker to be had: the work is done here, as before there were
        // workers, rather than not at all.
        run_work(&g_work);
        advance(ctx);
        return;
    }
    PollInstall(ctx);  // jobs run inline are done already
}

plat::LibraryHandle open_target(QvGameContext* ctx, const char* path, char kind, bool* refused) {
    return open_checked_module(ctx, path, kind, g_work.there, take_file(), g_work.read ? &g_work.digests : nullptr,
                               refused);
}

// A version no master lists cannot be asked for: nothing would tell the
// client what a genuine file of it is.  Said once per load and version, so
// that whoever runs the deployment sees why no module request is sent.
void print_not_listed(QvGameContext* ctx, bool agent, int32_t version) {
    int32_t& shown = agent ? g_not_listed.agent : g_not_listed.client;
    if (shown == version) return;
    shown = version;
    if (agent)
        QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0),
                         "Agent version %d not asked for: no master has listed it in the module database",
                         static_cast<int>(version));
    else
        QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0),
                         "Client version %d.%03d not asked for: no master has listed it in the module database",
                         static_cast<int>(version / 1000), static_cast<int>(version % 1000));
}

// Unpacks the package of the version (kind 'a' or 'c') into the unpacked
// module file against the database's record of its kind ('A' or 'C').
// No master lists the version: not_listed, nothing is read.
void unpack_failed(QvGameContext* ctx);
void start_unpack(QvGameContext* ctx, char kind) {
    Expectation e{};
    bool unverified = false;
    char package[kPathSize];
    const bool named = package_path(package, g_install.dir, kind, g_install.version);
    if (!database_expectation(static_cast<char>(kind - 'a' + 'A'), g_install.version, e, &unverified)) {
        // Records of the version that do not verify say why nothing is
        // installed; none at all means the server is not asked for it either.
        if (unverified && named && module_notice_due(package, ModuleCause::NoVerifiedRecord))
            QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0),
                             "Module not installed: %s (no module database record of version %d has a signature that verifies)",
                             package, static_cast<int>(g_install.version));
        if (!unverified) print_not_listed(ctx, kind == 'a', g_install.version);
        finish(Outcome::not_listed);
        return;
    }
    // No package: the unpack fails without a job.
    if (!named || !plat::file_exists(package)) {
        unpack_failed(ctx);
        return;
    }
    prepare_work(g_install.unpacked);
    g_work.unpack = true;
    copy_cut(g_work.package, package);
    g_work.expected = e;
    start_work(ctx, Step::Unpack);
}

// The unpack failed: the server is asked for the package.
void unpack_failed(QvGameContext*) { finish(Outcome::missing); }

// -- the agent

void agent_probed(QvGameContext* ctx);

void agent_after_probe(QvGameContext* ctx) {
    if (g_install.retry) {
        finish(g_install.refused ? Outcome::refused : Outcome::failed);
        return;
    }
    start_unpack(ctx, 'a');
}

// The unpacked agent of the version, loaded for its probe.
void agent_probe(QvGameContext* ctx) {
    if (!plat::file_exists(g_install.unpacked)) {
        agent_after_probe(ctx);  // nothing to load: it answers no version
        return;
    }
    prepare_work(g_install.unpacked);
    start_work(ctx, Step::AgentProbe);
}

void agent_probed(QvGameContext* ctx) {
    bool refused = false;
    const bool there = g_work.there;
    plat::LibraryHandle lib = open_target(ctx, g_install.unpacked, 'A', &refused);
    const int32_t answer =
        probe_opened<QvAgentEntryFn>(ctx, lib, there, refused, g_install.unpacked, QV_AGENT_ENTRY_NAME,
                                     g_install.version, [ctx](QvAgentEntryFn a) { return a(ctx, QV_AGENT_VERSION, 0, nullptr); });
    g_install.refused = refused;
    if (answer != g_install.version) {
        agent_after_probe(ctx);
        return;
    }
    prepare_work(g_install.agent);
    g_work.copy = true;
    copy_cut(g_work.from, g_install.unpacked);
    start_work(ctx, Step::AgentCopy);
}

void agent_copied(QvGameContext* ctx) {
    if (!g_work.copied) {
        ConsolePrint(ctx, 0, "ERROR Copying %s to qvag%s", g_install.unpacked, ".dll");
        agent_after_probe(ctx);
        return;
    }
    set_loaded_agent_version(0);
    // As LoadAgentModule: a module held already stays.
    if (ctx->agent_module == 0)
        adopt_agent_module(ctx, open_target(ctx, g_install.agent, 'A', nullptr));
    else
        drop_file();
    if (QvAgentEntryFn a = agent_entry(ctx)) {
        const int32_t loaded = a(ctx, QV_AGENT_VERSION, 0, nullptr);
        if (loaded == g_install.version) {
            set_loaded_agent_version(loaded);
            finish(Outcome::done);
            return;
        }
    }
    UnloadAgentModule(ctx);
    clear_agent_initialised();
    agent_after_probe(ctx);
}

// -- the client library

// Nothing staged.  A library the signature check refused is a failure, not
// a file to ask the server for again; one that does not answer its version
// is asked for again.
void client_after_stage(QvGameContext* ctx) {
    plat::file_delete(g_install.unpacked);
    if (g_install.retry) {
        finish(g_install.refused ? Outcome::refused : Outcome::missing);
        return;
    }
    start_unpack(ctx, 'c');
}

// The host takes qvclnew.dll at its next start by its name alone, so an
// unpacked client library is checked before it is copied there, not only
// when the copy is probed: a refused library never holds that name, even
// when its deletion fails or the process ends in between.
void client_stage(QvGameContext* ctx) {
    prepare_work(g_install.staged);
    g_work.copy = true;
    copy_cut(g_work.from, g_install.unpacked);
    start_work(ctx, Step::ClientStage);
}

void client_check(QvGameContext* ctx) {
    if (!plat::file_exists(g_install.unpacked)) {
        client_after_stage(ctx);
        return;
    }
    if (release_key_count() == 0) {
        client_stage(ctx);  // a client built without keys checks nothing
        return;
    }
    prepare_work(g_install.unpacked);
    start_work(ctx, Step::ClientCheck);
}

void client_checked(QvGameContext* ctx) {
    plat::LibraryFile* file = take_file();
    if (!g_work.there) {
        plat::library_file_close(file);
        client_after_stage(ctx);
        return;
    }
    const bool passes = CheckModuleDigests(ctx, file && g_work.read ? &g_work.digests : nullptr, g_install.unpacked, 'C');
    plat::library_file_close(file);
    if (!passes) {
        g_install.refused = true;
        client_after_stage(ctx);
        return;
    }
    client_stage(ctx);
}

void client_staged(QvGameContext* ctx) {
    if (!g_work.copied) {
        drop_file();
        client_after_stage(ctx);
        return;
    }
    bool refused = false;
    const bool there = g_work.there;
    plat::LibraryHandle lib = open_target(ctx, g_install.staged, 'C', &refused);
    const int32_t answer = probe_opened<QvCbFn>(ctx, lib, there, refused, g_install.staged, "cb", g_install.version,
                                                [ctx](QvCbFn cb) { return cb(ctx, QV_CALL_VERSION, 0, nullptr, 0); });
    g_install.refused = refused;
    if (answer == g_install.version) {
        ctx->client_update_ready = 1;
        g_staged_version = g_install.version;
        // The agent goes with the old client; its initialised flag stays.
        UnloadAgentModule(ctx);
        prepare_work(g_install.unpacked);
        g_work.remove = true;
        start_work(ctx, Step::ClientStaged);
        return;
    }
    plat::file_delete(g_install.staged);
    client_after_stage(ctx);
}

void unpacked(QvGameContext* ctx) {
    if (!g_work.unpacked) {
        drop_file();
        unpack_failed(ctx);
        return;
    }
    // The install again, now from the unpacked module the job opened.
    g_install.retry = true;
    if (g_install.kind == 'A') {
        if (g_install.version == loaded_agent_version()) {
            drop_file();
            finish(Outcome::nothing_to_do);
            return;
        }
        UnloadAgentModule(ctx);
        clear_agent_initialised();
        agent_probed(ctx);
        return;
    }
    g_install.refused = false;
    client_checked(ctx);
}

// The outcome of the job that just ended goes to its step.
void advance(QvGameContext* ctx) {
    switch (g_install.step) {
        case Step::AgentProbe: agent_probed(ctx); return;
        case Step::AgentCopy: agent_copied(ctx); return;
        case Step::ClientCheck: client_checked(ctx); return;
        case Step::ClientStage: client_staged(ctx); return;
        case Step::Unpack: unpacked(ctx); return;
        // Staged, whether the package was unpacked first or not.
        case Step::ClientStaged: finish(Outcome::done); return;
        default: return;
    }
}

// Sets up an install of kind and version; false when a job still runs.
bool begin(char kind, int32_t version, bool retry) {
    if (job_step(g_install.step)) return false;
    g_install.step = Step::Idle;
    g_install.kind = kind;
    g_install.version = version;
    g_install.retry = retry;
    g_install.refused = false;
    g_install.outcome = Outcome::missing;
    return true;
}

// The outcome of an install that finished within the call, else pending
// (its outcome is kept for take_install_outcome).
Outcome settle() {
    if (g_install.step != Step::Done) return Outcome::pending;
    g_install.step = Step::Idle;
    return g_install.outcome;
}

}  // namespace

Outcome InstallAgentVersion(QvGameContext* ctx, int32_t version, bool retry) {
    if (version < 1) {
        ConsolePrint(ctx, 0, "Invalid Agent Version Requested: %d", static_cast<int>(version));
        return Outcome::failed;
    }
    if (version == loaded_agent_version()) return Outcome::nothing_to_do;
    if (!begin('A', version, retry)) return Outcome::pending;
    UnloadAgentModule(ctx);
    clear_agent_initialised();
    if (!agent_dir(ctx, g_install.dir, g_install.agent) || !unpacked_path(g_install.unpacked, g_install.dir, 'a', version))
        return Outcome::failed;
    agent_probe(ctx);
    return settle();
}

Outcome InstallClientVersion(QvGameContext* ctx, int32_t version, bool retry) {
    if (version == QV_CLIENT_VERSION) return Outcome::nothing_to_do;
    char dir[kPathSize];
    char agent[kPathSize];
    char staged[kPathSize];
    if (!agent_dir(ctx, dir, agent) || format_cut(staged, sizeof staged, "%s%s", dir, kStagedClient) >= sizeof staged)
        return Outcome::failed;
    // A library staged for this version waits for the host's restart: it
    // is not unpacked, checked and staged again for every control message.
    if (ctx->client_update_ready && g_staged_version == version && plat::file_exists(staged)) return Outcome::nothing_to_do;
    if (!begin('C', version, retry)) return Outcome::pending;
    copy_cut(g_install.dir, dir);
    copy_cut(g_install.agent, agent);
    copy_cut(g_install.staged, staged);
    if (!unpacked_path(g_install.unpacked, dir, 'c', version)) return Outcome::failed;
    client_check(ctx);
    return settle();
}

void PollInstall(QvGameContext* ctx) {
    if (g_install.step == Step::Abandoned) {
        if (job_running(g_work.job)) return;
        job_clear(g_work.job);
        drop_file();
        g_install.step = Step::Idle;
        return;
    }
    if (!ctx || !job_step(g_install.step) || !job_done(g_work.job)) return;
    job_clear(g_work.job);
    advance(ctx);
}

bool install_pending() { return job_step(g_install.step); }

bool take_install_outcome(char kind, int32_t version, Outcome* outcome) {
    if (g_install.step != Step::Done || g_install.kind != kind || g_install.version != version) return false;
    g_install.step = Step::Idle;
    if (outcome) *outcome = g_install.outcome;
    return true;
}

void drop_install_outcome() {
    if (g_install.step == Step::Done) g_install.step = Step::Idle;
}

void set_install_job_hook(InstallJobHook hook) { g_job_hook.store(hook, std::memory_order_release); }

void install_reset() {
    if (job_running(g_work.job)) job_wait(g_work.job, kStopWaitLimit);
    g_staged_version = 0;
    g_not_listed = NotListedNotice{};
    if (job_running(g_work.job)) {
        // The worker still owns the record: its outcome is dropped when it
        // ends.
        g_install = InstallState{};
        g_install.step = Step::Abandoned;
        return;
    }
    job_clear(g_work.job);
    drop_file();
    g_install = InstallState{};
}

}  // namespace qv
