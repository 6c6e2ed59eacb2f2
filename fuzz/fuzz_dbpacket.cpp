// fuzz/fuzz_dbpacket.cpp -- '1' packets: module-database text from the
// server side, through `cb` event 13 and the frame passes to the merge and
// qvcl.db.
//
// Input: parts separated by "\n~~\n" (at most 17).  The first is qvcl.db as
// it stands before start-up (an empty part: no file).  Each later part is
// one packet; by its first byte
//   'r'  the rest goes out raw (not scrambled with the request key)
//   else the whole part is database text, scrambled with the client's
//        request key as a master answers it
// Checked after start-up and after every packet: qvcl.db is present, not
// empty and readable; rewritten, it holds the database in memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/client_state.h"
#include "db_checks.h"
#include "harness.h"

namespace {

std::string scrambled_with_request_key(std::string_view text) {
    const std::string key = qv::client_state().request_key;
    std::string out(text);
    for (size_t i = 0; i < out.size() && !key.empty(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parts = qvfuzz::split_parts(data, size, 17);
    qvfuzz::begin_input(false);
    const bool had = !parts[0].empty();
    if (had) qvfuzz::write_client_file("qvcl.db", parts[0]);
    qvfuzz::frame();  // start-up loads qvcl.db
    std::string db = qvfuzz::check_client_database(had, had ? std::string(parts[0]) : std::string());
    qvfuzz::connect();
    for (size_t p = 1; p < parts.size(); ++p) {
        const std::string_view part = parts[p];
        const bool raw = !part.empty() && part[0] == 'r';
        std::string packet = "QV_1";
        packet += raw ? std::string(part.substr(1)) : scrambled_with_request_key(part);
        qvfuzz::packet(packet);
        qvfuzz::frames(2);
        db = qvfuzz::check_client_database(true, db);
        // Notices come at most once per 10 s: let some packets fall apart.
        qvfuzz::advance(static_cast<uint32_t>(p % 3) * 6000);
    }
    qvfuzz::end_input();
    return 0;
}
