// features/modules/module_db.h -- the local module database: masters and
// the module versions they publish, its text format (qvcl.db), the reader,
// the writer, the merge, the update paths ('1' packets, the update file),
// the master request and the periodic master query.
//
// Only the host's thread touches the database.  The heavy parts of an
// update, reading its text and checking its signatures, and the write of
// qvcl.db with its sync run on workers over copies of their own.  qvcl.db
// is replaced atomically: written to a temporary file beside it, then
// renamed over it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/platform/file.h"
#include "features/modules/outcome.h"
#include "quorvane/host.h"

namespace qv {

inline constexpr int kMaxMasters = 4;
inline constexpr int kListsPerMaster = 9;
inline constexpr int kMaxFileRecords = 8;
inline constexpr int kMaxHostRecords = 3;
inline constexpr int kDefaultMasterPort = 1716;
inline constexpr uint32_t kMasterQueryPeriod = 1800000;

struct FileRecord {
    int32_t version;
    uint32_t size;       // bytes after decompression
    char digest_a[33];   // MD5 of the whole module file, 32 hex characters
    char digest_b[33];   // MD5 of the file without its first byte
    // The signed record's two fields after digest B (protocol/module_signature.h):
    // both well formed or both empty; the reader keeps no half or malformed pair.
    char strong[65];      // BLAKE2b-256 of the module file, 64 hex characters
    char signature[129];  // Ed25519 signature by a release key, 128 hex characters
    // The signature verifies under the release keys in force: decided once,
    // when the record is read, and carried by merges; never written.
    bool verified;
};

struct FileList {
    int32_t count;  // 0..8
    FileRecord records[kMaxFileRecords];
};

struct HostRecord {
    int32_t port;
    char host[128];
    char address[16];
    char signature[129];  // the M line's signature (protocol/module_signature.h), or empty
    bool verified;        // it verifies for the owning master (in memory only)
};

struct MasterEntry {
    int32_t id;              // 1: never contacted; 0: no usable master
    int32_t port;
    int32_t query_counter;   // periodic queries since its last update
    char host[128];
    char address[128];
    FileList lists[kListsPerMaster];  // C/W C/L C/M S/W S/L S/M A/W A/L A/M
    int32_t host_count;      // 0..3
    HostRecord hosts[kMaxHostRecords];
    char signature[129];     // the S line's signature (protocol/module_signature.h), or empty
    bool verified;           // built in, or its S line verifies (in memory only)
};

struct ModuleDatabase {
    MasterEntry entries[kMaxMasters];
    int32_t count;
};

// The list of a kind ('C', 'S', 'A') and platform ('W', 'L', 'M'); -1 for
// other letters.
int list_index(char kind, char platform);

// Both digests are exactly 32 hexadecimal characters: the record counts.
bool file_record_counts(const FileRecord& r);
// The record carries a strong digest of 64 and a signature of 128
// hexadecimal characters (whether the signature verifies is signature.h's).
bool file_record_has_signature(const FileRecord& r);

// Parses database text into db (in place: the text is changed).  length must
// be the text's length plus 1.  nullptr, or the error text.  The signature of
// every master, host record and file record kept is verified here, once,
// and the answer kept in its verified flag.
const char* ReadModuleDatabase(char* text, size_t length, ModuleDatabase& db);

// Decides the verified flags of the client's database again, under the
// release keys now in force (the built-in masters stay verified).
void verify_database_again();

// Writes db as qvcl.db text to path, atomically; false when the file could
// not be written (the old file is then as it was).  Synced to the disk
// unless the caller says the file holds nothing a crash could lose.
bool WriteModuleDatabase(const char* path, const ModuleDatabase& db, Durability durability = Durability::Synced);

// done: the database changes (or would, without apply); nothing_to_do:
// the entry brings nothing it may take; refused: a record conflicts with a
// held one (nothing is applied).
//
// In a client built with release keys, records whose signature verifies
// rank above those whose signature does not: a verified record takes the
// place of an unverified one of its version, whatever their sizes and
// digests; an unverified one never conflicts with, replaces or pushes out a
// verified one (it is dropped instead); two verified or two unverified
// records of one version conflict when their size or digests differ, and
// otherwise the held one stays.  A full list gives up its unverified
// records first.  A new master joins only when its S line verifies, a host
// record only when its M line does.  An MD5-only client merges as the
// database format alone says.
Outcome MergeMasterEntry(const MasterEntry& entry, ModuleDatabase& db, bool apply);

// Refreshes every master's address from the resolver (the host name itself
// while it has not resolved).
void refresh_master_addresses(ModuleDatabase& db);

enum class NoticeRule { Always, OncePer10s };

// Writes the client's database to file_name in the client directory: the
// text is formatted now and written (and synced) by a worker.  One write is
// in flight at a time; a change meanwhile is written once it is done.
void write_client_database(const char* file_name);

// Merges update text into the client's database and writes it to file_name
// in the client directory when something changed: the text is copied, read
// and its signatures checked by a worker, and the merge made on the host's
// thread when the worker is done (at once when it is done at once).  Each
// update is merged after every one that came before it; while one is in
// the worker, later ones wait (at most 256, or 8 MiB of text: beyond that an
// update is refused with one console line).  A reader error prints the
// error text; a merge that conflicts prints the conflict notice (a client
// built with release keys refuses only what conflicts or is not signed
// where a signature is needed, with one line for the conflicting records
// and one per refused master or host record, and merges the rest); else the
// update notice, by the rule.
void ApplyDatabaseUpdate(QvGameContext* ctx, const char* text, size_t length, NoticeRule rule, const char* file_name);

// The same for the web update page, with its own notices.
void merge_web_page(QvGameContext* ctx, const char* text, size_t length);

// Merges an update whose worker is done, hands the next one to the worker,
// and starts a write that waited; called by every periodic pass.
void poll_database_update(QvGameContext* ctx);

// An update is in the worker or waits: the database may still change.
bool database_update_pending();
// The tick at which the updates pending now began to be; 0 when none is.
uint32_t database_update_pending_since();

// Start-up: the defaults, then qvcl.db, which replaces them when it reads;
// rewritten when it is missing or unreadable.  Prints nothing.  A client
// built with release keys always keeps the built-in masters (an entry of the
// file with a built-in's identifier gives it its records and counter, not
// its host or port) and the file's other masters and host records only when
// their signatures verify.
void LoadModuleDatabase(QvGameContext* ctx);

// Outer type '1': database text scrambled with the request key.  Always
// handled.
int HandleDatabasePacket(QvGameContext* ctx, const uint8_t* payload, int32_t length);

// The update file, once per process from the periodic pass.
void RunUpdateFileJob(QvGameContext* ctx);

// The periodic master query: one master every 30 minutes.
void RunMasterQuery(QvGameContext* ctx, uint32_t now);
// QV_NEXTMASTER: the next periodic pass runs the query.
void make_master_query_due(uint32_t now);

// The master request for the request key; its length.
size_t build_master_request(char* out, size_t size);

// The seven-character name of the database file.
const char* database_file_name();

const ModuleDatabase& module_database();
ModuleDatabase& module_database_mut();
void module_db_reset();

}  // namespace qv
