// features/modules/transfer.cpp -- file transfers from the server side: the
// message transfer ('G'/'H' with its replies), the 'C' piece transfers in
// the FLFC list, the install job that completes them, the bounds on what
// they hold and write, and the checker that every received name passes
// before it names a file.
#include "features/modules/transfer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/background.h"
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
#include "base/util/state_reset.h"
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
constexpr uint32_t kStopWaitLimit = 15000;      // ms unload waits for a worker: far above one 48 MiB install
constexpr uint32_t kFirstMessageCapacity = 64u << 10;  // a message transfer's first buffer
constexpr uint32_t kSmallestGrowth = 16u << 10;        // a buffer grows by at least this much
// A buffer this large takes its whole size at its next growth: moving a
// large buffer to grow it again costs a copy of it on some systems (24 MiB
// took 20 ms), and one far piece could take the whole size anyway.
constexpr uint32_t kWholeGrowth = 512u << 10;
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

// Writes data to path (in the client directory) through a temporary
// file, synced: 1 written, 0 it could not be opened, -1 a write failed
// (nothing of it stays).  Runs on a worker: it reads nothing but its
// arguments.
int write_path(const char* path, const uint8_t* data, size_t length) {
    File f;
    if (!file_begin_replace(f, path)) return 0;
    if (file_write(f, data, length) != length) {
        file_abandon_replace(f);
        return -1;
    }
    return file_commit_replace(f) ? 1 : -1;
}

// ---- filled blocks --------------------------------------------------------------
//
// A buffer grows without zeroing what it gains: a piece at the far end of a
// large transfer would otherwise zero the whole buffer in one call.  A map
// with one bit per 1024-byte block says which blocks hold received bytes;
// the worker zeroes the others before it reads the data, so that no byte no
// piece filled shows what the heap held.

uint64_t block_total(uint64_t total) { return (total + kTransferBlockSize - 1) / kTransferBlockSize; }
bool block_filled(const uint32_t* map, uint64_t b) { return (map[b / 32] >> (b % 32)) & 1u; }

// The map of a transfer of total bytes, allocated (all clear) with its
// first piece: at most 6 KiB.
bool ensure_filled_map(uint32_t*& map, uint64_t total) {
    if (map) return true;
    const size_t bytes = static_cast<size_t>((block_total(total) + 31) / 32 + 1) * sizeof(uint32_t);
    map = static_cast<uint32_t*>(mem_alloc(bytes));
    if (map) std::memset(map, 0, bytes);
    return map != nullptr;
}

// What the buffer must hold before a piece of n bytes at offset (a block's
// start) is noted: the end of the last block it touches, or total.
uint64_t filled_reach(uint64_t offset, uint64_t n, uint64_t total) {
    return std::min(block_total(offset + n) * kTransferBlockSize, total);
}

// [offset, offset + n) of buffer now holds received bytes: the blocks it
// covers are marked; the rest of a block it covers only in part is zeroed,
// unless bytes of an earlier piece are there.  At most one block is zeroed.
void note_filled(uint32_t* map, uint8_t* buffer, uint64_t offset, uint64_t n, uint64_t total) {
    const uint64_t end = offset + n;
    for (uint64_t b = offset / kTransferBlockSize; b * kTransferBlockSize < end; ++b) {
        const uint64_t block_end = std::min<uint64_t>((b + 1) * kTransferBlockSize, total);
        if (!block_filled(map, b) && end < block_end) std::memset(buffer + end, 0, static_cast<size_t>(block_end - end));
        map[b / 32] |= 1u << (b % 32);
    }
}

