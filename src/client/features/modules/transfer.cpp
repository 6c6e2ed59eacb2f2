// features/modules/transfer.cpp -- file transfers from the server side: the
// message transfer ('G'/'H' with its replies), the 'C' piece transfers in
// the FLFC list, the install job that completes them, the bounds on what
// they hold and write, and the checker that every received name passes
// before it names a file.
#include "features/modules/transfer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/client_state.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "base/platform/file.h"
#include "base/platform/platform.h"
#include "base/record_lists.h"
#include "base/seeded_md5.h"
#include "base/settings.h"
#include "base/util/arglist.h"
#include "base/util/hidden_text.h"
#include "base/util/memory.h"
#include "base/util/text.h"
#include "base/util/ticks.h"
#include "features/modules/module_db.h"
#include "features/serverlink/framing.h"
#include "protocol/codec.h"
#include "protocol/messages.h"

namespace qv {

namespace {

constexpr int32_t kReplyInterval = 3000;        // ms between transfer replies
constexpr int32_t kIncompleteTimeout = 120000;  // ms after the header of a 'C' transfer whose data did not all come
constexpr int32_t kRefusalInterval = 10000;     // ms between two lines of one kind of refusal
constexpr uint32_t kFirstMessageCapacity = 64u << 10;  // a message transfer's first buffer
constexpr uint32_t kSmallestGrowth = 16u << 10;        // a buffer grows by at least this much
constexpr size_t kMaxNameLength = 255;
constexpr size_t kTagLength = 4;
constexpr int32_t kHeaderFixed = proto::kTransferHeaderFixed;
constexpr int32_t kDataFixed = proto::kTransferDataFixed;
static_assert(kHeaderFixed == 32 && kDataFixed == 12, "header names start at byte 32, data at byte 12");
static_assert(sizeof proto::kTransferHeaderTag == kTagLength + 1, "tags are four characters");

MessageTransfer g_message{};
uint32_t g_disk_used = 0;  // bytes the transfers wrote since load

// What a bound refused, each with its own rate of console lines.
enum Refusal : int { kRefusedSize, kRefusedOpen, kRefusedMemory, kRefusedInflation, kRefusedDisk, kRefusalKinds };
uint32_t g_last_refusal[kRefusalKinds] = {};  // tick of the last line of each kind; 0 = never

// ---- received names -----------------------------------------------------------

bool is_slash(char c) { return c == '\\' || c == '/'; }

// The part of a component before its first dot, without trailing blanks:
// what the system matches against its device names.
bool is_device_name(const char* component, size_t length) {
    size_t base = 0;
    while (base < length && component[base] != '.') ++base;
    while (base > 0 && component[base - 1] == ' ') --base;
    char lower[8];
    if (base == 0 || base >= sizeof lower) return false;
    for (size_t i = 0; i < base; ++i) lower[i] = lower_ascii(component[i]);
    lower[base] = '\0';
    static const char* const kFixed[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
    for (const char* d : kFixed)
        if (std::strcmp(lower, d) == 0) return true;
    // COM and LPT with one digit; the system also takes the superscript
    // digits of the Latin-1 code page.
    if (base == 4 && (std::strncmp(lower, "com", 3) == 0 || std::strncmp(lower, "lpt", 3) == 0)) {
        const unsigned char d = static_cast<unsigned char>(lower[3]);
        return (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

// One component between slashes.
const char* component_refusal(const char* c, size_t length) {
    if (length == 0) return "empty component";
    const char last = c[length - 1];
    // "." and ".." and names the system would shorten ("qvcl.cfg.",
    // "x.dll ") before it opens them.
    if (last == '.' || last == ' ') return "component ending in a dot or blank";
    if (is_device_name(c, length)) return "device name";
    for (size_t i = 0; i + 1 < length; ++i)
        if (c[i] == '~' && c[i + 1] >= '0' && c[i + 1] <= '9') return "short-name alias";
    return nullptr;
}

// The name with '\' separators and in lower case, or false when it does not
// fit out.
bool normalised(const char* name, size_t length, char* out, size_t size) {
    if (length >= size) return false;
    for (size_t i = 0; i < length; ++i) out[i] = is_slash(name[i]) ? '\\' : lower_ascii(name[i]);
    out[length] = '\0';
    return true;
}

bool ends_with_nocase(const char* text, size_t length, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return length >= n && equals_nocase_n(text + length - n, suffix, n);
}

// Every file the client reads, runs or imports by a fixed name, and the
// files it keeps as its own record: the scripts, the game settings, the
// module database and its update files (also under htm\), the names file
// the next server change imports, the modules, the logs and the file a
// corrupted message transfer goes to.  The registered-names file is a
// setting and is compared apart.
bool is_own_file(const char* lower_name) {
    static const char* const kOwn[] = {
        "qvcl.cfg",     "qvsys.cfg",    "qvcllog.cfg", "qvclgame.cfg", "qvcl.db",  "qvupdate.db", "htm\\qvupdate.db",
        "regname1.dat", "crptfile.dat", "qvag.dll",    "qvclnew.dll",  "qvcl.log", "qvsslog.htm"};
    for (const char* own : kOwn)
        if (std::strcmp(lower_name, own) == 0) return true;
    char names_file[256];
    const char* setting = settings().regname_file;
    return normalised(setting, std::strlen(setting), names_file, sizeof names_file) &&
           std::strcmp(lower_name, names_file) == 0;
}

// The name is the subdirectory itself or lies below it.
bool in_directory(const char* lower_name, const char* directory) {
    const size_t n = std::strlen(directory);
    return std::strncmp(lower_name, directory, n) == 0 && (lower_name[n] == '\0' || lower_name[n] == '\\');
}

// Which files, by place and kind, a received name may not replace (the
// name normalised, its components already checked).  The client's own
// subdirectories admit only what belongs there from a server: htm\ holds
// module packages (and message transfers), names ending in "htm", which
// reach a library only through the unpacking that checks them against the
// database; scrnshot\ (pictures, pages) and dll\ (unpacked modules) take
// nothing.  Elsewhere the client's readers take names that no list holds:
// qv_Load and qv_WriteCfg any script the player names, so scripts (".cfg")
// are refused by kind, as are database files (".db") and the temporary
// files (".tmp") of every file the client replaces or leaves behind.
const char* own_file_refusal(const char* lower_name, size_t length) {
    if (is_own_file(lower_name)) return "client file";
    if (in_directory(lower_name, "scrnshot") || in_directory(lower_name, "dll") || std::strcmp(lower_name, "htm") == 0)
        return "client directory";
    if (in_directory(lower_name, "htm") && !ends_with_nocase(lower_name, length, "htm"))
        return "not a module package";
    static const char* const kKinds[] = {".cfg", ".db", ".tmp"};
    for (const char* kind : kKinds)
        if (ends_with_nocase(lower_name, length, kind)) return "client file";
    return nullptr;
}

// ---- replies and files ---------------------------------------------------------

void send_text(QvGameContext* ctx, const char* text) {
    SendToServer(ctx, static_cast<int32_t>(std::strlen(text) + 1), text);
}

// The digest text read as 16 hexadecimal pairs (either case) equals digest.
bool digest_text_matches(const char* text, const uint8_t (&digest)[16]) {
    uint8_t announced[16];
    return hex_to_bytes(text, announced, sizeof announced) && std::memcmp(announced, digest, sizeof digest) == 0;
}

// Writes data to name in the client directory through a temporary file:
// 1 written, 0 it could not be opened, -1 a write failed (nothing of it
// stays).
int write_client_file(const char* name, const uint8_t* data, size_t length) {
    char path[256];
    copy_cut(path, client_path(name));
    File f;
    if (!file_begin_replace(f, path)) return 0;
    if (file_write(f, data, length) != length) {
        file_abandon_replace(f);
        return -1;
    }
    return file_commit_replace(f) ? 1 : -1;
}

// A zeroed buffer of size bytes, or nullptr.
uint8_t* zeroed_buffer(uint64_t size) {
    if (size == 0 || size > static_cast<uint64_t>(kMaxTransferSize) + 1) return nullptr;
    uint8_t* p = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size)));
    if (p) std::memset(p, 0, static_cast<size_t>(size));
    return p;
}

// ---- bounds ---------------------------------------------------------------------

const char* refusal_text(int why) {
    switch (why) {
        case kRefusedSize: return QV_HIDDEN("Transfer Too Large");
        case kRefusedOpen: return QV_HIDDEN("Too Many Open Transfers");
        case kRefusedMemory: return QV_HIDDEN("Transfer Memory Limit Reached");
        case kRefusedInflation: return QV_HIDDEN("Transfer Inflates Too Far");
        default: return QV_HIDDEN("Transfer Disk Budget Used Up");
    }
}

// One console line per kind of refusal per 10000 ms: a flood of refused
// pieces prints a bounded number of lines.
void say_refused(QvGameContext* ctx, int why, const char* name) {
    const uint32_t now = plat::ticks();
    uint32_t& last = g_last_refusal[why];
    if (last != 0 && tick_elapsed(now, last) < kRefusalInterval) return;
    last = now ? now : 1;
    QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "File Transfer Refused - %s: %s", refusal_text(why), name);
}

// The file would fit what the transfers may still write in this load.
bool disk_allows(uint64_t size) { return size <= static_cast<uint64_t>(kMaxTransferDiskPerLoad - g_disk_used); }

// Writes a received file within the disk budget: as write_client_file, and
// -2 (nothing written, the line said) beyond the budget.
int write_received_file(QvGameContext* ctx, const char* name, const uint8_t* data, size_t length) {
    if (!disk_allows(length)) {
        say_refused(ctx, kRefusedDisk, name);
        return -2;
    }
    const int written = write_client_file(name, data, length);
    if (written == 1) g_disk_used += static_cast<uint32_t>(length);
    return written;
}

uint64_t bytes_held();

enum class Growth { grown, over_bound, no_memory };

// Grows buffer (capacity bytes) to hold at least need bytes, never more than
// limit: by doubling, so that data arriving in order costs a few copies, but
// not past what the other transfers leave of the held total.  The new bytes
// are zero, so that none that no piece filled shows what the heap held.
Growth grow_buffer(uint8_t*& buffer, uint32_t& capacity, uint64_t need, uint64_t limit) {
    if (need <= capacity) return Growth::grown;
    const uint64_t others = bytes_held() - capacity;
    const uint64_t room = others < kMaxTransferBytesHeld ? kMaxTransferBytesHeld - others : 0;
    if (need > limit || need > room) return Growth::over_bound;
    uint64_t target = std::max<uint64_t>(capacity * uint64_t{2}, kSmallestGrowth);
    target = std::max(need, std::min({target, limit, room}));
    uint8_t* grown = static_cast<uint8_t*>(mem_resize(buffer, static_cast<size_t>(target)));
    if (!grown) return Growth::no_memory;
    std::memset(grown + capacity, 0, static_cast<size_t>(target - capacity));
    buffer = grown;
    capacity = static_cast<uint32_t>(target);
    return Growth::grown;
}

// ---- message transfer ------------------------------------------------------------

void finish_message_transfer(QvGameContext* ctx) {
    MessageTransfer& t = g_message;
    Md5Digest md5;
    md5_digest(md5, t.buffer, t.size, 0);
    const char* target = t.name;
    if (!digest_text_matches(t.digest, md5.digest)) {
        ConsolePrint(ctx, 0, "Corrupted File Received: %s", t.name);
        target = "crptfile.dat";
    }
    write_received_file(ctx, target, t.buffer, t.size);
    AbandonMessageTransfer();
}

// ---- packet transfers -----------------------------------------------------------

RecordList& transfers() { return record_lists().transfers; }

void release_packet_record(void* record) {
    PacketTransfer& r = *static_cast<PacketTransfer*>(record);
    mem_free(r.buffer);
    std::memset(&r, 0, sizeof r);
    r.complete = -1;
}

PacketTransfer* record_at(int32_t i) { return static_cast<PacketTransfer*>(list_at(transfers(), i)); }

// All the data has arrived: the install job completes the transfer.
bool data_complete(const PacketTransfer& r) {
    return r.complete == 1 && r.buffer && r.pieces_received >= r.block_count;
}

// Releases the open transfers whose data has not all arrived 120000 ms after
// their header (header-only ones included).
void release_stale_transfers(uint32_t now) {
    for (int32_t i = 0; i < transfers().count; ++i) {
        PacketTransfer& r = *record_at(i);
        if (r.id == 0 || data_complete(r)) continue;
        if (r.start_time == 0 || tick_elapsed(now, r.start_time) > kIncompleteTimeout) release_packet_record(&r);
    }
}

int32_t open_transfer_count() {
    int32_t open = 0;
    for (int32_t i = 0; i < transfers().count; ++i) open += record_at(i)->id != 0;
    return open;
}

uint64_t bytes_held() {
    uint64_t held = g_message.capacity;
    for (int32_t i = 0; i < transfers().count; ++i) held += record_at(i)->capacity;
    return held;
}

bool names_database_update(const char* name) { return std::strstr(name, QV_HIDDEN(proto::kTransferDatabaseMarker)); }
bool names_discard(const char* name) { return std::strstr(name, QV_HIDDEN(proto::kTransferDiscardMarker)); }

PacketTransfer* find_transfer(uint32_t id) {
    for (int32_t i = 0; i < transfers().count; ++i) {
        PacketTransfer* r = record_at(i);
        if (r->id == id) return r;
    }
    return nullptr;
}

bool tag_is(const uint8_t* bytes, const char* tag) { return std::memcmp(bytes, tag, kTagLength) == 0; }

void receive_header(QvGameContext* ctx, uint32_t id, int32_t length, const uint8_t* p) {
    // Identifier 0 marks a free record; a repeated header would restart a
    // transfer whose pieces are arriving.
    if (id == 0 || length < kHeaderFixed || find_transfer(id)) return;
    PacketTransfer r{};
    r.id = id;
    r.unpacked_size = proto::get_be32(p + 8);
    r.transferred_size = proto::get_be32(p + 12);
    const char* name = reinterpret_cast<const char*>(p + kHeaderFixed);
    const size_t room = static_cast<size_t>(length - kHeaderFixed);
    size_t n = 0;
    while (n < room && name[n] != '\0') ++n;
    r.name_cut = n > kMaxNameLength;
    std::memcpy(r.name, name, r.name_cut ? kMaxNameLength : n);
    // A header that a bound refuses opens no transfer: the pieces that
    // follow are for an unknown identifier.
    if (r.unpacked_size > kMaxTransferSize || r.transferred_size > kMaxTransferSize) {
        say_refused(ctx, kRefusedSize, r.name);
        return;
    }
    if (r.unpacked_size != r.transferred_size &&
        r.unpacked_size > static_cast<uint64_t>(r.transferred_size) * kMaxInflationRatio) {
        say_refused(ctx, kRefusedInflation, r.name);
        return;
    }
    if (!names_database_update(r.name) && !names_discard(r.name) && !disk_allows(r.unpacked_size)) {
        say_refused(ctx, kRefusedDisk, r.name);
        return;
    }
    const uint32_t now = plat::ticks();
    if (open_transfer_count() >= kMaxOpenTransfers) release_stale_transfers(now);
    if (open_transfer_count() >= kMaxOpenTransfers) {
        say_refused(ctx, kRefusedOpen, r.name);
        return;
    }
    r.block_count = (r.transferred_size + kTransferBlockSize - 1) / kTransferBlockSize;
    std::memcpy(r.digest, p + 16, sizeof r.digest);
    r.start_time = now ? now : 1;  // 0 would mean a start long past
    r.complete = -1;

    RecordList& list = transfers();
    list.release_record = release_packet_record;
    for (int32_t i = 0; i < list.count; ++i) {
        PacketTransfer* free_record = record_at(i);
        if (free_record->id != 0) continue;
        release_packet_record(free_record);
        *free_record = r;
        return;
    }
    if (!list_reserve_one(list)) return;
    uint8_t* slot = list.data + static_cast<size_t>(list.count) * static_cast<size_t>(list.record_size);
    std::memset(slot, 0, static_cast<size_t>(list.record_size));
    std::memcpy(slot, &r, sizeof r);
    ++list.count;
}

void receive_data(QvGameContext* ctx, uint32_t id, int32_t length, const uint8_t* p) {
    PacketTransfer* r = find_transfer(id);
    if (!r || id == 0 || length < kDataFixed) return;
    const uint64_t offset = static_cast<uint64_t>(proto::get_be32(p + 8)) * kTransferBlockSize;
    int64_t n = length - kDataFixed;
    if (offset + static_cast<uint64_t>(n) > r->transferred_size)
        n = static_cast<int64_t>(r->transferred_size) - static_cast<int64_t>(offset);
    if (n < 1 || n > kTransferBlockSize) return;
    ++r->pieces_received;
    const uint64_t end = offset + static_cast<uint64_t>(n);
    // The buffer reaches the highest byte received, and one more for the
    // zero that ends database text.
    const Growth growth = grow_buffer(r->buffer, r->capacity, end + 1, static_cast<uint64_t>(r->transferred_size) + 1);
    if (growth == Growth::over_bound) say_refused(ctx, kRefusedMemory, r->name);
    if (growth != Growth::grown) return;
    std::memcpy(r->buffer + offset, p + kDataFixed, static_cast<size_t>(n));
    if (end == r->transferred_size) r->complete = 1;
}

// Completes one transfer whose data has all arrived; the error text, or
// nullptr.
const char* install_transfer(QvGameContext* ctx, PacketTransfer& r, uint8_t*& inflated) {
    Md5Digest md5;
    md5_digest(md5, r.buffer, r.transferred_size, 0);
    if (std::memcmp(md5.digest, r.digest, sizeof md5.digest) != 0) return QV_HIDDEN("Transfer Digest Mismatch");
    uint8_t* data = r.buffer;
    if (r.unpacked_size != r.transferred_size) {
        inflated = zeroed_buffer(static_cast<uint64_t>(r.unpacked_size) + 1);
        if (!inflated) return QV_HIDDEN("Transfer Failed to Uncompress");
        uLongf length = r.unpacked_size;
        // A stream that inflates to another size than announced is as
        // broken as one that does not inflate.
        if (uncompress(inflated, &length, r.buffer, r.transferred_size) != Z_OK || length != r.unpacked_size)
            return QV_HIDDEN("Transfer Failed to Uncompress");
        data = inflated;
    }
    const size_t size = r.unpacked_size;
    if (names_database_update(r.name)) {
        // The reader refuses text with a zero byte inside (its one error).
        if (std::memchr(data, 0, size)) return QV_HIDDEN("Transfer Database Text Unreadable");
        data[size] = '\0';
        ApplyDatabaseUpdate(ctx, reinterpret_cast<char*>(data), size + 1, NoticeRule::OncePer10s,
                            database_file_name());
        return nullptr;
    }
    if (names_discard(r.name)) return nullptr;
    if (r.name_cut || received_name_refusal(r.name, std::strlen(r.name))) return QV_HIDDEN("Transfer Name Refused");
    const int written = write_received_file(ctx, r.name, data, size);
    if (written == -2) return nullptr;  // beyond the disk budget; the refusal was said
    if (written == 0) return QV_HIDDEN("Cannot Open Transfer Target");
    if (written < 0) return QV_HIDDEN("Transfer Write Error");
    return nullptr;
}

}  // namespace

// ---- public: names ------------------------------------------------------------------

const char* received_name_refusal(const char* name, size_t length) {
    if (!name || length == 0) return "empty name";
    if (length > kMaxNameLength || std::strlen(client_directory()) + length > kMaxNameLength)
        return "name too long for the client directory";
    if (is_slash(name[0])) return "absolute or UNC name";
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ':') return "drive letter or stream";
        if (c < 0x20 || c == 0x7F || std::strchr("<>\"|?*", c)) return "character no file name holds";
    }
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && !is_slash(name[i])) continue;
        if (const char* why = component_refusal(name + start, i - start)) return why;
        start = i + 1;
    }
    if (ends_with_nocase(name, length, ".dll")) return "library";
    char lower[256];
    if (!normalised(name, length, lower, sizeof lower)) return "client file";
    return own_file_refusal(lower, length);
}

