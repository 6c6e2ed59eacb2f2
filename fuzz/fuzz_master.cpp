// fuzz/fuzz_master.cpp -- the reference master: the request parser and the
// '1' packets it builds from database text.
//
// Input: the request datagram, then "\n~~\n" and the database text the
// master serves (optional).
//
// Checked: a request accepted is exactly "QV_MQ <kind> <key>" and its zero
// byte, with a key of 8 to 15 key characters; every packet built from the
// text for that key starts with "QV_1", carries at most 1400 bytes of text,
// unscrambles to what was scrambled, starts with a line, and reads in the
// client's reader as exactly one master (the S line it starts with).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "db_checks.h"
#include "harness.h"
#include "master/master_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto db = std::make_unique<qv::ModuleDatabase>();
    // The harness's name lookup (no network) and a load-time client.
    static const bool ready = (qvfuzz::begin_input(false), true);
    (void)ready;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find("\n~~\n");
    const std::string_view request = input.substr(0, cut);
    const std::string text(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 4));

    qvmaster::MasterRequest parsed;
    const bool ok = qvmaster::parse_master_request(reinterpret_cast<const uint8_t*>(request.data()), request.size(), parsed);
    std::string key = "FuzzKey1";
    if (ok) {
        std::string again = "QV_MQ ";
        again += parsed.kind;
        again += " " + parsed.key;
        again.push_back('\0');
        if (again != request) qvfuzz::invariant_broken("an accepted request is not what was parsed");
        if (parsed.key.size() < 8 || parsed.key.size() > 15) qvfuzz::invariant_broken("request key length");
        key = parsed.key;
    }
    if (text.empty()) return 0;

    bool resolved = false;
    for (const std::string& packet : qvmaster::database_packets(text, key)) {
        if (packet.compare(0, 4, "QV_1") != 0) qvfuzz::invariant_broken("a packet without its outer type");
        const std::string payload = packet.substr(4);
        if (payload.size() > qvmaster::kMaxPacketText) qvfuzz::invariant_broken("a packet over 1400 bytes of text");
        const std::string plain = qvmaster::scramble(payload, key);
        if (qvmaster::scramble(plain, key) != payload) qvfuzz::invariant_broken("scrambling is not its own inverse");
        // The S line comes first; the reader below says it reads as one.
        if (plain.compare(0, 4, "<p> ") != 0) qvfuzz::invariant_broken("a packet that does not start with a line");
        // A zero byte in the served text reaches the client, which refuses
        // the packet as corrupted: that is the client's rule, not a fault.
        if (plain.find('\0') != std::string::npos) continue;
        if (!qvfuzz::read_database_bytes(plain, *db)) qvfuzz::invariant_broken("the client refuses a packet");
        resolved = true;
        if (db->count != 1) qvfuzz::invariant_broken("a packet reads as " + std::to_string(db->count) + " masters");
    }
    // The reader asks the resolver about dotted names: keep its cache small.
    if (resolved) qvfuzz::end_input();
    return 0;
}
