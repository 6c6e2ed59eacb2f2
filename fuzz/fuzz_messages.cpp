// fuzz/fuzz_messages.cpp -- inner server messages in valid 'E' packets: the
// session is open (control message handled, channel key set), and every
// message is scrambled under that key with a correct checksum and length,
// so each one reaches the dispatcher and the subsystem it names.
//
// Input: messages separated by "\n~~\n" (at most 64), each handed over as
// one 'E' packet with its terminating NUL.  Frame passes run between them
// and, after the last, long enough (in controlled time) for screenshot jobs,
// acknowledgements and warnings to run their course.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::begin_input();
    qvfuzz::open_session();
    for (std::string_view message : qvfuzz::split_parts(data, size, 64)) {
        qvfuzz::packet(qvfuzz::scrambled_packet(message));
        qvfuzz::frames(2);
    }
    // Screenshot delays are in seconds and pieces go out 500 ms apart.
    for (int i = 0; i < 60; ++i) {
        qvfuzz::advance(400);
        qvfuzz::frame();
    }
    return 0;
}
