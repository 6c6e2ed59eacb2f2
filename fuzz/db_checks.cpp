// fuzz/db_checks.cpp -- the module-database invariants of the database
// drivers.
#include "db_checks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "harness.h"

namespace qvfuzz {

namespace {

constexpr char kBanner[] = "\r\nTHIS IS A GENERATED FILE - ** DO NOT EDIT **\r\n\r\n";

bool same_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 32) : *a;
        const char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// The buffers are large: keep them off the stack of the driver.
std::unique_ptr<qv::ModuleDatabase> new_database() {
    auto db = std::make_unique<qv::ModuleDatabase>();
    std::memset(db.get(), 0, sizeof *db);
    return db;
}

}  // namespace

[[noreturn]] void invariant_broken(const std::string& what) {
    std::fprintf(stderr, "INVARIANT BROKEN: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string record_difference(const qv::ModuleDatabase& a, const qv::ModuleDatabase& b) {
    std::ostringstream out;
    if (a.count != b.count) {
        out << "master count " << a.count << " vs " << b.count;
        return out.str();
    }
    for (int i = 0; i < a.count; ++i) {
        const qv::MasterEntry& x = a.entries[i];
        const qv::MasterEntry& y = b.entries[i];
        out << "master " << i << " (id " << x.id << "): ";
        if (x.id != y.id) return out.str() + "id " + std::to_string(y.id);
        if (std::strcmp(x.host, y.host) != 0) return out.str() + "host '" + x.host + "' vs '" + y.host + "'";
        if (x.port != y.port) return out.str() + "port " + std::to_string(x.port) + " vs " + std::to_string(y.port);
        if (x.query_counter != y.query_counter) return out.str() + "query counter";
        if (!same_nocase(x.signature, y.signature)) return out.str() + "S line signature";
        if (x.host_count != y.host_count)
            return out.str() + "host records " + std::to_string(x.host_count) + " vs " + std::to_string(y.host_count);
        for (int h = 0; h < x.host_count; ++h) {
            if (std::strcmp(x.hosts[h].host, y.hosts[h].host) != 0)
                return out.str() + "host record " + std::to_string(h) + " '" + x.hosts[h].host + "' vs '" +
                       y.hosts[h].host + "'";
            // The writer puts the port out unsigned; it reads back as the
            // same 32 bits.
            if (static_cast<uint32_t>(x.hosts[h].port) != static_cast<uint32_t>(y.hosts[h].port))
                return out.str() + "host record port " + std::to_string(h);
            if (!same_nocase(x.hosts[h].signature, y.hosts[h].signature))
                return out.str() + "host record signature " + std::to_string(h);
        }
        for (int l = 0; l < qv::kListsPerMaster; ++l) {
            const qv::FileList& p = x.lists[l];
            const qv::FileList& q = y.lists[l];
            if (p.count != q.count)
                return out.str() + "list " + std::to_string(l) + " count " + std::to_string(p.count) + " vs " +
                       std::to_string(q.count);
            for (int r = 0; r < p.count; ++r) {
                const qv::FileRecord& f = p.records[r];
                const qv::FileRecord& g = q.records[r];
                if (f.version != g.version || f.size != g.size || !same_nocase(f.digest_a, g.digest_a) ||
                    !same_nocase(f.digest_b, g.digest_b))
                    return out.str() + "list " + std::to_string(l) + " record " + std::to_string(r);
                // The signed fields travel as a well-formed pair or not at all.
                const bool f_signed = qv::file_record_has_signature(f);
                if (f_signed != qv::file_record_has_signature(g) ||
                    (f_signed && (!same_nocase(f.strong, g.strong) || !same_nocase(f.signature, g.signature))))
                    return out.str() + "list " + std::to_string(l) + " record " + std::to_string(r) + " signed fields";
            }
        }
    }
    return "";
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool read_database_bytes(const std::string& bytes, qv::ModuleDatabase& db) {
    std::string text = bytes;
    std::memset(&db, 0, sizeof db);
    return qv::ReadModuleDatabase(text.data(), text.size() + 1, db) == nullptr;
}

std::string check_round_trip(const qv::ModuleDatabase& db, const std::string& path) {
    if (!qv::WriteModuleDatabase(path.c_str(), db)) invariant_broken("the database could not be written to " + path);
    const std::string first = file_bytes(path);
    auto back = new_database();
    if (!read_database_bytes(first, *back)) invariant_broken("the reader refused what the writer wrote");
    const std::string diff = record_difference(db, *back);
    if (!diff.empty()) invariant_broken("written and read back: " + diff + "\n--- file:\n" + first);
    if (!qv::WriteModuleDatabase(path.c_str(), *back)) invariant_broken("the database could not be written again");
    const std::string second = file_bytes(path);
    if (second != first) invariant_broken("written twice, two texts:\n" + first + "\n---\n" + second);
    return first;
}

std::string check_client_database(bool had, const std::string& before) {
    const std::string path = client_dir() + "/qvcl.db";
    const bool exists = std::ifstream(path, std::ios::binary).is_open();
    const std::string bytes = file_bytes(path);
    if (had && exists && bytes == before) return bytes;
    if (bytes.empty()) invariant_broken(had ? "qvcl.db was left missing or empty" : "qvcl.db was not created");
    if (bytes.compare(0, sizeof kBanner - 1, kBanner) != 0) invariant_broken("qvcl.db does not start with the banner");
    auto on_disk = new_database();
    if (!read_database_bytes(bytes, *on_disk)) invariant_broken("qvcl.db does not read");
    const std::string diff = record_difference(*on_disk, qv::module_database());
    if (!diff.empty()) invariant_broken("qvcl.db was rewritten but does not hold the database: " + diff);
    check_round_trip(*on_disk, client_dir() + "/roundtrip.db");
    std::remove((client_dir() + "/roundtrip.db").c_str());
    return bytes;
}

}  // namespace qvfuzz
