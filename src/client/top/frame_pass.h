// top/frame_pass.h -- the event queue and the frame pass.
//
// Everything the host hands to `cb` is queued here and handled later from
// `ca`, within the frame time the host grants: passes are spaced by qv_Sleep,
// alternate between the queue and the periodic work, and stop after five
// sent packets or at the time budget.
#pragma once

#include <cstdint>

#include "base/client_state.h"
#include "base/util/ticks.h"
#include "quorvane/host.h"

namespace qv {

inline constexpr int kQueueSize = 256;

struct EventRecord {
    int32_t type;     // 13 packet, 14 console line, 15/16 discard
    int32_t length;   // bytes of text, 0 without text
    int32_t retries;  // how often it may still be put back
    char* text;       // owned copy: length bytes and a NUL, or nullptr
};

struct EventQueue {
    EventRecord events[kQueueSize];
    int32_t count;  // entries 0..count-1 are live, oldest first
};


// The queue's error text, returned to the host.
const char* event_overflow_text();

// Queues one event; 0, or the address of the overflow text when the queue is
// full (or the text cannot be copied).
int32_t enqueue_event(int32_t type, int32_t length, const char* text, int32_t retries);

// `ca` with a budget of 0 or more.
int32_t run_frame_pass(QvGameContext* ctx, int32_t budget_ms);
// `ca` with a negative budget: handles the newest event.
int32_t pop_event(QvGameContext* ctx);

const EventQueue& event_queue();
// Releases every queued text and returns to the load-time state.
void event_queue_reset();


}  // namespace qv