// Zeroes the blocks of the total bytes of buffer that no piece filled
// (worker).
void zero_unfilled(uint8_t* buffer, const uint32_t* map, uint64_t total) {
    for (uint64_t b = 0; b < block_total(total); ++b) {
        if (map && block_filled(map, b)) continue;
        const uint64_t start = b * kTransferBlockSize;
        std::memset(buffer + start, 0, static_cast<size_t>(std::min<uint64_t>(kTransferBlockSize, total - start)));
    }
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

uint64_t bytes_held();

enum class Growth { grown, over_bound, no_memory };

// Grows buffer (capacity bytes) to hold at least need bytes, never more than
// limit: by doubling, so that data arriving in order costs a few copies, up
// to kWholeGrowth and then to limit at once, but not past what the other
// transfers leave of the held total.  The new bytes are not zeroed here (see
// the filled blocks above).
Growth grow_buffer(uint8_t*& buffer, uint32_t& capacity, uint64_t need, uint64_t limit) {
    if (need <= capacity) return Growth::grown;
    const uint64_t others = bytes_held() - capacity;
    const uint64_t room = others < kMaxTransferBytesHeld ? kMaxTransferBytesHeld - others : 0;
    if (need > limit || need > room) return Growth::over_bound;
    uint64_t target = capacity >= kWholeGrowth ? limit : std::max<uint64_t>(capacity * uint64_t{2}, kSmallestGrowth);
    target = std::max(need, std::min({target, limit, room}));
    uint8_t* grown = static_cast<uint8_t*>(mem_resize(buffer, static_cast<size_t>(target)));
    if (!grown) return Growth::no_memory;
    buffer = grown;
    capacity = static_cast<uint32_t>(target);
    return Growth::grown;
}

// ---- work off the host's thread ----------------------------------------------------
//
// Each job has a record of its own: the host's thread fills the inputs and
// starts it, the worker reads them and writes the outcome, the host's
// thread reads the outcome after it saw the job done and then frees the
// buffers.  The worker reads no other state of the client: paths are made
// and names checked before the start.

std::atomic<int32_t> g_hold{0};  // tests: a started job waits before its work

void wait_while_held() {
    while (g_hold.load(std::memory_order_acquire) != 0) plat::sleep_ms(1);
}

// A finished message transfer on its way to the disk.
struct MessageWrite {
    // Inputs.
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t* filled;
    uint32_t size;
    uint8_t announced[16];
    int32_t announced_valid;   // the digest text read as 16 hexadecimal pairs
    int32_t may_write;         // within the disk budget, which holds the size for it
    char name[256];
    char path[256];
    char corrupt_path[256];
    // Outcome.
    int32_t corrupted;
    int32_t written;           // as write_path
    // The host's thread's alone: unload left the job running.
    int32_t abandoned;
};
BackgroundJob g_write_job{};
MessageWrite g_write{};

void message_write_main(void*) {
    wait_while_held();
    MessageWrite& w = g_write;
    zero_unfilled(w.buffer, w.filled, w.size);
    Md5Digest md5;
    md5_digest(md5, w.buffer, w.size, 0);
    w.corrupted = !w.announced_valid || std::memcmp(w.announced, md5.digest, sizeof md5.digest) != 0;
    w.written = w.may_write ? write_path(w.corrupted ? w.corrupt_path : w.path, w.buffer, w.size) : 0;
    // Freeing a large buffer returns its pages to the system, which takes
    // time of its own: the worker does it.
    mem_free(w.buffer);
    mem_free(w.filled);
    w.buffer = nullptr;
    w.filled = nullptr;
}

void free_message_write() {
    mem_free(g_write.buffer);
    mem_free(g_write.filled);
    g_write = MessageWrite{};
}

// The write is done: its console lines, and the disk budget it did not use.
void apply_message_write(QvGameContext* ctx) {
    MessageWrite& w = g_write;
    if (!w.abandoned) {
        if (w.corrupted) ConsolePrint(ctx, 0, "Corrupted File Received: %s", w.name);
        if (!w.may_write) say_refused(ctx, kRefusedDisk, w.corrupted ? "crptfile.dat" : w.name);
        else if (w.written != 1) g_disk_used -= w.size;
    }
    free_message_write();
    job_clear(g_write_job);
}

// Hands the finished transfer's buffer to the write job; the transfer is
// closed as a finished one was before (no buffer, no name).
void start_message_write(QvGameContext* ctx) {
    MessageTransfer& t = g_message;
    MessageWrite& w = g_write;
    w = MessageWrite{};
    w.buffer = t.buffer;
    w.capacity = t.capacity;
    w.filled = t.filled;
    w.size = t.size;
    w.announced_valid = hex_to_bytes(t.digest, w.announced, sizeof w.announced);
    copy_cut(w.name, t.name);
    copy_cut(w.path, client_path(t.name));
    copy_cut(w.corrupt_path, client_path("crptfile.dat"));
    w.may_write = disk_allows(t.size);
    if (w.may_write) g_disk_used += t.size;
    t.buffer = nullptr;
    t.filled = nullptr;
    t.capacity = 0;
    t.finished = 0;
    AbandonMessageTransfer();
    if (!job_start(g_write_job, message_write_main, nullptr)) {
        // No worker could be started: the write is done here.
        message_write_main(nullptr);
        apply_message_write(ctx);
    }
}

// Applies a finished write and starts the one that waited for it; a job
// that is done at once (jobs run inline, or a quick one) is applied in the
// same call.
void poll_message_write(QvGameContext* ctx) {
    if (job_done(g_write_job)) apply_message_write(ctx);
    if (!g_message.finished || !job_idle(g_write_job)) return;
    start_message_write(ctx);
    if (job_done(g_write_job)) apply_message_write(ctx);
}

// ---- message transfer ------------------------------------------------------------

// All blocks arrived: the digest and the write follow on the worker, after
// the write of the transfer before if that still runs.
void finish_message_transfer(QvGameContext* ctx) {
    g_message.finished = 1;
    poll_message_write(ctx);
}

// ---- packet transfers -----------------------------------------------------------

RecordList& transfers() { return record_lists().transfers; }

void release_packet_record(void* record) {
    PacketTransfer& r = *static_cast<PacketTransfer*>(record);
    mem_free(r.buffer);
    mem_free(r.filled);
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
        if (r.id == 0 || r.installing || data_complete(r)) continue;
        if (r.start_time == 0 || tick_elapsed(now, r.start_time) > kIncompleteTimeout) release_packet_record(&r);
    }
}

