// fuzz/fuzz_files.cpp -- corrupted files the client reads at start-up and
// on command: the switch table, the two start-up scripts and the
// registered-name files.
//
// Input: up to five parts separated by "\n~~\n", written before start-up as
//   1 qvclgame.cfg (the switch table; "cl_quorvane 1" is put in front so
//     the client starts whatever follows)
//   2 qvcl.cfg      3 qvsys.cfg
//   4 regname.dat   5 regname1.dat (imported and deleted at a server change)
// Then the client starts, connects (which reloads the names), lists and
// saves them, writes its settings and reloads its scripts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kFiles[] = {"qvclgame.cfg", "qvcl.cfg", "qvsys.cfg", "regname.dat", "regname1.dat"};
    qvfuzz::begin_input(false);
    auto parts = qvfuzz::split_parts(data, size, 5);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string bytes(parts[i]);
        if (i == 0) bytes = "cl_quorvane 1\r\n" + bytes;
        qvfuzz::write_client_file(kFiles[i], bytes);
    }
    qvfuzz::frame();  // start-up
    qvfuzz::connect();
    const char* const kCommands[] = {"qv_RegNameList", "qv_WriteCfg", "qv_Load qvcl.cfg", "qv_Load qvsys.cfg",
                                     "qv_RegNameFull fuzz^1name secret", "qv_RegNameDel 1", "qv_CvarList"};
    for (const char* line : kCommands) {
        qvfuzz::command(line);
        qvfuzz::frames(2);
    }
    qvfuzz::connect("127.0.0.2:27960");
    qvfuzz::frames(4);
    return 0;
}
