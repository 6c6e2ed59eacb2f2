// features/modules/module_db.cpp -- the module database: text format,
// reader, writer, merge, update paths, master request and periodic query.
#include "features/modules/module_db.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/background.h"
#include "base/client_state.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "base/platform/file.h"
#include "base/settings.h"
#include "base/util/arglist.h"
#include "base/util/hidden_text.h"
#include "base/util/memory.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"
#include "base/util/ticks.h"
#include "features/modules/resolver.h"
#include "features/modules/signature.h"
#include "protocol/module_signature.h"

namespace qv {

namespace {

namespace proto = qv::proto;

constexpr char kCorrupted[] = "ERROR: Corrupted Data Buffer";
constexpr char kFileNotFound[] = "File Not Found";
constexpr char kNoMemory[] = "Memory Allocation Error";
constexpr char kReadError[] = "File Read Error";  // not printed: start-up and the update file keep quiet
constexpr char kTooLarge[] = "File Too Large";
constexpr size_t kMaxPacketText = 1400;
constexpr size_t kMaxUpdateFile = 1u << 20;  // larger update files are not read
constexpr uint32_t kNoticeInterval = 10000;
constexpr size_t kMasterRequestSize = 2048;
// Updates that wait while others are read and verified: as many as the
// event queue holds packets, bounded in bytes too.  A job reads up to four
// of them, one after the other, which keeps up with a master that sends a
// '1' packet every frame.
constexpr int kMaxWaitingUpdates = 256;
constexpr int kUpdatesPerJob = 4;
constexpr size_t kMaxWaitingBytes = 8u << 20;
// qvcl.db text of a full database: 4 masters of 3 host records and 72 file
// records, every field at its longest, is about 87 KiB.
constexpr size_t kMaxDatabaseText = 96u << 10;
// Unload waits this long (real time) for a running update or write job.
constexpr uint32_t kUnloadWaitMs = 5000;

// Where an update came from: it decides the notices of its outcome.
enum class UpdateSource : uint8_t { Always, OncePer10s, WebPage };

// An update's text (the client's own copy) and how to report it.
struct WaitingUpdate {
    char* text;
    size_t length;  // as the caller gave it
    size_t bytes;   // held: the text and its zero byte
    UpdateSource source;
    char file_name[32];
};

struct ModuleDbState {
    ModuleDatabase db;
    uint32_t update_notice_time;  // 0 = none yet
    // qvcl.db is there but could not be read at start-up: the database in
    // memory lacks what it holds, so it is not written over until a later
    // start reads it.
    bool keep_file;
    // Updates that arrived while one was in the job, in order.
    WaitingUpdate waiting[kMaxWaitingUpdates];
    int32_t waiting_first;
    int32_t waiting_count;
    size_t waiting_bytes;
    // The database changed while its write was in flight: it is written
    // again when that write is done.
    bool write_again;
    char write_name[32];
    // Tick at which the updates pending now began to be (never 0).
    uint32_t pending_since;
};

ModuleDbState g_mdb{};
ModuleDatabase g_scratch;  // the update paths' temporary database (host's thread only)

// The updates being read: their texts are parsed and the signatures of
// their lines checked on a worker, which owns the record from the start of
// the job until it is done; the host's thread then merges what was read, in
// order.  Not part of the state that unload resets: a job that unload could
// not wait for keeps its buffers, and its outcome is dropped when it comes.
struct UpdateJob {
    BackgroundJob job;
    int32_t count;
    WaitingUpdate updates[kUpdatesPerJob];
    ReleaseKeySet keys;
    ModuleDatabase known;                  // the client's database as the job started
    ModuleDatabase read[kUpdatesPerJob];   // the outcome: what each text holds
    const char* error[kUpdatesPerJob];     // the outcome: the reader's error, or nullptr
    bool abandoned;                        // started before the last unload
};
UpdateJob g_update;

// The write of qvcl.db: the host's thread formats the text, a worker writes
// and syncs it; one write at a time.
struct WriteJob {
    BackgroundJob job;
    char path[256];
    size_t length;
    char text[kMaxDatabaseText];
};
WriteJob g_write;
QV_STATE_RESET(workers, module_db_reset, g_mdb);
QV_STATE_KEPT("job records that a worker may still own after unload (the reset waits for them and drops what they "
              "bring), and the update paths' scratch: each is filled before its use",
              g_update, g_write, g_scratch);

// Memory order C/W C/L C/M S/W S/L S/M A/W A/L A/M.
constexpr char kKinds[] = "CSA";
constexpr char kPlatforms[] = "WLM";
constexpr int kWriteOrder[kListsPerMaster] = {6, 7, 8, 0, 1, 2, 3, 4, 5};   // A/W.. C/W.. S/W..
constexpr int kMergeOrder[kListsPerMaster] = {7, 8, 6, 1, 2, 0, 4, 5, 3};   // A/L A/M A/W C/L..

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex_n(const char* s, int n) {
    for (int i = 0; i < n; ++i)
        if (!is_hex(s[i])) return false;
    return s[n] == '\0';
}

bool is_hex32(const char* s) { return is_hex_n(s, 32); }

// Signed decimal, leading sign allowed, stops at the first non-digit;
// wraps like the 32-bit arithmetic it stands for.
int32_t read_signed(const char* s) {
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    uint32_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) v = v * 10u + static_cast<uint32_t>(*s - '0');
    return static_cast<int32_t>(negative ? 0u - v : v);
}

uint32_t read_hex(const char* s) {
    uint32_t v = 0;
    for (; is_hex(*s); ++s) v = v * 16u + static_cast<uint32_t>(*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
    return v;
}

// The reader's address rule.
void reader_address(char* address, size_t size, const char* host) {
    address[0] = '\0';
    if (!std::strchr(host, '.')) {
        copy_cut(address, size, "127.0.0.1");
        return;
    }
    if (const char* a = ResolveHostName(host)) copy_cut(address, size < 16 ? size : 16, a);
}

struct Reader {
    ModuleDatabase& db;
    MasterEntry* selected;
    // A database whose verified records need not be verified again when the
    // text repeats them (the client's own, for an update), or nullptr.
    const ModuleDatabase* known;
    // A worker's read: signatures are checked under this copy of the keys,
    // and the addresses are left empty for the host's thread, whose the
    // resolver is.  nullptr: the host's thread reads.
    const ReleaseKeySet* keys;
};

// The line's signature field, kept only when it is well formed.
void keep_signature(char (&out)[129], const char* field) {
    out[0] = '\0';
    if (is_hex_n(field, proto::kSignatureLength)) copy_cut(out, field);
}

bool same_signed_record(const FileRecord& a, const FileRecord& b) {
    return a.version == b.version && a.size == b.size && std::strcmp(a.digest_a, b.digest_a) == 0 &&
           std::strcmp(a.digest_b, b.digest_b) == 0 && std::strcmp(a.strong, b.strong) == 0 &&
           std::strcmp(a.signature, b.signature) == 0;
}

// The record verifies: known already holds it verified, or its signature
// checks out now (under keys, when given).
bool record_verified(const ModuleDatabase* known, const ReleaseKeySet* keys, int li, const FileRecord& f) {
    if (!file_record_has_signature(f)) return false;
    if (known)
        for (int m = 0; m < known->count && m < kMaxMasters; ++m) {
            const FileList& list = known->entries[m].lists[li];
            for (int r = 0; r < list.count && r < kMaxFileRecords; ++r)
                if (list.records[r].verified && same_signed_record(list.records[r], f)) return true;
        }
    if (keys) return record_signature_checks(*keys, kKinds[li / 3], kPlatforms[li % 3], f);
    return record_signature_verifies(kKinds[li / 3], kPlatforms[li % 3], f);
}

void read_line(Reader& r, char* line) {
    ArgList args;
    args_parse(args, line, true);
    const char* letter = args_get(args, 0);
    if (args.count == 0 || letter[1] != '\0') {
        args_release(args);
        return;
    }
    ModuleDatabase& db = r.db;
    switch (letter[0]) {
        case 'S': {
            const int32_t id = read_signed(args_get(args, 1));
            r.selected = nullptr;
            for (int i = 0; i < db.count; ++i)
                if (db.entries[i].id == id) r.selected = &db.entries[i];
            if (r.selected || db.count >= kMaxMasters) break;
            MasterEntry& e = db.entries[db.count];
            std::memset(&e, 0, sizeof e);
            e.id = id;
            if (id != 0) {
                copy_cut(e.host, args_get(args, 2));
                if (!r.keys) reader_address(e.address, sizeof e.address, e.host);
                e.port = read_signed(args_get(args, 3));
                e.query_counter = read_signed(args_get(args, 4));
            }
            keep_signature(e.signature, args_get(args, 5));
            e.verified = e.signature[0] && (r.keys ? master_signature_checks(*r.keys, e.id, e.host, e.port, e.signature)
                                                   : master_signature_verifies(e.id, e.host, e.port, e.signature));
            r.selected = &e;
            ++db.count;
            break;
        }
        case 'M': {
            MasterEntry* e = r.selected;
            if (!e || e->host_count >= kMaxHostRecords) break;
            HostRecord& h = e->hosts[e->host_count];
            std::memset(&h, 0, sizeof h);
            copy_cut(h.host, args_get(args, 1));
            if (!r.keys) reader_address(h.address, sizeof h.address, h.host);
            h.port = read_signed(args_get(args, 2));
            keep_signature(h.signature, args_get(args, 3));
            h.verified = h.signature[0] && (r.keys ? host_signature_checks(*r.keys, e->id, h.host, h.port, h.signature)
                                                   : host_signature_verifies(e->id, h.host, h.port, h.signature));
            ++e->host_count;
            break;
        }
        case 'F': {
            MasterEntry* e = r.selected;
            if (!e) break;
            const int li = list_index(args_get(args, 1)[0], args_get(args, 2)[0]);
            if (li < 0) break;
            FileList& list = e->lists[li];
            const int32_t version = read_signed(args_get(args, 3));
            if (list.count >= kMaxFileRecords) break;
            bool known = false;
            for (int i = 0; i < list.count; ++i) known = known || list.records[i].version == version;
            if (known) break;
            FileRecord& f = list.records[list.count];
            std::memset(&f, 0, sizeof f);
            f.version = version;
            f.size = read_hex(args_get(args, 4));
            copy_cut(f.digest_a, args_get(args, 5));
            copy_cut(f.digest_b, args_get(args, 6));
            // The signed record's fields are taken only as a well-formed
            // pair: a field cut to its buffer could otherwise come out
            // looking well formed.
            const char* strong = args_get(args, 7);
            const char* signature = args_get(args, 8);
            if (is_hex_n(strong, proto::kStrongDigestLength) && is_hex_n(signature, proto::kSignatureLength)) {
                copy_cut(f.strong, strong);
                copy_cut(f.signature, signature);
            }
            if (file_record_counts(f)) {
                f.verified = record_verified(r.known, r.keys, li, f);
                ++list.count;
            }
            break;
        }
        default:
            break;
    }
    args_release(args);
}

// ---- merge ---------------------------------------------------------------------

bool same_digest(const char* a, const char* b) { return equals_nocase(a, b); }

// One record R into list L of a master (own: the entry's own master, the
// only one that takes records).  done: it changes L (or would);
// nothing_to_do: L holds it already or R is dropped; refused: a conflict.
Outcome merge_file_record(const FileRecord& r, FileList& list, bool own, bool apply, bool signing) {
    int smallest = 0;
    int smallest_unverified = -1;
    for (int i = 0; i < list.count; ++i) {
        FileRecord& have = list.records[i];
        if (have.version == r.version) {
            const bool same =
                have.size == r.size && same_digest(have.digest_a, r.digest_a) && same_digest(have.digest_b, r.digest_b);
            if (signing && r.verified != have.verified) {
                // The verified one wins, whatever the other says.  Only the
                // entry's own master takes the record.
                if (!r.verified || !own) return Outcome::nothing_to_do;
                if (apply) have = r;
                return Outcome::done;
            }
            return same ? Outcome::nothing_to_do : Outcome::refused;
        }
        if (have.version < list.records[smallest].version) smallest = i;
        if (!have.verified && (smallest_unverified < 0 || have.version < list.records[smallest_unverified].version))
            smallest_unverified = i;
    }
    int slot = list.count < kMaxFileRecords ? list.count : smallest;
    if (signing && list.count >= kMaxFileRecords) {
        // Unverified records give way first; a verified one never gives way
        // to an unverified one.
        if (smallest_unverified >= 0)
            slot = smallest_unverified;
        else if (!r.verified)
            return Outcome::nothing_to_do;
    }
    if (!apply) return Outcome::done;
    list.records[slot] = r;
    if (slot == list.count) ++list.count;
    return Outcome::done;
}

Outcome merge_host_record(const HostRecord& h, MasterEntry& m, bool apply, bool signing) {
    if (m.host_count >= 2 || (signing && !h.verified)) return Outcome::nothing_to_do;
    for (int i = 0; i < m.host_count; ++i)
        if (std::strcmp(m.hosts[i].address, h.address) == 0) return Outcome::nothing_to_do;
    if (!apply) return Outcome::done;
    m.hosts[m.host_count++] = h;
    return Outcome::done;
}

// ---- files -----------------------------------------------------------------------

// Reads a whole file into a new buffer followed by a zero byte; nullptr when
// it cannot be opened, read in full, held, or is over limit.  *error tells
// which.  A read that fails part-way is not taken for the file's end: half a
// database would read as a smaller, wrong one.
char* read_whole(File& f, size_t limit, size_t* length, const char** error) {
    *length = 0;
    if (!file_ready(f)) {
        *error = kFileNotFound;
        return nullptr;
    }
    size_t capacity = 4096;
    char* buffer = static_cast<char*>(mem_alloc(capacity + 1));
    if (!buffer) {
        *error = kNoMemory;
        return nullptr;
    }
    for (;;) {
        if (*length == capacity) {
            if (capacity >= limit) {
                mem_free(buffer);
                *error = kTooLarge;
                return nullptr;
            }
            char* bigger = static_cast<char*>(mem_alloc(capacity * 2 + 1));
            if (!bigger) {
                mem_free(buffer);
                *error = kNoMemory;
                return nullptr;
            }
            std::memcpy(bigger, buffer, *length);
            mem_free(buffer);
            buffer = bigger;
            capacity *= 2;
        }
        const size_t n = file_read(f, buffer + *length, capacity - *length);
        *length += n;
        if (f.error) {
            mem_free(buffer);
            *length = 0;
            *error = kReadError;
            return nullptr;
        }
        if (n == 0) break;
    }
    buffer[*length] = '\0';
    *error = nullptr;
    return buffer;
}

// Opens name for reading; when that fails, tries once more with the path's
// last character removed.
bool open_for_reading(File& f, const char* path) {
    file_setup(f, QV_HIDDEN("rb"), "%s", path);
    if (file_ready(f)) return true;
    char shorter[256];
    copy_cut(shorter, f.path);
    const size_t n = std::strlen(shorter);
    if (n == 0) return false;
    shorter[n - 1] = '\0';
    file_setup(f, QV_HIDDEN("rb"), "%s", shorter);
    return file_ready(f);
}

// A host name that is empty or holds blanks (it came in quotes) is
// written in quotes, or the line would read back with its fields shifted.
// Such a name holds no quote character: a quoted token ends at the next one.
bool needs_quotes(const char* host) {
    if (host[0] == '\0') return true;
    for (const char* p = host; *p; ++p)
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') return true;
    return false;
}

const char* default_database_text() {
    return QV_HIDDEN("<p> S 2 master.quorvane.net 1716 0\r\n"
                     "<p> S 3 qvmaster1.quorvane.net 1716 0\r\n"
                     "<p> S 5 qvmaster2.quorvane.net 1716 0\r\n");
}

}  // namespace

// ---- public: format ------------------------------------------------------------------

int list_index(char kind, char platform) {
    const char* k = std::strchr(kKinds, kind);
    const char* p = std::strchr(kPlatforms, platform);
    if (!kind || !platform || !k || !p) return -1;
    return static_cast<int>(k - kKinds) * 3 + static_cast<int>(p - kPlatforms);
}

bool file_record_counts(const FileRecord& r) { return is_hex32(r.digest_a) && is_hex32(r.digest_b); }

bool file_record_has_signature(const FileRecord& r) {
    return is_hex_n(r.strong, proto::kStrongDigestLength) && is_hex_n(r.signature, proto::kSignatureLength);
}

namespace {

const char* read_database(char* text, size_t length, ModuleDatabase& db, const ModuleDatabase* known,
                          const ReleaseKeySet* keys) {
    if (!text || std::strlen(text) + 1 != length) return kCorrupted;
    for (char* p = text; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    db.count = 0;
    for (MasterEntry& e : db.entries) e.host_count = 0;
    Reader reader{db, nullptr, known, keys};
    char* piece = std::strstr(text, "<P>");
    while (piece) {
        piece += 3;
        while (*piece == ' ' || *piece == '\t') ++piece;
        char* next = std::strstr(piece, "<P>");
        char* end = next ? next : piece + std::strlen(piece);
        // The next marker's '<' becomes this line's end; remember it.
        const char saved = *end;
        *end = '\0';
        for (char* t = end; t > piece && (t[-1] == '\r' || t[-1] == '\n');) *--t = '\0';
        read_line(reader, piece);
        *end = saved;
        piece = next;
    }
    return nullptr;
}

bool is_built_in(const MasterEntry& e, const ModuleDatabase& defaults) {
    for (int i = 0; i < defaults.count; ++i)
        if (defaults.entries[i].id == e.id) return true;
    return false;
}

}  // namespace

const char* ReadModuleDatabase(char* text, size_t length, ModuleDatabase& db) {
    return read_database(text, length, db, nullptr, nullptr);
}

namespace {

// Text appended to a bounded buffer; ok turns false, for good, when a piece
// does not fit.
struct TextOut {
    char* out;
    size_t size;
    size_t used;
    bool ok;
};

__attribute__((format(printf, 2, 3))) void put(TextOut& t, const char* format, ...) {
    if (!t.ok) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(t.out + t.used, t.size - t.used, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= t.size - t.used) {
        t.ok = false;
        return;
    }
    t.used += static_cast<size_t>(n);
}

// db as qvcl.db text into out; its length, 0 when it does not fit.
size_t format_database(const ModuleDatabase& db, char* out, size_t size) {
    TextOut t{out, size, 0, size > 0};
    put(t, "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n");
    for (int i = 0; i < db.count && i < kMaxMasters && t.ok; ++i) {
        const MasterEntry& e = db.entries[i];
        // An entry of identifier 0 has no host name and reads nothing after
        // its identifier but the signature, which follows the three fields:
        // its empty name is then written in quotes to keep their places.
        const bool quote_host = (e.id != 0 || e.signature[0]) && needs_quotes(e.host);
        const char* sign_gap = e.signature[0] ? " " : "";
        put(t, quote_host ? "<p> S %d \"%s\" %d %d%s%s\r\n" : "<p> S %d %s %d %d%s%s\r\n", e.id, e.host, e.port,
            e.query_counter, sign_gap, e.signature);
        for (int h = 0; h < e.host_count && h < kMaxHostRecords; ++h) {
            const HostRecord& hr = e.hosts[h];
            put(t, needs_quotes(hr.host) ? "<p> M \"%s\" %u%s%s\r\n" : "<p> M %s %u%s%s\r\n", hr.host,
                static_cast<unsigned>(hr.port), hr.signature[0] ? " " : "", hr.signature);
        }
        for (int li : kWriteOrder) {
            const FileList& list = e.lists[li];
            for (int r = 0; r < list.count && r < kMaxFileRecords; ++r) {
                const FileRecord& fr = list.records[r];
                if (!file_record_counts(fr)) continue;
                if (file_record_has_signature(fr))
                    put(t, "<p> F %c %c %d %X %s %s %s %s\r\n", kKinds[li / 3], kPlatforms[li % 3], fr.version, fr.size,
                        fr.digest_a, fr.digest_b, fr.strong, fr.signature);
                else
                    put(t, "<p> F %c %c %d %X %s %s\r\n", kKinds[li / 3], kPlatforms[li % 3], fr.version, fr.size,
                        fr.digest_a, fr.digest_b);
            }
        }
    }
    return t.ok ? t.used : 0;
}

// text as the file at path, atomically.
bool write_text(const char* path, const char* text, size_t length, Durability durability) {
    File f;
    if (length == 0 || !file_begin_replace(f, path, durability)) return false;
    if (file_write(f, text, length) != length) {
        file_abandon_replace(f);
        return false;
    }
    return file_commit_replace(f);
}

}  // namespace

bool WriteModuleDatabase(const char* path, const ModuleDatabase& db, Durability durability) {
    char* text = static_cast<char*>(mem_alloc(kMaxDatabaseText));
    if (!text) return false;
    const bool ok = write_text(path, text, format_database(db, text, kMaxDatabaseText), durability);
    mem_free(text);
    return ok;
}

void refresh_master_addresses(ModuleDatabase& db) {
    for (int i = 0; i < db.count; ++i) {
        MasterEntry& m = db.entries[i];
        if (m.host[0] == '\0') continue;
        m.address[0] = '\0';
        if (const char* a = ResolveHostName(m.host)) copy_cut(m.address, 16, a);
        if (m.address[0] == '\0') copy_cut(m.address, m.host);
    }
}

namespace {

// MergeMasterEntry's work.  With refused given (a test in a client built
// with release keys), a record that conflicts does not end the merge: its
// bit (list li, record r: refused[li] bit r) is set and the merge goes on.
Outcome merge_entry(const MasterEntry& entry, ModuleDatabase& db, bool apply, uint8_t* refused) {
    const bool signing = release_key_count() > 0;
    refresh_master_addresses(db);
    bool changed = false;
    bool found = false;
    for (int i = 0; i < db.count; ++i) {
        MasterEntry& m = db.entries[i];
        if (m.id == entry.id)
            found = true;
        else if (apply)
            continue;
        if (m.query_counter > 0) {
            m.query_counter = 0;
            changed = true;
        }
        // Every record of every list is merged: an update that brings two
        // new versions of one module keeps both, and a conflict behind a
        // new version is still found.  A test looks for conflicts in every
        // master, but a version new to another master is no change: only
        // the entry's own master takes it.
        for (int li : kMergeOrder) {
            const FileList& from = entry.lists[li];
            for (int r = 0; r < from.count && r < kMaxFileRecords; ++r) {
                if (refused && (refused[li] >> r & 1)) continue;
                const Outcome answer = merge_file_record(from.records[r], m.lists[li], m.id == entry.id, apply, signing);
                if (answer == Outcome::refused && refused) {
                    refused[li] = static_cast<uint8_t>(refused[li] | 1u << r);
                    continue;
                }
                if (answer == Outcome::refused) return Outcome::refused;
                if (answer == Outcome::done && m.id == entry.id) changed = true;
            }
        }
        for (int h = 0; h < entry.host_count && h < kMaxHostRecords; ++h)
            if (merge_host_record(entry.hosts[h], m, apply, signing) == Outcome::done) break;
        if (changed && m.id != entry.id && !found) changed = false;
    }
    if (found) return changed ? Outcome::done : Outcome::nothing_to_do;
    if (db.count >= kMaxMasters || (signing && !entry.verified)) return Outcome::nothing_to_do;
    if (apply) {
        MasterEntry& added = db.entries[db.count++];
        added = entry;
        if (signing) {
            // Only host records whose M line verifies come along.
            int kept = 0;
            for (int h = 0; h < entry.host_count && h < kMaxHostRecords; ++h)
                if (entry.hosts[h].verified) added.hosts[kept++] = entry.hosts[h];
            added.host_count = kept;
        }
    }
    return Outcome::done;
}

// Takes the records marked in refused out of the entry's lists; how many.
int drop_records(MasterEntry& entry, const uint8_t* refused) {
    int dropped = 0;
    for (int li = 0; li < kListsPerMaster; ++li) {
        FileList& list = entry.lists[li];
        int kept = 0;
        for (int r = 0; r < list.count && r < kMaxFileRecords; ++r) {
            if (refused[li] >> r & 1)
                ++dropped;
            else
                list.records[kept++] = list.records[r];
        }
        list.count = kept;
    }
    return dropped;
}

bool master_known(const ModuleDatabase& db, int32_t id) {
    for (int i = 0; i < db.count; ++i)
        if (db.entries[i].id == id) return true;
    return false;
}

// The signing client's merge of one entry of an update: what is not signed
// where it must be, and what conflicts, is refused; the rest merges.
// Answers as MergeMasterEntry, never refused; *conflicts counts refused
// records.
Outcome merge_signed_entry(QvGameContext* ctx, MasterEntry& entry, ModuleDatabase& db, int* conflicts) {
    if (!master_known(db, entry.id)) {
        if (!entry.verified) {
            QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "Master %d refused: its S line is not signed by the release key",
                             entry.id);
            return Outcome::nothing_to_do;
        }
    }
    for (int h = 0; h < entry.host_count && h < kMaxHostRecords; ++h)
        if (!entry.hosts[h].verified)
            QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0),
                             "Host record %s of master %d refused: its M line is not signed by the release key",
                             entry.hosts[h].host, entry.id);
    uint8_t refused[kListsPerMaster] = {};
    Outcome test = merge_entry(entry, db, false, refused);
    const int dropped = drop_records(entry, refused);
    if (dropped > 0) {
        *conflicts += dropped;
        // Without the refused records the answer may differ.
        test = merge_entry(entry, db, false, nullptr);
    }
    if (test != Outcome::done) return Outcome::nothing_to_do;
    merge_entry(entry, db, true, nullptr);
    return Outcome::done;
}

}  // namespace

