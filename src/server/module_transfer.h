// server/module_transfer.h -- the server's side of a message file transfer:
// a module package sent to one client as a 'G' announcement and 'H' blocks,
// at a pace the client's frame can take, with the client's replies followed.
//
// The client asks for a module with "Ew <agent> <loaded>" or "Fw <client>
// <own>"; the server answers with the package file of that version from the
// directory its admin names ("wa%06u.htm" for an agent, "wc%06u.htm" for a
// client library).  'G' carries the file's size, the MD5 of its bytes in
// hexadecimal and its name; each 'H' the block number (16 bits, most
// significant byte first) and up to 1024 bytes of the file.
//
// The client takes blocks in order.  When one goes missing it drops the
// later ones and replies "OUPD<kind><n>": the server goes on from block n.
// "OUPD<kind>-1" says the client has no transfer open (it never saw the
// announcement, or gave up): the server stops.  A request for a version the
// server has no package for is not answered.
//
// Plain state and free functions with the time passed in; the caller sends
// the messages and prints the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/packets.h"

namespace qvsrv {

inline constexpr uint32_t kTransferBlockSize = 1024;
inline constexpr uint32_t kTransferBlockHeader = 3;          // 'H' and the block number
inline constexpr uint32_t kMaxTransferBlocks = 65536;        // block numbers are 16 bits
inline constexpr uint32_t kMaxTransferSize = kMaxTransferBlocks * kTransferBlockSize;
inline constexpr int32_t kLargestPackageVersion = 999999;    // six digits in the file name
static_assert(kTransferBlockHeader + kTransferBlockSize <= static_cast<uint32_t>(kMaxMessage),
              "a block fits one message");

// The kinds of module a client asks for, by the letter of their package name.
inline constexpr char kAgentPackageLetter = 'a';
inline constexpr char kClientPackageLetter = 'c';

// "wa%06u.htm" or "wc%06u.htm" for a kind letter ('a'/'A' or 'c'/'C') and a
// version; false (out empty) for another letter or a version outside 1 to
// kLargestPackageVersion.
bool package_file_name(char kind, int32_t version, char* out, size_t cap);

// How fast blocks go out: one every interval_ms, and after a pause at most
// burst at once.
struct TransferPacing {
    uint32_t interval_ms;
    uint32_t burst;
};
inline constexpr TransferPacing kDefaultTransferPacing = {10, 4};

struct ModuleTransfer {
    int32_t open;          // announced, neither replaced nor refused
    int32_t sending;       // blocks remain to be sent
    char kind;             // the client's kind letter: 'A' or 'C'
    int32_t version;
    char name[32];         // the package file name as announced
    char digest[33];       // MD5 of the bytes, upper-case hexadecimal
    std::vector<uint8_t> bytes;
    uint32_t block_count;
    uint32_t next_block;   // the next block to send
    uint32_t next_due;     // tick at which the next block is due
    uint32_t blocks_sent;  // every block sent, resends included
    uint32_t resends;      // gap replies followed
};

enum class RequestOutcome : int32_t {
    started = 0,      // the announcement is in the message
    bad_kind,         // neither an agent nor a client request
    bad_version,      // no package name for this version
    no_package,       // the package file cannot be read
    empty_package,    // the file is empty: the client opens no transfer for size 0
    too_large,        // more blocks than a 16-bit block number counts
    already_sending,  // the same package is still going out
};

// Answers a request of kind ('A' agent, 'C' client) for version with the
// package file from package_dir: on started the transfer is open, its first
// block due at now, and announce holds the 'G' message.  A request for the
// package that is being sent is not restarted.  *path gets the file's path
// (cut to cap) for the log, also when it cannot be read.
RequestOutcome transfer_request(ModuleTransfer& t, const char* package_dir, char kind, int32_t version, uint32_t now,
                                Message& announce, char* path, size_t path_cap);

// Opens a transfer of bytes under name directly; announce holds the 'G'
// message.  bytes must hold 1 to kMaxTransferSize bytes.
void transfer_start(ModuleTransfer& t, char kind, int32_t version, const char* name, std::vector<uint8_t> bytes,
                    uint32_t now, Message& announce);

// The next block when one is due at now: fills m and returns 1; 0 when none
// is due or none remains.  Called until it returns 0.
int transfer_next_block(ModuleTransfer& t, const TransferPacing& pacing, uint32_t now, Message& m);

enum class ReplyOutcome : int32_t {
    resend = 0,   // the transfer goes on from the block asked for
    refused,      // the client has no transfer open: stopped
    no_transfer,  // nothing is open for this kind: ignored
    bad_block,    // a block the package does not have: ignored
};

// Follows a client reply "OUPD<kind><block>" (block -1: the refusal).
ReplyOutcome transfer_take_reply(ModuleTransfer& t, char kind, int32_t block, uint32_t now);

// Forgets any transfer (a new client instance knows none).
void transfer_stop(ModuleTransfer& t);

}  // namespace qvsrv
