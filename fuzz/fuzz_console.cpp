// fuzz/fuzz_console.cpp -- the player's side: console command lines,
// command scripts and completion.
//
// Input: parts separated by "\n~~\n" (at most 32).  By its first byte a
// part is
//   '>'  the rest is a console line handed to `cb` event 14
//   '?'  the rest is a partly typed line completed by `cb` 51
//   '@'  the rest becomes the script fuzz.cfg, run with qv_Load fuzz.cfg
//   '#'  the next byte picks a `cb` call code (events, version, channel key,
//        reserved codes, switches, codes no one uses); the rest is its text
//   '!'  `ca` with a negative budget: the newest event is handled at once
//   else the whole part is a console line
// Frame passes run after each part and at the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.h"

extern "C" int32_t QV_CDECL cb(QvGameContext* ctx, int32_t code, int32_t arg, char* text, int32_t retries);
extern "C" int32_t QV_CDECL ca(QvGameContext* ctx, int32_t budget_ms);

namespace {

// The host's completion buffer: the client completes in place.
constexpr size_t kCompleteBuffer = 1024;

void complete(std::string_view typed) {
    char buffer[kCompleteBuffer] = {};
    const size_t n = typed.size() < kCompleteBuffer - 1 ? typed.size() : kCompleteBuffer - 1;
    std::memcpy(buffer, typed.data(), n);
    cb(&qvfuzz::host().ctx, QV_CALL_COMPLETE, 0, buffer, 0);
}

// Every call code `cb` knows and a few it does not.
constexpr int32_t kCallCodes[] = {QV_EVENT_PACKET,     QV_EVENT_COMMAND,      QV_EVENT_DISCARD_A, QV_EVENT_DISCARD_B,
                                  QV_CALL_VERSION,     QV_CALL_CHANNEL_KEY,   QV_CALL_RESERVED_19, QV_CALL_RESERVED_20,
                                  QV_CALL_RESERVED_21, QV_CALL_COMPLETE,      QV_CALL_IS_ENABLED, QV_CALL_ENABLE,
                                  QV_CALL_DISABLE_NEXT_START, -1, 0, 22, 112, 255};

void call(std::string_view part) {
    if (part.empty()) return;
    const int32_t code = kCallCodes[static_cast<uint8_t>(part[0]) % (sizeof kCallCodes / sizeof kCallCodes[0])];
    std::string text(part.substr(1));
    text.resize(text.size() + kCompleteBuffer, '\0');  // room for a completion in place
    const int32_t length = static_cast<int32_t>(part.size() - 1);
    cb(&qvfuzz::host().ctx, code, length, text.data(), static_cast<int32_t>(part.size() % 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::begin_input();
    qvfuzz::connect();
    for (std::string_view part : qvfuzz::split_parts(data, size, 32)) {
        const char kind = part.empty() ? '\0' : part[0];
        if (kind == '?') {
            complete(part.substr(1));
        } else if (kind == '#') {
            call(part.substr(1));
        } else if (kind == '!') {
            ca(&qvfuzz::host().ctx, -1);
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