Outcome MergeMasterEntry(const MasterEntry& entry, ModuleDatabase& db, bool apply) {
    return merge_entry(entry, db, apply, nullptr);
}

// ---- update paths: the job, the waiting updates, the write -----------------------------

namespace {

// The merge of what an update's text holds into the client's database:
// done when the database changed, nothing_to_do when it merged and nothing
// changed, refused when a conflict stopped it (earlier entries stay merged
// in memory).  A client built with release keys refuses only what
// conflicts or is not signed where a signature is needed, prints one line
// for the conflicting records and one per refused master or host record,
// and merges the rest: it never answers refused.
Outcome merge_read_update(QvGameContext* ctx, ModuleDatabase& read) {
    bool changed = false;
    if (release_key_count() > 0) {
        int conflicts = 0;
        for (int i = 0; i < read.count; ++i)
            if (merge_signed_entry(ctx, read.entries[i], g_mdb.db, &conflicts) == Outcome::done) changed = true;
        if (conflicts > 0)
            QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0),
                             "Module database update: %d of its records refused: they conflict with known module versions",
                             conflicts);
        return changed ? Outcome::done : Outcome::nothing_to_do;
    }
    for (int i = 0; i < read.count; ++i) {
        const Outcome test = MergeMasterEntry(read.entries[i], g_mdb.db, false);
        if (test == Outcome::refused) return Outcome::refused;
        if (test == Outcome::done) {
            MergeMasterEntry(read.entries[i], g_mdb.db, true);
            changed = true;
        }
    }
    return changed ? Outcome::done : Outcome::nothing_to_do;
}