// ---- public: message transfer -------------------------------------------------------

const MessageTransfer& message_transfer() { return g_message; }

bool message_transfer_open() { return g_message.buffer != nullptr; }

void AbandonMessageTransfer() {
    mem_free(g_message.buffer);
    g_message.buffer = nullptr;
    g_message.capacity = 0;
    g_message.name[0] = '\0';
}

void StartMessageTransfer(QvGameContext* ctx, int32_t rest_length, char* rest) {
    MessageTransfer& t = g_message;
    AbandonMessageTransfer();
    if (!rest || rest_length < 0) return;
    const uint32_t size = args_number(rest);
    ArgList args;
    args_parse(args, rest, true);
    const bool usable = args_length(args, 1) == 32 && args_length(args, 2) >= 1;
    char announced[kMaxNameLength + 2];
    size_t announced_length = 0;
    if (usable) {
        copy_cut(t.digest, args_get(args, 1));
        announced_length = static_cast<size_t>(args_length(args, 2));
        copy_cut(announced, args_get(args, 2));
    }
    args_release(args);
    if (!usable || size == 0) return;
    const char second = announced[1];  // the terminator for a one-character name
    t.kind = second >= 'a' && second <= 'z' ? static_cast<char>(second - 'a' + 'A') : second;
    // The whole name must fit: a name cut to fit could end in "htm" where
    // the announced one does not, or name another file.
    char name[sizeof t.name];
    const size_t name_length = format_cut(name, sizeof name, "%s%s%s", "htm", "\\", announced);
    if (announced_length > kMaxNameLength - 4 || name_length != announced_length + 4) return;
    if (!ends_with_nocase(name, name_length, "htm") || received_name_refusal(name, name_length)) return;
    copy_cut(t.name, name);
    t.last_block = -1;
    t.last_activity = plat::ticks();
    // A size the client will not hold or write is an allocation that
    // failed: the name stays, so the blocks that follow are refused.
    t.size = size;
    if (size > kMaxTransferSize) {
        say_refused(ctx, kRefusedSize, t.name);
        return;
    }
    if (!disk_allows(size)) {
        say_refused(ctx, kRefusedDisk, t.name);
        return;
    }
    // The buffer starts small and grows as the blocks arrive.
    if (grow_buffer(t.buffer, t.capacity, std::min(size, kFirstMessageCapacity), size) == Growth::over_bound)
        say_refused(ctx, kRefusedMemory, t.name);
}