int32_t open_transfer_count() {
    int32_t open = 0;
    for (int32_t i = 0; i < transfers().count; ++i) open += record_at(i)->id != 0;
    return open;
}

uint32_t install_capacity();

uint64_t bytes_held() {
    // The jobs' buffers count until they are freed; their capacity is not
    // written while a job runs.
    uint64_t held = uint64_t{g_message.capacity} + g_write.capacity + install_capacity();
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
    // The data of a transfer the install job holds is complete.
    if (!r || id == 0 || r->installing || length < kDataFixed) return;
    const uint64_t offset = static_cast<uint64_t>(proto::get_be32(p + 8)) * kTransferBlockSize;
    int64_t n = length - kDataFixed;
    if (offset + static_cast<uint64_t>(n) > r->transferred_size)
        n = static_cast<int64_t>(r->transferred_size) - static_cast<int64_t>(offset);
    if (n < 1 || n > kTransferBlockSize) return;
    ++r->pieces_received;
    const uint64_t end = offset + static_cast<uint64_t>(n);
    // The buffer reaches the highest byte received (the end of its block),
    // and one more for the zero that ends database text.
    const uint64_t total = r->transferred_size;
    if (!ensure_filled_map(r->filled, total)) return;
    const uint64_t need = std::max(end, filled_reach(offset, static_cast<uint64_t>(n), total)) + 1;
    const Growth growth = grow_buffer(r->buffer, r->capacity, need, total + 1);
    if (growth == Growth::over_bound) say_refused(ctx, kRefusedMemory, r->name);
    if (growth != Growth::grown) return;
    std::memcpy(r->buffer + offset, p + kDataFixed, static_cast<size_t>(n));
    note_filled(r->filled, r->buffer, offset, static_cast<uint64_t>(n), total);
    if (end == r->transferred_size) r->complete = 1;
}

// ---- the install job ------------------------------------------------------------

// What the data of a completed 'C' transfer becomes, chosen before the job
// starts.
enum InstallKind : int32_t { kInstallFile, kInstallDatabase, kInstallDiscard, kInstallNameRefused, kInstallOverBudget };
enum InstallError : int32_t {
    kInstallOk,
    kInstallDigest,
    kInstallUncompress,
    kInstallUnreadable,
    kInstallRefusedName,
    kInstallCannotOpen,
    kInstallWriteError
};

// One completed 'C' transfer being installed.
struct InstallWork {
    // Inputs.
    uint32_t id;               // of the record, which stays (installing) until the outcome is applied
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t* filled;
    uint32_t transferred_size;
    uint32_t unpacked_size;
    uint8_t digest[16];
    int32_t kind;
    char name[256];
    char path[256];            // kInstallFile; the disk budget holds the unpacked size for it
    // Outcome.
    int32_t error;
    uint8_t* inflated;         // unpacked size + 1 bytes, when the data was compressed
    int32_t written;           // as write_path
    // The host's thread's alone: unload left the job running.
    int32_t abandoned;
};
BackgroundJob g_install_job{};

