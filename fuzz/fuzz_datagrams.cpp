// fuzz/fuzz_datagrams.cpp -- raw datagrams from the game server through `cb`
// event 13: any bytes, any outer type, any length, before and after the
// server's control message.
//
// Input: packets separated by "\n~~\n" (at most 64).  A first part that is
// exactly "connect" connects the host to a server first.  Each packet is
// handed over as it stands; frame passes run between packets and after the
// last one, with the clock moving on.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::begin_input();
    auto parts = qvfuzz::split_parts(data, size, 64);
    size_t first = 0;
    if (!parts.empty() && parts[0] == "connect") {
        qvfuzz::connect();
        first = 1;
    }
    for (size_t i = first; i < parts.size(); ++i) {
        qvfuzz::packet(parts[i]);
        qvfuzz::frames(2);
    }
    qvfuzz::frames(20);
    return 0;
}