// The addresses a worker's read left empty, by the reader's rule.
void fill_read_addresses(ModuleDatabase& db) {
    for (int i = 0; i < db.count && i < kMaxMasters; ++i) {
        MasterEntry& e = db.entries[i];
        if (e.id != 0) reader_address(e.address, sizeof e.address, e.host);
        for (int h = 0; h < e.host_count && h < kMaxHostRecords; ++h)
            reader_address(e.hosts[h].address, sizeof e.hosts[h].address, e.hosts[h].host);
    }
}

// ---- the write of qvcl.db

void write_job_main(void*) { write_text(g_write.path, g_write.text, g_write.length, Durability::Synced); }

// A finished write's record is free again.
void take_finished_write() {
    if (job_done(g_write.job)) job_clear(g_write.job);
}

// Formats the database as it stands now and hands the text to a write job
// (written here when no worker could be started).  The write record is
// idle.
void start_write(const char* file_name) {
    g_mdb.write_again = false;
    copy_cut(g_write.path, client_path(file_name));
    g_write.length = format_database(g_mdb.db, g_write.text, sizeof g_write.text);
    if (g_write.length == 0) return;
    if (!job_start(g_write.job, write_job_main, nullptr)) {
        write_job_main(nullptr);
        return;
    }
    take_finished_write();
}

