// features/modules/transfer.h -- file transfers from the server side: the
// one transfer by inner messages ('G' announces, 'H' carries the blocks)
// and the transfers by outer 'C' packets, completed by the install job.
//
// Only the host's thread touches this state.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

inline constexpr int kTransferBlockSize = 1024;

// The one transfer by inner messages.
struct MessageTransfer {
    uint8_t* buffer;        // announced size; nullptr when no transfer is open
    char name[256];         // "htm\" and the announced name; empty when none
    char kind;              // upper-cased second character of the last announced name; 0 before any
    char digest[33];        // the announced MD5, 32 hexadecimal characters
    uint32_t size;          // announced size in bytes
    int32_t last_block;     // last accepted block, -1 after the start
    uint32_t last_activity; // tick of the last 'G' or 'H'
    uint32_t last_reply;    // tick of the last reply for this transfer; 0 = never
};

const MessageTransfer& message_transfer();
// A transfer is open (its buffer is held).
bool message_transfer_open();
// Releases the buffer and clears the name (the kind letter stays).
void AbandonMessageTransfer();

void transfer_reset();

}  // namespace qv
