// master_transfer_test.cpp -- the reference master's 'C' transfers, read
// back by a small reader of this test that knows only the byte layout: the
// header and data pieces, the request-key scrambling from byte 4 on, the
// digest of the transferred bytes and the compressed form.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "master/transfer_pieces.h"
#include "protocol/messages.h"
#include "transfer_pieces.h"

namespace qvtest {
namespace {

uint32_t be32(const std::string& s, size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) | static_cast<uint8_t>(s[at + 3]);
}

// What a client makes of the pieces of one transfer.
struct Received {
    bool ok = false;
    std::string why;
    uint32_t identifier = 0;
    uint32_t unpacked = 0;
    uint32_t transferred = 0;
    std::string name;
    std::string data;  // after inflating when the sizes differ
};

Received read_transfer(const std::vector<std::string>& packets, const std::string& key) {
    Received r;
    std::string digest, bytes;
    std::map<uint32_t, std::string> blocks;
    for (size_t p = 0; p < packets.size(); ++p) {
        const std::string& packet = packets[p];
        if (packet.size() < 4 + 12 || packet.compare(0, 4, "QV_C") != 0) {
            r.why = "packet " + std::to_string(p) + " is no 'C' piece";
            return r;
        }
        std::string payload = packet.substr(4);
        for (size_t i = 4; !key.empty() && i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ key[(i + 8) % key.size()]);
        const uint32_t id = be32(payload, 0);
        const std::string tag = payload.substr(4, 4);
        if (p == 0) {
            if (tag != "QVFH" || payload.size() < 33) {
                r.why = "the first piece is no header";
                return r;
            }
            r.identifier = id;
            r.unpacked = be32(payload, 8);
            r.transferred = be32(payload, 12);
            digest = payload.substr(16, 16);
            const size_t end = payload.find('\0', 32);
            r.name = payload.substr(32, end == std::string::npos ? std::string::npos : end - 32);
            continue;
        }
        if (tag != "QVFD" || id != r.identifier) {
            r.why = "piece " + std::to_string(p) + " is no data piece of the transfer";
            return r;
        }
        const std::string data = payload.substr(12);
        if (data.empty() || data.size() > 1024 || blocks.count(be32(payload, 8))) {
            r.why = "piece " + std::to_string(p) + " has a bad size or repeats a block";
            return r;
        }
        blocks[be32(payload, 8)] = data;
    }
    uint32_t expected = 0;
    for (const auto& [number, data] : blocks) {
        if (number != expected++ || (bytes.size() + data.size() < r.transferred && data.size() != 1024)) {
            r.why = "blocks are not consecutive full blocks";
            return r;
        }
        bytes += data;
    }
    if (bytes.size() != r.transferred) {
        r.why = "the blocks hold " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(r.transferred);
        return r;
    }
    if (qvtest::md5_bytes(bytes) != digest) {
        r.why = "the digest does not match the transferred bytes";
        return r;
    }
    if (r.unpacked != r.transferred) {
        std::string out(r.unpacked, '\0');
        uLongf n = r.unpacked;
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()),
                       static_cast<uLong>(bytes.size())) != Z_OK ||
            n != r.unpacked) {
            r.why = "the data does not inflate to its unpacked size";
            return r;
        }
        bytes = out;
    }
    r.data = bytes;
    r.ok = true;
    return r;
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

std::string text_bytes(size_t n) {
    std::string out;
    while (out.size() < n) out += "<p> F A W 2 1A2B 0123456789ABCDEF0123456789ABCDEF FEDCBA9876543210FEDCBA9876543210\r\n";
    return out.substr(0, n);
}