// A change meanwhile is written once the write in flight is done.
void poll_write() {
    take_finished_write();
    if (g_mdb.write_again && job_idle(g_write.job) && !g_mdb.keep_file) start_write(g_mdb.write_name);
}

// ---- the update job

void update_job_main(void*) {
    UpdateJob& j = g_update;
    for (int i = 0; i < j.count; ++i) {
        std::memset(&j.read[i], 0, sizeof j.read[i]);
        j.error[i] = read_database(j.updates[i].text, j.updates[i].length, j.read[i], &j.known, &j.keys);
    }
}

void release_update(WaitingUpdate& u) {
    mem_free(u.text);
    u.text = nullptr;
}

void release_job_updates() {
    for (int i = 0; i < g_update.count; ++i) release_update(g_update.updates[i]);
    g_update.count = 0;
}

// One update of the finished job merged, its outcome printed, the database
// written when it changed.
void merge_read_update_of(QvGameContext* ctx, const WaitingUpdate& u, ModuleDatabase& read, const char* error) {
    if (error) {
        ConsolePrint(ctx, 0, "%s", error);
        return;
    }
    fill_read_addresses(read);
    const Outcome merged = merge_read_update(ctx, read);
    if (u.source == UpdateSource::WebPage) {
        if (merged == Outcome::refused) {
            ConsolePrint(ctx, 0, "%s", QV_HIDDEN("QV Web Update failed: the page conflicts with known module versions"));
            return;
        }
        ConsolePrint(ctx, 0, "%s", QV_HIDDEN("QV Web Update complete"));
    } else {
        if (merged == Outcome::refused) {
            ConsolePrint(ctx, 0, "%s",
                         QV_HIDDEN("Module database update refused: it conflicts with known module versions"));
            return;
        }
        const uint32_t now = plat::ticks();
        if (u.source == UpdateSource::Always) {
            ConsolePrint(ctx, 0, "%s", QV_HIDDEN("Module database updated"));
        } else if (g_mdb.update_notice_time == 0 ||
                   tick_elapsed(now, g_mdb.update_notice_time) > static_cast<int32_t>(kNoticeInterval)) {
            ConsolePrint(ctx, 0, "%s", QV_HIDDEN("Module database updated"));
            g_mdb.update_notice_time = now;
        }
    }
    if (merged == Outcome::done) write_client_database(u.file_name);
}

