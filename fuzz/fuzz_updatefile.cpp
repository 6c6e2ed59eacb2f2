// fuzz/fuzz_updatefile.cpp -- the one-time update-file job reading a
// corrupted or hostile update file.
//
// Input: up to three parts separated by "\n~~\n": qvcl.db before start-up
// (an empty part: no file), the update file, and a second update file put
// in the htm subdirectory.  A part that starts with '-' is not written.
// The client starts and connects; the first connected periodic pass runs
// the job, which imports one file and deletes it.
//
// Checked after start-up and after the job: qvcl.db is present, not empty
// and readable, and when rewritten it holds the database in memory; the
// file the job read is gone.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "db_checks.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parts = qvfuzz::split_parts(data, size, 3);
    qvfuzz::begin_input(false);
    const bool had = !parts[0].empty() && parts[0][0] != '-';
    if (had) qvfuzz::write_client_file("qvcl.db", parts[0]);
    const bool top = parts.size() > 1 && (parts[1].empty() || parts[1][0] != '-');
    const bool sub = parts.size() > 2 && (parts[2].empty() || parts[2][0] != '-');
    if (top) qvfuzz::write_client_file("qvupdate.db", parts[1]);
    if (sub) {
        std::filesystem::create_directories(qvfuzz::client_dir() + "/htm");
        qvfuzz::write_client_file("htm/qvupdate.db", parts[2]);
    }
    qvfuzz::frame();  // start-up
    std::string db = qvfuzz::check_client_database(had, had ? std::string(parts[0]) : std::string());
    qvfuzz::connect();
    qvfuzz::frames(4);
    qvfuzz::check_client_database(true, db);
    // The job reads the file in the client directory when there is one,
    // else the one in htm, and deletes what it read.
    const std::string read = top ? "/qvupdate.db" : "/htm/qvupdate.db";
    if ((top || sub) && std::filesystem::exists(qvfuzz::client_dir() + read))
        qvfuzz::invariant_broken("the update file was not deleted: " + read);
    qvfuzz::end_input();
    return 0;
}
