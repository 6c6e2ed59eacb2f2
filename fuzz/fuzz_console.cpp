// fuzz/fuzz_console.cpp -- the player's side: console command lines,
// command scripts and completion.
//
// Input: parts separated by "\n~~\n" (at most 32).  By its first byte a
// part is
//   '>'  the rest is a console line handed to `cb` event 14
//   '?'  the rest is a partly typed line completed by `cb` 51
//   '@'  the rest becomes the script fuzz.cfg, run with qv_Load fuzz.cfg
//   else the whole part is a console line
// Frame passes run after each part and at the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.h"

extern "C" int32_t QV_CDECL cb(QvGameContext* ctx, int32_t code, int32_t arg, char* text, int32_t retries);

namespace {

// The host's completion buffer: the client completes in place.
constexpr size_t kCompleteBuffer = 1024;

void complete(std::string_view typed) {
    char buffer[kCompleteBuffer] = {};
    const size_t n = typed.size() < kCompleteBuffer - 1 ? typed.size() : kCompleteBuffer - 1;
    std::memcpy(buffer, typed.data(), n);
    cb(&qvfuzz::host().ctx, QV_CALL_COMPLETE, 0, buffer, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::begin_input();
    qvfuzz::connect();
    for (std::string_view part : qvfuzz::split_parts(data, size, 32)) {
        const char kind = part.empty() ? '\0' : part[0];
        if (kind == '?') {
            complete(part.substr(1));
        } else if (kind == '@') {
            qvfuzz::write_client_file("fuzz.cfg", part.substr(1));
            qvfuzz::command("qv_Load fuzz.cfg");
        } else {
            qvfuzz::command(kind == '>' ? part.substr(1) : part);
        }
        qvfuzz::frames(2);
    }
    for (int i = 0; i < 20; ++i) {
        qvfuzz::advance(400);
        qvfuzz::frame();
    }
    return 0;
}