// The finished job's updates merged in order.  Host's thread, the job done
// (or run here).
void merge_finished_updates(QvGameContext* ctx) {
    UpdateJob& j = g_update;
    if (j.abandoned) {
        // Read for a database that unload has since reset.
        j.abandoned = false;
        release_job_updates();
        return;
    }
    for (int i = 0; i < j.count; ++i) merge_read_update_of(ctx, j.updates[i], j.read[i], j.error[i]);
    release_job_updates();
}

void take_finished_updates(QvGameContext* ctx) {
    if (!job_done(g_update.job)) return;
    merge_finished_updates(ctx);
    job_clear(g_update.job);
}

// The next waiting updates go to the job once it is free; merged at once
// when the job is done at once, or when no worker could be started.
void start_waiting_updates(QvGameContext* ctx) {
    UpdateJob& j = g_update;
    if (!job_idle(j.job) || g_mdb.waiting_count == 0) return;
    j.count = 0;
    while (j.count < kUpdatesPerJob && g_mdb.waiting_count > 0) {
        WaitingUpdate& u = g_mdb.waiting[g_mdb.waiting_first];
        g_mdb.waiting_bytes -= u.bytes;
        j.error[j.count] = nullptr;
        j.updates[j.count++] = u;
        u = WaitingUpdate{};
        g_mdb.waiting_first = (g_mdb.waiting_first + 1) % kMaxWaitingUpdates;
        --g_mdb.waiting_count;
    }
    release_keys_copy(j.keys);
    // Records the client's database holds verified are not verified again.
    if (j.keys.count > 0)
        j.known = g_mdb.db;
    else
        j.known.count = 0;
    if (!job_start(j.job, update_job_main, nullptr)) {
        update_job_main(nullptr);
        merge_finished_updates(ctx);
        return;
    }
    take_finished_updates(ctx);
}