void ReceiveTransferBlock(QvGameContext* ctx, int32_t rest_length, char* rest) {
    MessageTransfer& t = g_message;
    const uint32_t now = plat::ticks();
    t.last_activity = now;
    if (t.buffer && t.name[0] == '\0') AbandonMessageTransfer();
    char reply[32];
    if (t.buffer) {
        if (!rest || rest_length < 2) return;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(rest);
        const int32_t block = static_cast<int32_t>(proto::get_be16(bytes));
        if (block == 0 || block <= t.last_block + 1) {
            const uint64_t offset = static_cast<uint64_t>(block) * kTransferBlockSize;
            // A block that starts at or past the end carries nothing of
            // this file: taking it as the end would finish the transfer
            // with blocks missing.
            if (offset >= t.size) return;
            uint64_t n = static_cast<uint64_t>(rest_length - 2);
            if (offset + n > t.size) n = t.size - offset;
            // A block the buffer cannot grow for is not taken: the next
            // one finds the gap and asks for it again.
            const Growth growth = grow_buffer(t.buffer, t.capacity, offset + n, t.size);
            if (growth == Growth::over_bound) say_refused(ctx, kRefusedMemory, t.name);
            if (growth != Growth::grown) return;
            t.last_block = block;
            if (n > 0) std::memcpy(t.buffer + offset, bytes + 2, static_cast<size_t>(n));
            if (offset + n == t.size) finish_message_transfer(ctx);
            return;
        }
        if (t.last_reply == 0 || tick_elapsed(now, t.last_reply) > kReplyInterval) {
            format_cut(reply, sizeof reply, "%cUPD%c%d", proto::kMsgTransferReply, t.kind, t.last_block + 1);
            send_text(ctx, reply);
            t.last_reply = now ? now : 1;
        }
        return;
    }
    if (t.last_reply != 0 && (tick_elapsed(now, t.last_reply) <= kReplyInterval || t.name[0] == '\0')) return;
    // A kind letter that is a zero byte ends the text after "OUPD".
    format_cut(reply, sizeof reply, "%cUPD%c-1", proto::kMsgTransferReply, t.kind);
    send_text(ctx, reply);
    t.last_reply = now ? now : 1;
}

