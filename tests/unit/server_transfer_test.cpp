// server_transfer_test.cpp -- the reference server's module transfers: the
// package file a request names, the 'G' announcement, the 'H' blocks put
// back together, the pace of the blocks, the client's gap replies and
// refusals, and requests it has no package for.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/seeded_md5.h"
#include "protocol/codec.h"
#include "server/client_messages.h"
#include "server/module_transfer.h"
#include "test_files.h"

namespace qvtest {
namespace {

using namespace std::string_literals;

struct PackageDir {
    fs::path path = fs::temp_directory_path() / ("qvtransfer-" + unique_suffix());
    PackageDir() { fs::create_directories(path); }
    ~PackageDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string put(const std::string& name, const std::string& bytes) const {
        write_file(path / name, bytes);
        return bytes;
    }
};

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

std::string client_md5_hex(const std::string& bytes) {
    qv::Md5Digest md5;
    qv::md5_digest(md5, bytes.data(), bytes.size(), 0);
    return md5.hex;
}

struct Block {
    uint32_t number;
    std::string data;
};

Block read_block(const qvsrv::Message& m) {
    EXPECT_GE(m.length, 3);
    EXPECT_EQ(m.bytes[0], 'H');
    const auto* b = reinterpret_cast<const uint8_t*>(m.bytes);
    return Block{qv::proto::get_be16(b + 1), std::string(m.bytes + 3, static_cast<size_t>(m.length - 3))};
}

// Every block due at now.
std::vector<Block> due_blocks(qvsrv::ModuleTransfer& t, uint32_t now,
                              const qvsrv::TransferPacing& pacing = qvsrv::kDefaultTransferPacing) {
    std::vector<Block> out;
    qvsrv::Message m;
    while (qvsrv::transfer_next_block(t, pacing, now, m)) out.push_back(read_block(m));
    return out;
}

std::vector<uint32_t> numbers(const std::vector<Block>& blocks) {
    std::vector<uint32_t> out;
    for (const Block& b : blocks) out.push_back(b.number);
    return out;
}

qvsrv::RequestOutcome request(qvsrv::ModuleTransfer& t, const PackageDir& dir, char kind, int32_t version,
                              uint32_t now, qvsrv::Message& announce) {
    char path[1024];
    return qvsrv::transfer_request(t, dir.path.string().c_str(), kind, version, now, announce, path, sizeof path);
}

TEST(ServerTransfer, PackageNamesFollowKindAndVersion) {
    const struct {
        char kind;
        int32_t version;
        const char* name;  // nullptr: no name
    } cases[] = {
        {'A', 2, "wa000002.htm"},     {'a', 2, "wa000002.htm"},     {'C', 1057, "wc001057.htm"},
        {'c', 999999, "wc999999.htm"}, {'A', 0, nullptr},           {'A', -3, nullptr},
        {'C', 1000000, nullptr},       {'S', 2, nullptr},           {'\0', 2, nullptr},
    };
    for (const auto& c : cases) {
        char out[32] = "junk";
        EXPECT_EQ(qvsrv::package_file_name(c.kind, c.version, out, sizeof out), c.name != nullptr)
            << c.kind << c.version;
        EXPECT_STREQ(out, c.name ? c.name : "") << c.kind << c.version;
    }
}

// The announcement names the file by size, digest and name as the client
// reads them, and the blocks in order give the file back, the last one short.
TEST(ServerTransfer, AnnouncementAndBlocksCarryTheWholePackage) {
    PackageDir dir;
    const std::string bytes = dir.put("wa000002.htm", random_bytes(2 * 1024 + 452, 7));
    qvsrv::ModuleTransfer t{};
    qvsrv::Message announce;
    ASSERT_EQ(request(t, dir, 'A', 2, 1000, announce), qvsrv::RequestOutcome::started);
    EXPECT_EQ(std::string(announce.bytes, static_cast<size_t>(announce.length)),
              "G2500 " + client_md5_hex(bytes) + " wa000002.htm");
    EXPECT_EQ(t.block_count, 3u);

    std::string got;
    std::vector<uint32_t> seen;
    for (uint32_t now = 1000; now < 1200 && t.sending; now += 10)
        for (const Block& b : due_blocks(t, now)) {
            seen.push_back(b.number);
            got += b.data;
        }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(got, bytes);
    EXPECT_TRUE(due_blocks(t, 5000).empty());
    EXPECT_EQ(t.open, 1);  // still open for gap replies
}

// Block numbers above 255 use both bytes, most significant first.
TEST(ServerTransfer, BlockNumbersAreSixteenBitsBigEndian) {
    qvsrv::ModuleTransfer t{};
    qvsrv::Message announce;
    qvsrv::transfer_start(t, 'C', 1057, "wc001057.htm", std::vector<uint8_t>(300 * 1024 + 1, 0x5A), 0, announce);
    ASSERT_EQ(t.block_count, 301u);
    ASSERT_EQ(qvsrv::transfer_take_reply(t, 'C', 300, 0), qvsrv::ReplyOutcome::resend);
    qvsrv::Message m;
    ASSERT_EQ(qvsrv::transfer_next_block(t, qvsrv::kDefaultTransferPacing, 0, m), 1);
    EXPECT_EQ(static_cast<uint8_t>(m.bytes[1]), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(m.bytes[2]), 0x2C);
    EXPECT_EQ(m.length, 3 + 1);
}

// One block per interval; after a pause no more than a burst at once.
TEST(ServerTransfer, BlocksArePaced) {
    qvsrv::ModuleTransfer t{};
    qvsrv::Message announce;
    qvsrv::transfer_start(t, 'A', 2, "wa000002.htm", std::vector<uint8_t>(40 * 1024, 1), 5000, announce);
    const qvsrv::TransferPacing pacing{10, 4};
    EXPECT_EQ(numbers(due_blocks(t, 5000, pacing)), (std::vector<uint32_t>{0}));
    EXPECT_TRUE(due_blocks(t, 5009, pacing).empty());
    EXPECT_EQ(numbers(due_blocks(t, 5010, pacing)), (std::vector<uint32_t>{1}));
    EXPECT_EQ(numbers(due_blocks(t, 5035, pacing)), (std::vector<uint32_t>{2, 3}));
    // A long pause owes a burst, not everything.
    EXPECT_EQ(numbers(due_blocks(t, 9000, pacing)), (std::vector<uint32_t>{4, 5, 6, 7}));
    EXPECT_TRUE(due_blocks(t, 9005, pacing).empty());
    EXPECT_EQ(numbers(due_blocks(t, 9010, pacing)), (std::vector<uint32_t>{8}));
    // The tick counter wrapping does not stop the blocks.
    qvsrv::transfer_start(t, 'A', 2, "wa000002.htm", std::vector<uint8_t>(4 * 1024, 1), 0xFFFFFFF0u, announce);
    EXPECT_EQ(numbers(due_blocks(t, 0xFFFFFFF0u, pacing)), (std::vector<uint32_t>{0}));
    EXPECT_EQ(numbers(due_blocks(t, 0x00000004u, pacing)), (std::vector<uint32_t>{1, 2}));
}

// "OUPD<kind><n>" makes the server go on from block n, also after it had
// sent the last block; replies for another kind or a block the package
// lacks change nothing.
TEST(ServerTransfer, GapRepliesResendFromTheBlockAskedFor) {
    qvsrv::ModuleTransfer t{};
    qvsrv::Message announce;
    std::vector<uint8_t> bytes(6 * 1024);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 1024);
    qvsrv::transfer_start(t, 'A', 2, "wa000002.htm", bytes, 0, announce);
    const qvsrv::TransferPacing fast{1, 100};
    qvsrv::Message m;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(qvsrv::transfer_next_block(t, fast, static_cast<uint32_t>(i), m), 1);