// Takes a copy of the update's text; it is read and merged after every
// update that came before it.
void submit_update(QvGameContext* ctx, const char* text, size_t length, UpdateSource source, const char* file_name) {
    poll_database_update(ctx);
    // The reader checks length against the text; the copy keeps both.
    const size_t n = text ? std::strlen(text) : 0;
    const bool waits = !job_idle(g_update.job) || g_mdb.waiting_count > 0;
    if (waits && (g_mdb.waiting_count >= kMaxWaitingUpdates || g_mdb.waiting_bytes + n + 1 > kMaxWaitingBytes)) {
        QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "Module database update refused: %d updates are already waiting",
                         g_mdb.waiting_count);
        return;
    }
    if (!waits) {
        const uint32_t now = plat::ticks();
        g_mdb.pending_since = now ? now : 1;
    }
    WaitingUpdate u{};
    u.text = static_cast<char*>(mem_alloc(n + 1));
    if (!u.text) {
        ConsolePrint(ctx, 0, "%s", kNoMemory);
        return;
    }
    if (n) std::memcpy(u.text, text, n);
    u.text[n] = '\0';
    u.length = text ? length : 0;
    u.bytes = n + 1;
    u.source = source;
    copy_cut(u.file_name, file_name ? file_name : "");
    const int32_t at = (g_mdb.waiting_first + g_mdb.waiting_count) % kMaxWaitingUpdates;
    g_mdb.waiting[at] = u;
    ++g_mdb.waiting_count;
    g_mdb.waiting_bytes += u.bytes;
    start_waiting_updates(ctx);
}

}  // namespace

