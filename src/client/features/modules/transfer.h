// features/modules/transfer.h -- file transfers from the server side: the
// one transfer by inner messages ('G' announces, 'H' carries the blocks)
// and the transfers by outer 'C' packets, completed by the install job.
//
// Every received name goes through one checker before it names a file:
// nothing is written outside the client directory, and a 'C' transfer never
// writes a library or one of the client's own files.  Every file is written
// to a temporary name and renamed, so a crash leaves the old file or the
// complete new one.
//
// Bounds no peer can push past: at most kMaxOpenTransfers 'C' transfers and
// the one message transfer are open; their buffers grow with the data that
// arrives (never to more than the announced size) and hold at most
// kMaxTransferBytesHeld together; a 'C' transfer whose data does not all
// arrive goes 120000 ms after its header; a compressed one may not announce
// more than kMaxInflationRatio times what it sends; the files the transfers
// write come to at most kMaxTransferDiskPerLoad in one load of the client;
// the install job completes one transfer per pass.  What a bound refuses is
// said on the console, once per kind of refusal per 10000 ms.
//
// The heavy part of completing a transfer (the digest, the inflation, the
// write with its sync) runs on a worker (base/background.h): the finished
// buffer is handed to a job of its own, and its outcome (console lines, a
// database update) is applied on the host's thread by a later pass.  A
// buffer grows without zeroing what it gains; a map of the blocks pieces
// filled lets the worker zero the rest before the data is read, so no piece
// zeroes more than a block.  Apart from the jobs' own records, only the
// host's thread touches this state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvane/host.h"