    EXPECT_EQ(qvsrv::transfer_take_reply(t, 'C', 2, 10), qvsrv::ReplyOutcome::no_transfer);
    EXPECT_EQ(qvsrv::transfer_take_reply(t, 'a', 6, 10), qvsrv::ReplyOutcome::bad_block);
    EXPECT_EQ(t.next_block, 5u);
    EXPECT_EQ(qvsrv::transfer_take_reply(t, 'A', 2, 10), qvsrv::ReplyOutcome::resend);
    const std::vector<Block> again = due_blocks(t, 100, fast);
    ASSERT_EQ(numbers(again), (std::vector<uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(again[1].data, std::string(1024, '\3'));
    EXPECT_FALSE(t.sending);

    // After the last block, a gap reply still brings the rest again.
    EXPECT_EQ(qvsrv::transfer_take_reply(t, 'A', 4, 200), qvsrv::ReplyOutcome::resend);
    EXPECT_EQ(numbers(due_blocks(t, 300, fast)), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(t.resends, 2u);
    EXPECT_EQ(t.blocks_sent, 5u + 4u + 2u);
}

// "-1" stops the transfer: no block follows, and later replies find nothing
// open.  A client that never saw an announcement refuses without a letter.
TEST(ServerTransfer, RefusalStopsTheTransfer) {
    for (const char kind : {'A', '\0'}) {
        qvsrv::ModuleTransfer t{};
        qvsrv::Message announce;
        qvsrv::transfer_start(t, 'A', 2, "wa000002.htm", std::vector<uint8_t>(8 * 1024, 1), 0, announce);
        ASSERT_EQ(numbers(due_blocks(t, 0)), (std::vector<uint32_t>{0}));
        EXPECT_EQ(qvsrv::transfer_take_reply(t, kind, -1, 5), qvsrv::ReplyOutcome::refused) << int(kind);
        EXPECT_TRUE(due_blocks(t, 10000).empty());
        EXPECT_EQ(qvsrv::transfer_take_reply(t, 'A', 1, 10), qvsrv::ReplyOutcome::no_transfer);
        EXPECT_TRUE(due_blocks(t, 20000).empty());
    }
}

// A version without a package file, or a package that cannot go out, is
// not answered and leaves a transfer in progress alone.
TEST(ServerTransfer, RequestsWithoutAPackageAreNotAnswered) {
    PackageDir dir;
    dir.put("wa000002.htm", random_bytes(3000, 1));
    dir.put("wa000004.htm", "");
    qvsrv::ModuleTransfer t{};
    qvsrv::Message announce;
    ASSERT_EQ(request(t, dir, 'A', 2, 0, announce), qvsrv::RequestOutcome::started);
    ASSERT_EQ(numbers(due_blocks(t, 0)), (std::vector<uint32_t>{0}));

    const struct {
        char kind;
        int32_t version;
        qvsrv::RequestOutcome outcome;
    } cases[] = {
        {'A', 3, qvsrv::RequestOutcome::no_package},
        {'C', 2, qvsrv::RequestOutcome::no_package},   // an agent package is no client package
        {'A', 4, qvsrv::RequestOutcome::empty_package},
        {'A', 0, qvsrv::RequestOutcome::bad_version},
        {'A', -2, qvsrv::RequestOutcome::bad_version},
        {'S', 2, qvsrv::RequestOutcome::bad_kind},
        {'A', 2, qvsrv::RequestOutcome::already_sending},
    };
    for (const auto& c : cases) {
        qvsrv::Message none;
        none.length = -7;
        EXPECT_EQ(request(t, dir, c.kind, c.version, 5, none), c.outcome) << c.kind << c.version;
        EXPECT_EQ(none.length, -7) << "no announcement for " << c.kind << c.version;
    }
    EXPECT_EQ(numbers(due_blocks(t, 10)), (std::vector<uint32_t>{1}));
    EXPECT_EQ(t.version, 2);

    // Once it has all gone out, the same request starts it again.
    EXPECT_EQ(numbers(due_blocks(t, 20)), (std::vector<uint32_t>{2}));
    ASSERT_FALSE(t.sending);
    EXPECT_EQ(request(t, dir, 'A', 2, 30, announce), qvsrv::RequestOutcome::started);
    EXPECT_EQ(numbers(due_blocks(t, 30)), (std::vector<uint32_t>{0}));
}

TEST(ServerTransfer, ClientRepliesAreDecoded) {
    const struct {
        std::string bytes;
        bool ok;
        char kind;
        int32_t block;
    } cases[] = {
        {"OUPDA5\0"s, true, 'A', 5},      {"OUPDC1023\0"s, true, 'C', 1023}, {"OUPDA-1\0"s, true, 'A', -1},
        {"OUPD\0"s, true, '\0', -1},      {"OUPDA\0"s, false, 0, 0},         {"OUPDAx\0"s, false, 0, 0},
        {"OUPDA-2\0"s, false, 0, 0},      {"OUPDA5 \0"s, false, 0, 0},       {"OPNGA5\0"s, false, 0, 0},
    };
    for (const auto& c : cases) {
        qvsrv::ClientMessage m;
        EXPECT_EQ(qvsrv::decode_client_message(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), m), c.ok ? 1 : 0)
            << c.bytes;
        if (!c.ok) continue;
        EXPECT_EQ(m.kind, qvsrv::ClientKind::transfer_reply);
        EXPECT_EQ(m.transfer_kind, c.kind) << c.bytes;
        EXPECT_EQ(m.transfer_block, c.block) << c.bytes;
    }
}

}  // namespace
}  // namespace qvtest