void write_client_database(const char* file_name) {
    if (g_mdb.keep_file) return;
    take_finished_write();
    if (!job_idle(g_write.job)) {
        g_mdb.write_again = true;
        copy_cut(g_mdb.write_name, file_name);
        return;
    }
    start_write(file_name);
}

void ApplyDatabaseUpdate(QvGameContext* ctx, const char* text, size_t length, NoticeRule rule, const char* file_name) {
    submit_update(ctx, text, length, rule == NoticeRule::Always ? UpdateSource::Always : UpdateSource::OncePer10s,
                  file_name);
}

void merge_web_page(QvGameContext* ctx, const char* text, size_t length) {
    submit_update(ctx, text, length, UpdateSource::WebPage, database_file_name());
}

void poll_database_update(QvGameContext* ctx) {
    // Most passes have nothing to do here.
    if (job_idle(g_update.job) && g_mdb.waiting_count == 0 && job_idle(g_write.job) && !g_mdb.write_again) return;
    take_finished_updates(ctx);
    start_waiting_updates(ctx);
    poll_write();
}

bool database_update_pending() { return !job_idle(g_update.job) || g_mdb.waiting_count > 0; }

uint32_t database_update_pending_since() { return database_update_pending() ? g_mdb.pending_since : 0; }

namespace {

// The built-in masters are trusted as they are.
void read_defaults(ModuleDatabase& db) {
    db.count = 0;
    char defaults[256];
    copy_cut(defaults, default_database_text());
    ReadModuleDatabase(defaults, std::strlen(defaults) + 1, db);
    for (int i = 0; i < db.count; ++i) db.entries[i].verified = true;
}

// The signing client's start-up: file, read into its own database, joins
// the built-in masters in db.  A built-in keeps its host and port and takes
// the file's records and counter; another master of the file joins only when
// its S line verifies; host records stay only when their M lines verify.
void join_file_masters(ModuleDatabase& db, const ModuleDatabase& file) {
    const int built_in = db.count;
    for (int i = 0; i < file.count && i < kMaxMasters; ++i) {
        const MasterEntry& from = file.entries[i];
        MasterEntry* to = nullptr;
        for (int b = 0; b < built_in; ++b)
            if (db.entries[b].id == from.id) to = &db.entries[b];
        if (to) {
            std::memcpy(to->lists, from.lists, sizeof to->lists);
            to->query_counter = from.query_counter;
        } else if (from.verified && db.count < kMaxMasters) {
            to = &db.entries[db.count++];
            *to = from;
        } else {
            continue;
        }
        to->host_count = 0;
        for (int h = 0; h < from.host_count && h < kMaxHostRecords; ++h)
            if (from.hosts[h].verified) to->hosts[to->host_count++] = from.hosts[h];
    }
}

}  // namespace

void verify_database_again() {
    ModuleDatabase& db = g_mdb.db;
    // The update paths' temporary database is free between updates.
    ModuleDatabase& defaults = g_scratch;
    read_defaults(defaults);
    for (int i = 0; i < db.count && i < kMaxMasters; ++i) {
        MasterEntry& m = db.entries[i];
        m.verified = is_built_in(m, defaults) ||
                     (m.signature[0] && master_signature_verifies(m.id, m.host, m.port, m.signature));
        for (int h = 0; h < m.host_count && h < kMaxHostRecords; ++h) {
            HostRecord& hr = m.hosts[h];
            hr.verified = hr.signature[0] && host_signature_verifies(m.id, hr.host, hr.port, hr.signature);
        }
        for (int li = 0; li < kListsPerMaster; ++li)
            for (int r = 0; r < m.lists[li].count && r < kMaxFileRecords; ++r)
                m.lists[li].records[r].verified = record_verified(nullptr, nullptr, li, m.lists[li].records[r]);
    }
}

