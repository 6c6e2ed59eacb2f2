// fuzz/db_checks.h -- the module-database invariants the database drivers
// check after every step: what the writer wrote reads back to the same
// records, and qvcl.db is never left torn or empty.
//
// A broken invariant prints what differs and aborts, so libFuzzer keeps the
// input as a crash file.
#pragma once

#include <string>

#include "features/modules/module_db.h"

namespace qvfuzz {

// The records a database file holds: masters with identifier, host, port,
// query counter, host records (host, port) and the counted file records
// (version, size, digests and signed fields without regard to case).
// Addresses are not part of the file and are not compared.  "" when a and
// b hold the same records, else what differs first.
std::string record_difference(const qv::ModuleDatabase& a, const qv::ModuleDatabase& b);

// Reads a database file's bytes the way the start-up load does (a NUL byte
// inside makes it unreadable).  False when the reader refused the text.
bool read_database_bytes(const std::string& bytes, qv::ModuleDatabase& db);

// Writes db to path with the client's writer, reads the file back and
// checks it holds db's records, and that writing those again gives the same
// bytes.  Aborts when not.  The bytes written.
std::string check_round_trip(const qv::ModuleDatabase& db, const std::string& path);

// qvcl.db in the client directory after a step.  Left as it was before the
// step (had: there was a file, its bytes before) it is not looked at: the
// client keeps a file that reads.  Otherwise it must be present and not
// empty, start with the banner, read, be written again to the same bytes
// and hold the client's database in memory.  Aborts when not.  Its bytes.
std::string check_client_database(bool had, const std::string& before);

// Reads a whole file ("" when absent).
std::string file_bytes(const std::string& path);

// Prints the message and aborts (libFuzzer saves the input).
[[noreturn]] void invariant_broken(const std::string& what);

}  // namespace qvfuzz
