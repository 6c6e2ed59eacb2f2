// features/modules/module_db.h -- the local module database: masters and
// the module versions they publish, its text format (qvcl.db), the reader,
// the writer, the merge, the update paths ('1' packets, the update file),
// the master request and the periodic master query.
//
// Only the host's thread touches the database.  qvcl.db is replaced
// atomically: written to a temporary file beside it, then renamed over it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/platform/file.h"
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
};

struct FileList {
    int32_t count;  // 0..8
    FileRecord records[kMaxFileRecords];
};

struct HostRecord {
    int32_t port;
    char host[128];
    char address[16];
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
// be the text's length plus 1.  nullptr, or the error text.
const char* ReadModuleDatabase(char* text, size_t length, ModuleDatabase& db);

// Writes db as qvcl.db text to path, atomically; false when the file could
// not be written (the old file is then as it was).  Synced to the disk
// unless the caller says the file holds nothing a crash could lose.
bool WriteModuleDatabase(const char* path, const ModuleDatabase& db, Durability durability = Durability::Synced);

// 1 the database changes (or would), 0 nothing to do, -1 conflict.  A
// record that repeats a held version with the same size and digests but
// other signature fields replaces the held one only when its signature
// verifies and the held one's does not.
int MergeMasterEntry(const MasterEntry& entry, ModuleDatabase& db, bool apply);

// Refreshes every master's address from the resolver (the host name itself
// while it has not resolved).
void refresh_master_addresses(ModuleDatabase& db);

enum class NoticeRule { Always, OncePer10s };

// Parses update text and merges each of its entries into the client's
// database (a test, then the change): 1 merged (*changed says whether the
// database changed), 0 the reader failed (*error), -1 a conflict stopped
// it (earlier entries stay merged in memory).  text is changed in place.
int merge_update_text(char* text, size_t length, bool* changed, const char** error);

// Writes the client's database to file_name in the client directory.
void write_client_database(const char* file_name);

// Parses text, merges every entry into the client's database and writes it
// to file_name in the client directory when something changed.  text is
// changed in place.
void ApplyDatabaseUpdate(QvGameContext* ctx, char* text, size_t length, NoticeRule rule, const char* file_name);

// Start-up: the defaults, then qvcl.db, which replaces them when it reads;
// rewritten when it is missing or unreadable.  Prints nothing.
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