void LoadModuleDatabase(QvGameContext*) {
    ModuleDatabase& db = g_mdb.db;
    read_defaults(db);
    refresh_master_addresses(db);

    char path[256];
    copy_cut(path, client_path(database_file_name()));
    File f;
    file_setup(f, QV_HIDDEN("rb"), "%s", path);
    size_t length = 0;
    const char* error = nullptr;
    char* text = read_whole(f, kMaxUpdateFile * 4, &length, &error);
    file_close(f);
    bool rewrite = false;
    if (text && release_key_count() > 0) {
        std::memset(&g_scratch, 0, sizeof g_scratch);
        error = ReadModuleDatabase(text, length + 1, g_scratch);
        mem_free(text);
        if (!error) join_file_masters(db, g_scratch);
        refresh_master_addresses(db);
        rewrite = error != nullptr;
    } else if (text) {
        error = ReadModuleDatabase(text, length + 1, db);
        mem_free(text);
        refresh_master_addresses(db);
        rewrite = error != nullptr;
    } else {
        // Only a missing file is made anew.  One that is there but could not
        // be opened, read or held this time stays as it is: the defaults
        // serve in memory, and the file is read again at the next start.
        rewrite = !plat::file_exists(path);
        g_mdb.keep_file = !rewrite;
    }
    // What start-up writes is what it just read or the built-in defaults: a
    // crash that loses it loses nothing, the next start writes it again.  So
    // it is not synced, which would hold the start-up call for the disk.
    if (rewrite) WriteModuleDatabase(path, db, Durability::Flushed);
}

int HandleDatabasePacket(QvGameContext* ctx, const uint8_t* payload, int32_t length) {
    // An empty payload is empty database text: no master, no error.
    if (!payload || length < 0) length = 0;
    static char text[kMaxPacketText + 1];
    QV_STATE_KEPT("filled before every use", text);
    const size_t n = static_cast<size_t>(length) < kMaxPacketText ? static_cast<size_t>(length) : kMaxPacketText;
    const char* key = client_state().request_key;
    const size_t key_length = std::strlen(key);
    for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>(key_length ? payload[i] ^ static_cast<uint8_t>(key[i % key_length]) : payload[i]);
    text[n] = '\0';
    ApplyDatabaseUpdate(ctx, text, n + 1, NoticeRule::OncePer10s, database_file_name());
    return 1;
}

void RunUpdateFileJob(QvGameContext* ctx) {
    if (settings().lan == 1) return;
    const char* name = QV_HIDDEN("qvupdate.db");
    File f;
    bool open = open_for_reading(f, client_path(name));
    if (!open) {
        char sub[64];
        format_cut(sub, sizeof sub, "%s\\%s", QV_HIDDEN("htm"), name);
        open = open_for_reading(f, client_path(sub));
    }
    if (!open) return;
    size_t length = 0;
    const char* error = nullptr;
    char* text = read_whole(f, kMaxUpdateFile, &length, &error);
    file_close(f);
    // A file that could not be read in full or held this time is kept for
    // the next start; one too large is dropped unread.
    if (!text && error != kTooLarge) return;
    plat::file_delete(f.path);
    if (!text) return;
    if (length > 0) ApplyDatabaseUpdate(ctx, text, length + 1, NoticeRule::Always, database_file_name());
    mem_free(text);
}

size_t build_master_request(char* out, size_t size) {
    return QV_HIDDEN_FORMAT(format_cut, (out, size), "QV_MQ %c %s", 'C', client_state().request_key);
}

void RunMasterQuery(QvGameContext* ctx, uint32_t now) {
    ClientState& state = client_state_mut();
    if (tick_elapsed(now, state.last_master_query) < static_cast<int32_t>(kMasterQueryPeriod)) return;
    if (settings().lan == 1) return;
    state.last_master_query = now;
    state.master_rotation = state.master_rotation + 1 > 3 ? 0 : state.master_rotation + 1;
    ModuleDatabase& db = g_mdb.db;
    if (state.master_rotation >= db.count) return;
    MasterEntry& m = db.entries[state.master_rotation];
    if (m.id == 1) return;
    if (m.id == 0) {
        char buffer[2048] = "";
        if (ctx->host_call) ctx->host_call(QV_HIDDEN("qv_MasterQuery"), buffer);
        return;
    }
    ++m.query_counter;
    write_client_database(database_file_name());
    char request[kMasterRequestSize + 1];
    const size_t n = build_master_request(request, sizeof request);
    const char* address = ResolveHostName(m.host);
    if (!address) {
        ConsolePrint(ctx, 0, "No Master Query Sent - DNS has not yet resolved for %s", m.host);
        return;
    }
    copy_cut(m.address, 16, address);
    if (ctx->send_to) ctx->send_to(m.address, m.port & 0xFFFF, static_cast<int32_t>(n + 1), request);
    count_sent_packet(static_cast<uint32_t>(n + 1));
    QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "Master Query Sent to %s (%s)", m.host, m.address);
}

void make_master_query_due(uint32_t now) { client_state_mut().last_master_query = now - kMasterQueryPeriod; }

const char* database_file_name() { return QV_HIDDEN("qvcl.db"); }

const ModuleDatabase& module_database() { return g_mdb.db; }
ModuleDatabase& module_database_mut() { return g_mdb.db; }
void module_db_reset() {
    // A job still running after the wait keeps its buffers; its outcome is
    // dropped when it comes.
    if (!job_idle(g_update.job)) {
        if (job_wait(g_update.job, kUnloadWaitMs) && job_done(g_update.job)) {
            release_job_updates();
            g_update.abandoned = false;
            job_clear(g_update.job);
        } else {
            g_update.abandoned = true;
        }
    }
    for (WaitingUpdate& u : g_mdb.waiting) release_update(u);
    // The last change reaches the file: after the write in flight, one more
    // when the database changed meanwhile.
    if (job_wait(g_write.job, kUnloadWaitMs)) {
        take_finished_write();
        if (g_mdb.write_again && !g_mdb.keep_file) {
            g_mdb.write_again = false;
            copy_cut(g_write.path, client_path(g_mdb.write_name));
            g_write.length = format_database(g_mdb.db, g_write.text, sizeof g_write.text);
            write_job_main(nullptr);
        }
    }
    g_mdb = ModuleDbState{};
}

}  // namespace qv