TEST(MasterTransfer, PiecesCarryTheFileUnderEveryKey) {
    const std::string keys[] = {"", "abcdefgh", std::string("k\x7F\x80\x84!~012345678", 15)};
    const struct {
        const char* what;
        std::string data;
        bool compress;
        size_t pieces;       // header included
        bool smaller;        // the transferred bytes are fewer than the file's
    } cases[] = {
        {"one byte", "x", false, 2, false},
        {"one full block", random_bytes(1024, 1), false, 2, false},
        {"a byte over a block", random_bytes(1025, 2), false, 3, false},
        {"a package-sized text", text_bytes(5000), false, 6, false},
        {"the text compressed", text_bytes(5000), true, 2, true},
        {"random data asked to compress goes as it is", random_bytes(3000, 3), true, 4, false},
    };
    uint32_t id = 0x01020304;
    for (const std::string& key : keys)
        for (const auto& c : cases) {
            qvmaster::TransferPlan plan;
            plan.identifier = ++id;
            plan.name = "htm\\wa000002.htm";
            plan.data = c.data;
            plan.compress = c.compress;
            uint32_t transferred = 0;
            const auto packets = qvmaster::transfer_packets(plan, key, &transferred);
            const Received r = read_transfer(packets, key);
            ASSERT_TRUE(r.ok) << c.what << " (key of " << key.size() << "): " << r.why;
            EXPECT_EQ(packets.size(), c.pieces) << c.what;
            EXPECT_EQ(r.identifier, id) << c.what;
            EXPECT_EQ(r.name, plan.name) << c.what;
            EXPECT_EQ(r.unpacked, c.data.size()) << c.what;
            EXPECT_EQ(r.transferred, transferred) << c.what;
            EXPECT_EQ(r.transferred < r.unpacked, c.smaller) << c.what;
            EXPECT_EQ(r.data, c.data) << c.what;
            // The identifier travels plain; everything after it is
            // scrambled when there is a key.
            EXPECT_EQ(be32(packets[0], 4), id) << c.what;
            EXPECT_EQ(packets[0].compare(8, 4, "QVFH") == 0, key.empty()) << c.what;
        }
}

// The database update's name holds the marker the client looks for.
TEST(MasterTransfer, DatabaseUpdatesCarryTheMarker) {
    qvmaster::TransferPlan plan;
    plan.identifier = 9;
    plan.name = qvmaster::database_update_name("update.db");
    plan.data = text_bytes(300);
    const Received r = read_transfer(qvmaster::transfer_packets(plan, "abcdefghij"), "abcdefghij");
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_NE(r.name.find(qv::proto::kTransferDatabaseMarker), std::string::npos) << r.name;
    EXPECT_EQ(r.data, plan.data);
}

// The header piece is laid out byte by byte as the client reads it.
TEST(MasterTransfer, HeaderPieceLayout) {
    qvmaster::TransferPlan plan;
    plan.identifier = 0xA1B2C3D4u;
    plan.name = "n";
    plan.data = std::string(2049, 'q');
    const auto packets = qvmaster::transfer_packets(plan, "");
    ASSERT_EQ(packets.size(), 4u);
    const std::string& h = packets[0];
    ASSERT_EQ(h.size(), 4u + 32u + 1u + 1u);
    EXPECT_EQ(h.substr(0, 8), std::string("QV_C\xA1\xB2\xC3\xD4", 8));
    EXPECT_EQ(h.substr(8, 4), "QVFH");
    EXPECT_EQ(be32(h, 12), 2049u);
    EXPECT_EQ(be32(h, 16), 2049u);
    EXPECT_EQ(h.substr(20, 16), qvtest::md5_bytes(plan.data));
    EXPECT_EQ(h.substr(36), std::string("n\0", 2));
    const std::string& last = packets[3];
    EXPECT_EQ(last.substr(8, 4), "QVFD");
    EXPECT_EQ(be32(last, 12), 2u);
    EXPECT_EQ(last.size(), 4u + 12u + 1u);
}

TEST(MasterTransfer, PlansThatCannotBeSentGiveNoPieces) {
    const struct {
        const char* what;
        uint32_t identifier;
        std::string name;
        std::string data;
    } cases[] = {
        {"identifier 0", 0, "a.htm", "x"},
        {"no name", 1, "", "x"},
        {"a name of 256 characters", 1, std::string(256, 'n'), "x"},
        {"a zero byte in the name", 1, std::string("a\0b", 3), "x"},
        {"no data", 1, "a.htm", ""},
    };
    for (const auto& c : cases) {
        qvmaster::TransferPlan plan;
        plan.identifier = c.identifier;
        plan.name = c.name;
        plan.data = c.data;
        EXPECT_TRUE(qvmaster::transfer_packets(plan, "abcdefgh").empty()) << c.what;
    }
    qvmaster::TransferPlan longest;
    longest.identifier = 1;
    longest.name = std::string(255, 'n');
    longest.data = "x";
    EXPECT_EQ(qvmaster::transfer_packets(longest, "").size(), 2u);
}

}  // namespace
}  // namespace qvtest