namespace qv {

inline constexpr int kTransferBlockSize = 1024;
// The largest transfer the client holds: a module package (hexadecimal text
// of a packed module of at most 16 MiB) with room to spare.  Larger
// announcements are treated as allocations that failed.  It also caps the
// unpacked size of a 'C' transfer, so no file a transfer writes is larger.
inline constexpr uint32_t kMaxTransferSize = 48u << 20;
// 'C' transfers open at once (announced, not yet completed or released).  A
// server or master sends its files one after another, and the install job
// completes one per pass; a header beyond these is refused.
inline constexpr int32_t kMaxOpenTransfers = 32;
// Bytes the buffers of all open transfers hold together: one transfer of the
// largest size and 16 MiB for the database updates and smaller files that
// come alongside it.  A piece that would need more is dropped.
inline constexpr uint32_t kMaxTransferBytesHeld = 64u << 20;
// A compressed 'C' transfer may announce at most this many unpacked bytes
// per byte it sends.  Packages and database text deflate by 2 to 5 times;
// zlib's stream reaches about 1000 to 1.
inline constexpr uint32_t kMaxInflationRatio = 32;
// Bytes the transfers may write to disk in one load of the client,
// replacements of a file included: a package of the largest size for each
// of the two module kinds.
inline constexpr uint32_t kMaxTransferDiskPerLoad = 2 * kMaxTransferSize;

// The one transfer by inner messages.
struct MessageTransfer {
    uint8_t* buffer;        // capacity bytes, grown as blocks arrive; nullptr when no transfer is open
    uint32_t capacity;      // bytes allocated for buffer, at most size
    uint32_t* filled;       // one bit per 1024-byte block that holds received bytes; with buffer
    int32_t finished;       // all blocks arrived; the buffer waits for the writer of the one before
    char name[256];         // "htm\" and the announced name; empty when none
    char kind;              // upper-cased second character of the last announced name; 0 before any
    char digest[33];        // the announced MD5, 32 hexadecimal characters
    uint32_t size;          // announced size in bytes
    int32_t last_block;     // last accepted block, -1 after the start
    uint32_t last_activity; // tick of the last 'G' or 'H'
    uint32_t last_reply;    // tick of the last reply for this transfer; 0 = never
};

const MessageTransfer& message_transfer();
// A transfer is open (its buffer is held) or a finished one is not yet on
// the disk: a package being written is not one to install from.
bool message_transfer_open();
// A finished message transfer is not yet on the disk (part of
// message_transfer_open; the silent-transfer timeout does not apply).
bool message_transfer_writing();
// Releases the buffer and clears the name (the kind letter stays).
void AbandonMessageTransfer();
// Applies the outcome of a finished transfer's write that is done (its
// console lines) and starts the write that waited for it; the control
// message calls it before it looks at message_transfer_open.
void PollMessageTransferWrite(QvGameContext* ctx);

// Message 'G' (size, digest text, name) and message 'H' (two bytes of block
// number, most significant first, then the data): rest is the message after
// its letter.  'H' answers gaps and blocks without a transfer with
// "OUPD<kind><block>" and "OUPD<kind>-1", at most once per 3000 ms.
void StartMessageTransfer(QvGameContext* ctx, int32_t rest_length, char* rest);
void ReceiveTransferBlock(QvGameContext* ctx, int32_t rest_length, char* rest);

// One transfer by 'C' packets, a record of the FLFC list.  The list's
// records are 348 bytes; a PacketTransfer fills the start of one.
inline constexpr int32_t kPacketTransferRecordSize = 348;
struct PacketTransfer {
    uint32_t id;                // non-zero; 0 marks a free record
    uint32_t unpacked_size;
    uint32_t transferred_size;
    uint32_t block_count;       // transferred size / 1024, rounded up
    uint32_t pieces_received;   // data pieces accepted
    uint32_t start_time;        // tick of the header piece
    uint8_t digest[16];         // MD5 of the transferred bytes
    int32_t complete;           // -1 until the piece that reaches the end arrived, then 1
    char name[256];             // at most 255 characters
    int32_t name_cut;           // the announced name was longer: it names no file
    uint8_t* buffer;            // from the first data piece, grown to transferred size + 1 bytes
    uint32_t capacity;          // bytes allocated for buffer
    uint32_t* filled;           // one bit per block that holds received bytes; with buffer
    int32_t installing;         // the install job holds the data; pieces are no longer taken
};
static_assert(sizeof(PacketTransfer) <= kPacketTransferRecordSize, "a PacketTransfer fits an FLFC record");

// Outer packet 'C': one header or data piece, bytes 4 on scrambled with the
// request key.  The payload is descrambled in place.  Always handled (1).
int ReceiveTransferPiece(QvGameContext* ctx, int32_t length, uint8_t* payload);

// Completes the first 'C' transfer whose data has arrived: digest,
// inflation, then a database update, nothing, or a file by the name.  The
// work runs on a worker; a pass that finds it done applies its outcome
// (that pass's one install), one that finds it running leaves it.  Also
// applies a finished message transfer's outcome and releases the
// transfers whose data has not all arrived 120000 ms after their header.
// Called by the periodic pass when it has time.
void RunInstallJob(QvGameContext* ctx, uint32_t now);

// A worker still completes a transfer (a 'C' install or a message
// transfer's write).
bool transfer_jobs_running();
// Waits up to limit_ms of real time for the workers of the transfers; true
// when none runs any more.  Unload and tests.
bool transfer_jobs_wait(uint32_t limit_ms);
// Tests: a job started while held waits before its work until released, so
// that a test sees the pending state with a real worker.
void transfer_jobs_hold(bool hold);

// The 'C' transfers in the FLFC list (tests).
int32_t packet_transfer_count();
const PacketTransfer* packet_transfer_at(int32_t i);

// Bytes the buffers of the open transfers hold now, and bytes the transfers
// wrote to disk since the client was loaded.
uint32_t transfer_bytes_held();
uint32_t transfer_disk_used();

// Why a received name must not name a file in the client directory, or
// nullptr when it may: name is the relative name as it would be used (the
// length bytes of it, not cut).  Refused: an empty name, an absolute name or
// a UNC name (a leading slash of either kind), a ':' anywhere (drive letters,
// streams), an empty, "." or ".." component or one ending in a dot or a blank
// (the system drops those), a device name (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9, CONIN$, CONOUT$, CLOCK$, with or without an extension), a short-name
// alias (~ and a digit), characters no file name may hold, a name that would
// not fit the client directory's paths uncut, a library (".dll", any case),
// and every file the client reads, runs or imports: its scripts, game
// settings, module database and update files (qvupdate.db, also under htm\),
// the registered-names file and the import regname1.dat, qvag.dll,
// qvclnew.dll, qvcl.log, qvsslog.htm, crptfile.dat, any script (".cfg"),
// database (".db") or temporary file (".tmp"), anything in scrnshot\ and
// dll\, and under htm\ anything but a module package (a name ending in
// "htm"); compared without regard to case or slash kind.
const char* received_name_refusal(const char* name, size_t length);

void transfer_reset();

}  // namespace qv