// Digest, inflation, then what the kind asks for (worker).
int32_t install_work(InstallWork& w) {
    zero_unfilled(w.buffer, w.filled, w.transferred_size);
    Md5Digest md5;
    md5_digest(md5, w.buffer, w.transferred_size, 0);
    if (std::memcmp(md5.digest, w.digest, sizeof md5.digest) != 0) return kInstallDigest;
    uint8_t* data = w.buffer;
    if (w.unpacked_size != w.transferred_size) {
        // Not zeroed: a stream that inflates to fewer bytes than announced
        // is refused, so every byte read was written by the inflation.
        w.inflated = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(w.unpacked_size) + 1));
        if (!w.inflated) return kInstallUncompress;
        uLongf length = w.unpacked_size;
        // A stream that inflates to another size than announced is as
        // broken as one that does not inflate.
        if (uncompress(w.inflated, &length, w.buffer, w.transferred_size) != Z_OK || length != w.unpacked_size)
            return kInstallUncompress;
        data = w.inflated;
    }
    const size_t size = w.unpacked_size;
    switch (w.kind) {
        case kInstallDatabase:
            // The reader refuses text with a zero byte inside (its one error).
            if (std::memchr(data, 0, size)) return kInstallUnreadable;
            data[size] = '\0';
            return kInstallOk;
        case kInstallNameRefused: return kInstallRefusedName;
        case kInstallFile:
            w.written = write_path(w.path, data, size);
            if (w.written == 0) return kInstallCannotOpen;
            return w.written < 0 ? kInstallWriteError : kInstallOk;
        default: return kInstallOk;  // discarded, or beyond the disk budget (said when applied)
    }
}

void install_main(void* arg) {
    wait_while_held();
    InstallWork& w = *static_cast<InstallWork*>(arg);
    w.error = install_work(w);
    // The worker frees what the host's thread will not read (returning a
    // large buffer's pages takes time of its own); database text stays for
    // the merge.
    const bool text_kept = w.error == kInstallOk && w.kind == kInstallDatabase;
    mem_free(w.filled);
    w.filled = nullptr;
    if (!text_kept || w.inflated) {
        mem_free(w.buffer);
        w.buffer = nullptr;
    }
    if (!text_kept) {
        mem_free(w.inflated);
        w.inflated = nullptr;
    }
}

InstallWork g_install{};
QV_STATE_RESET(workers, transfer_reset, g_message, g_disk_used, g_last_refusal, g_hold, g_write_job, g_write,
               g_install_job, g_install);

uint32_t install_capacity() { return g_install.capacity; }

const char* install_error_text(int32_t error) {
    switch (error) {
        case kInstallOk: return nullptr;
        case kInstallDigest: return QV_HIDDEN("Transfer Digest Mismatch");
        case kInstallUncompress: return QV_HIDDEN("Transfer Failed to Uncompress");
        case kInstallUnreadable: return QV_HIDDEN("Transfer Database Text Unreadable");
        case kInstallRefusedName: return QV_HIDDEN("Transfer Name Refused");
        case kInstallCannotOpen: return QV_HIDDEN("Cannot Open Transfer Target");
        default: return QV_HIDDEN("Transfer Write Error");
    }
}

// The job is done: the database update or the refusal it leads to, the
// error line, the disk budget it did not use; the record is released.
void apply_install(QvGameContext* ctx) {
    InstallWork& w = g_install;
    if (!w.abandoned) {
        const char* error = install_error_text(w.error);
        if (!error && w.kind == kInstallDatabase) {
            uint8_t* data = w.inflated ? w.inflated : w.buffer;
            ApplyDatabaseUpdate(ctx, reinterpret_cast<char*>(data), static_cast<size_t>(w.unpacked_size) + 1,
                                NoticeRule::OncePer10s, database_file_name());
        }
        if (!error && w.kind == kInstallOverBudget) say_refused(ctx, kRefusedDisk, w.name);
        if (w.kind == kInstallFile && w.written != 1) g_disk_used -= w.unpacked_size;
        if (error) QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "File Transfer Failed - %s: %s", error, w.name);
        PacketTransfer* r = find_transfer(w.id);
        if (r && r->installing) release_packet_record(r);
    }
    mem_free(w.buffer);
    mem_free(w.filled);
    mem_free(w.inflated);
    w = InstallWork{};
    job_clear(g_install_job);
}

