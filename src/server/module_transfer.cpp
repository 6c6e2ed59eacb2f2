// server/module_transfer.cpp -- module packages sent as 'G' and 'H'
// messages: the package file, the announcement, paced blocks and the
// client's gap replies and refusals.
#include "server/module_transfer.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "protocol/codec.h"
#include "protocol/messages.h"
#include "server/digest.h"
#include "server/text.h"

namespace qvsrv {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads a whole file of at most limit bytes; false when it cannot be read
// or is larger (*too_large set).
bool read_package(const char* path, std::vector<uint8_t>& out, uint32_t limit, bool* too_large) {
    *too_large = false;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    out.clear();
    uint8_t chunk[8192];
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        if (n > 0) {
            if (out.size() + n > limit) {
                *too_large = true;
                ok = false;
                break;
            }
            out.insert(out.end(), chunk, chunk + n);
        }
        if (n < sizeof chunk) {
            ok = ok && !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    return ok;
}

}  // namespace

bool package_file_name(char kind, int32_t version, char* out, size_t cap) {
    if (cap > 0) out[0] = '\0';
    const char letter = upper(kind);
    if ((letter != 'A' && letter != 'C') || version < 1 || version > kLargestPackageVersion) return false;
    const int n = std::snprintf(out, cap, "w%c%06u.htm", letter == 'A' ? kAgentPackageLetter : kClientPackageLetter,
                                static_cast<unsigned>(version));
    return n > 0 && static_cast<size_t>(n) < cap;
}

void transfer_start(ModuleTransfer& t, char kind, int32_t version, const char* name, std::vector<uint8_t> bytes,
                    uint32_t now, Message& announce) {
    transfer_stop(t);
    t.bytes = std::move(bytes);
    t.kind = upper(kind);
    t.version = version;
    copy_cut(t.name, sizeof t.name, name);
    uint8_t digest[16];
    md5_of(t.bytes.data(), t.bytes.size(), digest);
    md5_hex(digest, t.digest);
    const uint32_t size = static_cast<uint32_t>(t.bytes.size());
    t.block_count = (size + kTransferBlockSize - 1) / kTransferBlockSize;
    t.next_block = 0;
    t.next_due = now;
    t.open = 1;
    t.sending = t.block_count > 0;
    // The client reads the size from the start, then takes the digest and
    // the name as the second and third words.
    format_message(announce, "%c%lu %s %s", qv::proto::kMsgTransferStart, static_cast<unsigned long>(size), t.digest,
                   t.name);
}

RequestOutcome transfer_request(ModuleTransfer& t, const char* package_dir, char kind, int32_t version, uint32_t now,
                                Message& announce, char* path, size_t path_cap) {
    if (path_cap > 0) path[0] = '\0';
    const char letter = upper(kind);
    if (letter != 'A' && letter != 'C') return RequestOutcome::bad_kind;
    char name[32];
    if (!package_file_name(letter, version, name, sizeof name)) return RequestOutcome::bad_version;
    const char* dir = package_dir && package_dir[0] ? package_dir : ".";
    const size_t dir_length = std::strlen(dir);
    const bool separated = dir[dir_length - 1] == '/' || dir[dir_length - 1] == '\\';
    std::snprintf(path, path_cap, "%s%s%s", dir, separated ? "" : "/", name);
    if (t.sending && t.kind == letter && t.version == version) return RequestOutcome::already_sending;
    std::vector<uint8_t> bytes;
    bool too_large = false;
    if (!read_package(path, bytes, kMaxTransferSize, &too_large))
        return too_large ? RequestOutcome::too_large : RequestOutcome::no_package;
    if (bytes.empty()) return RequestOutcome::empty_package;
    transfer_start(t, letter, version, name, std::move(bytes), now, announce);
    return RequestOutcome::started;
}

int transfer_next_block(ModuleTransfer& t, const TransferPacing& pacing, uint32_t now, Message& m) {
    if (!t.open || !t.sending) return 0;
    const uint32_t interval = pacing.interval_ms;
    const uint32_t burst = pacing.burst > 0 ? pacing.burst : 1;
    // After a pause no more than a burst of blocks is owed.
    const uint32_t owed_span = interval * (burst - 1);
    if (static_cast<int32_t>(now - t.next_due) > static_cast<int32_t>(owed_span)) t.next_due = now - owed_span;
    if (static_cast<int32_t>(now - t.next_due) < 0) return 0;

    const uint32_t offset = t.next_block * kTransferBlockSize;
    const size_t remaining = t.bytes.size() - offset;
    const size_t n = remaining < kTransferBlockSize ? remaining : kTransferBlockSize;
    uint8_t block[kTransferBlockHeader + kTransferBlockSize];
    block[0] = static_cast<uint8_t>(qv::proto::kMsgTransferBlock);
    qv::proto::put_be16(block + 1, t.next_block);
    std::memcpy(block + kTransferBlockHeader, t.bytes.data() + offset, n);
    set_message(m, block, kTransferBlockHeader + n);

    ++t.blocks_sent;
    ++t.next_block;
    t.next_due += interval;
    if (t.next_block >= t.block_count) t.sending = 0;
    return 1;
}

ReplyOutcome transfer_take_reply(ModuleTransfer& t, char kind, int32_t block, uint32_t now) {
    // A client that never saw an announcement refuses without a kind letter.
    const char letter = upper(kind);
    if (!t.open || (letter != 0 && letter != t.kind)) return ReplyOutcome::no_transfer;
    if (block < 0) {
        t.open = 0;
        t.sending = 0;
        return ReplyOutcome::refused;
    }
    if (static_cast<uint32_t>(block) >= t.block_count) return ReplyOutcome::bad_block;
    t.next_block = static_cast<uint32_t>(block);
    t.sending = 1;
    if (static_cast<int32_t>(now - t.next_due) > 0) t.next_due = now;
    ++t.resends;
    return ReplyOutcome::resend;
}

void transfer_stop(ModuleTransfer& t) {
    t.open = 0;
    t.sending = 0;
    t.kind = 0;
    t.version = 0;
    t.name[0] = '\0';
    t.digest[0] = '\0';
    t.bytes.clear();
    t.bytes.shrink_to_fit();
    t.block_count = 0;
    t.next_block = 0;
    t.next_due = 0;
    t.blocks_sent = 0;
    t.resends = 0;
}

}  // namespace qvsrv