// ---- public: packet transfers -----------------------------------------------------------

int ReceiveTransferPiece(QvGameContext* ctx, int32_t length, uint8_t* payload) {
    if (!payload || length < 0) return 1;
    const char* key = client_state().request_key;
    const size_t key_length = std::strlen(key);
    if (key_length > 0 && length > 4)
        for (int32_t i = 4; i < length; ++i)
            payload[i] ^= static_cast<uint8_t>(key[static_cast<size_t>(i + 8) % key_length]);
    if (length < 8) return 1;
    const uint32_t id = proto::get_be32(payload);
    if (tag_is(payload + 4, QV_HIDDEN(proto::kTransferHeaderTag)))
        receive_header(ctx, id, length, payload);
    else if (tag_is(payload + 4, QV_HIDDEN(proto::kTransferDataTag)))
        receive_data(ctx, id, length, payload);
    return 1;
}

void RunInstallJob(QvGameContext* ctx, uint32_t now) {
    release_stale_transfers(now);
    // One install per pass: each inflates, digests and writes a whole file.
    for (int32_t i = 0; i < transfers().count; ++i) {
        PacketTransfer& r = *record_at(i);
        if (r.id == 0 || !data_complete(r)) continue;
        uint8_t* inflated = nullptr;
        if (const char* error = install_transfer(ctx, r, inflated))
            QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "File Transfer Failed - %s: %s", error, r.name);
        mem_free(inflated);
        release_packet_record(&r);
        return;
    }
}

int32_t packet_transfer_count() { return transfers().count; }

const PacketTransfer* packet_transfer_at(int32_t i) { return record_at(i); }

uint32_t transfer_bytes_held() { return static_cast<uint32_t>(bytes_held()); }

uint32_t transfer_disk_used() { return g_disk_used; }

void transfer_reset() {
    AbandonMessageTransfer();
    g_message = MessageTransfer{};
    g_disk_used = 0;
    std::memset(g_last_refusal, 0, sizeof g_last_refusal);
}

}  // namespace qv
