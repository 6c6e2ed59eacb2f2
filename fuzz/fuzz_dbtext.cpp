// fuzz/fuzz_dbtext.cpp -- module-database text: the reader, the writer and
// the merge, on their own (no session).
//
// Input: up to five parts separated by "\n~~\n": the first is read as a
// database (as qvcl.db would be), each later one as an update merged into
// it the way the update paths merge (a test of every entry, then the
// change where the test answers 1; a conflict ends that update).
//
// Checked after the read and after every update: the database written
// reads back to the same records and is written again to the same bytes;
// a test merge changes nothing but the query counters; no count leaves its
// bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "db_checks.h"
#include "harness.h"

namespace {

void check_bounds(const qv::ModuleDatabase& db) {
    if (db.count < 0 || db.count > qv::kMaxMasters) qvfuzz::invariant_broken("master count out of bounds");
    for (int i = 0; i < db.count; ++i) {
        const qv::MasterEntry& e = db.entries[i];
        if (e.host_count < 0 || e.host_count > qv::kMaxHostRecords) qvfuzz::invariant_broken("host records out of bounds");
        for (const qv::FileList& l : e.lists)
            if (l.count < 0 || l.count > qv::kMaxFileRecords) qvfuzz::invariant_broken("file records out of bounds");
        for (int j = 0; j < i; ++j)
            if (db.entries[j].id == e.id) qvfuzz::invariant_broken("two masters with one identifier");
    }
}

// Query counters set to 0: what a test merge may change.
void clear_counters(qv::ModuleDatabase& db) {
    for (qv::MasterEntry& e : db.entries) e.query_counter = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto db = std::make_unique<qv::ModuleDatabase>();
    static auto update = std::make_unique<qv::ModuleDatabase>();
    static auto before = std::make_unique<qv::ModuleDatabase>();
    qvfuzz::begin_input(false);
    const std::string path = qvfuzz::client_dir() + "/fuzz.db";
    const auto parts = qvfuzz::split_parts(data, size, 5);

    std::memset(db.get(), 0, sizeof *db);
    std::string text(parts[0]);
    // The length given is the bytes' length plus 1: a zero byte inside makes
    // the text corrupted.
    if (qv::ReadModuleDatabase(text.data(), text.size() + 1, *db) != nullptr) std::memset(db.get(), 0, sizeof *db);
    check_bounds(*db);
    qvfuzz::check_round_trip(*db, path);

    for (size_t p = 1; p < parts.size(); ++p) {
        std::string u(parts[p]);
        std::memset(update.get(), 0, sizeof *update);
        if (qv::ReadModuleDatabase(u.data(), u.size() + 1, *update) != nullptr) continue;
        check_bounds(*update);
        for (int i = 0; i < update->count; ++i) {
            *before = *db;
            const qv::Outcome test = qv::MergeMasterEntry(update->entries[i], *db, false);
            clear_counters(*before);
            qv::ModuleDatabase tested = *db;
            clear_counters(tested);
            const std::string diff = qvfuzz::record_difference(*before, tested);
            if (!diff.empty()) qvfuzz::invariant_broken("a test merge changed the database: " + diff);
            if (test == qv::Outcome::refused) break;
            if (test == qv::Outcome::done) qv::MergeMasterEntry(update->entries[i], *db, true);
            check_bounds(*db);
        }
        qvfuzz::check_round_trip(*db, path);
    }
    qvfuzz::end_input();
    return 0;
}