// Hands a completed transfer's data to the install job; the record stays,
// taking no pieces, until the outcome is applied.
void start_install(QvGameContext* ctx, PacketTransfer& r) {
    InstallWork& w = g_install;
    w = InstallWork{};
    w.id = r.id;
    w.buffer = r.buffer;
    w.capacity = r.capacity;
    w.filled = r.filled;
    w.transferred_size = r.transferred_size;
    w.unpacked_size = r.unpacked_size;
    std::memcpy(w.digest, r.digest, sizeof w.digest);
    copy_cut(w.name, r.name);
    r.buffer = nullptr;
    r.filled = nullptr;
    r.capacity = 0;
    r.installing = 1;
    if (names_database_update(r.name)) {
        w.kind = kInstallDatabase;
    } else if (names_discard(r.name)) {
        w.kind = kInstallDiscard;
    } else if (r.name_cut || received_name_refusal(r.name, std::strlen(r.name))) {
        w.kind = kInstallNameRefused;
    } else if (!disk_allows(r.unpacked_size)) {
        w.kind = kInstallOverBudget;
    } else {
        w.kind = kInstallFile;
        copy_cut(w.path, client_path(r.name));
        g_disk_used += r.unpacked_size;
    }
    if (!job_start(g_install_job, install_main, &w)) {
        // No worker could be started: the install is done here.
        install_main(&w);
        apply_install(ctx);
    }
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

bool message_transfer_open() { return g_message.buffer != nullptr || !job_idle(g_write_job); }

void PollMessageTransferWrite(QvGameContext* ctx) { poll_message_write(ctx); }

bool message_transfer_writing() { return g_message.finished != 0 || !job_idle(g_write_job); }

void AbandonMessageTransfer() {
    mem_free(g_message.buffer);
    mem_free(g_message.filled);
    g_message.buffer = nullptr;
    g_message.filled = nullptr;
    g_message.capacity = 0;
    g_message.finished = 0;
    g_message.name[0] = '\0';
}

void StartMessageTransfer(QvGameContext* ctx, int32_t rest_length, char* rest) {
    MessageTransfer& t = g_message;
    // A finished transfer still waiting for the write before it goes as
    // any open one does.
    poll_message_write(ctx);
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
    poll_message_write(ctx);
    const uint32_t now = plat::ticks();
    t.last_activity = now;
    // All blocks are there; the buffer waits for the write of the one before.
    if (t.finished) return;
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
            if (!ensure_filled_map(t.filled, t.size)) return;
            const Growth growth = grow_buffer(t.buffer, t.capacity, std::max(offset + n, filled_reach(offset, n, t.size)), t.size);
            if (growth == Growth::over_bound) say_refused(ctx, kRefusedMemory, t.name);
            if (growth != Growth::grown) return;
            t.last_block = block;
            if (n > 0) {
                std::memcpy(t.buffer + offset, bytes + 2, static_cast<size_t>(n));
                note_filled(t.filled, t.buffer, offset, n, t.size);
            }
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
    poll_message_write(ctx);
    release_stale_transfers(now);
    // One install completed per pass: a finished job's outcome, or the next
    // transfer's when its job is done at once.
    if (job_done(g_install_job)) {
        apply_install(ctx);
        return;
    }
    if (!job_idle(g_install_job)) return;
    for (int32_t i = 0; i < transfers().count; ++i) {
        PacketTransfer& r = *record_at(i);
        if (r.id == 0 || r.installing || !data_complete(r)) continue;
        start_install(ctx, r);
        if (job_done(g_install_job)) apply_install(ctx);
        return;
    }
}

bool transfer_jobs_running() { return job_running(g_write_job) || job_running(g_install_job); }

bool transfer_jobs_wait(uint32_t limit_ms) {
    const bool write_stopped = job_wait(g_write_job, limit_ms);
    return job_wait(g_install_job, limit_ms) && write_stopped;
}

void transfer_jobs_hold(bool hold) { g_hold.store(hold ? 1 : 0, std::memory_order_release); }

int32_t packet_transfer_count() { return transfers().count; }

const PacketTransfer* packet_transfer_at(int32_t i) { return record_at(i); }

uint32_t transfer_bytes_held() { return static_cast<uint32_t>(bytes_held()); }

uint32_t transfer_disk_used() { return g_disk_used; }

void transfer_reset() {
    // A job's file is still written: unload waits for it (bounded).  Its
    // outcome is dropped; a job that does not stop keeps its buffers.
    g_hold.store(0, std::memory_order_release);
    transfer_jobs_wait(kStopWaitLimit);
    if (job_running(g_write_job)) g_write.abandoned = 1;
    else if (job_done(g_write_job)) {
        g_write.abandoned = 1;
        apply_message_write(nullptr);
    }
    if (job_running(g_install_job)) g_install.abandoned = 1;
    else if (job_done(g_install_job)) {
        g_install.abandoned = 1;
        apply_install(nullptr);
    }
    AbandonMessageTransfer();
    g_message = MessageTransfer{};
    g_disk_used = 0;
    std::memset(g_last_refusal, 0, sizeof g_last_refusal);
}

}  // namespace qv
