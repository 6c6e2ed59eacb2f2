// core/event_queue.h -- the event queue and the frame pass.
//
// Everything the host hands to `cb` is queued here and handled later from
// `ca`, within the frame time the host grants: passes are spaced by qv_Sleep,
// alternate between the queue and the periodic work, and stop after five
// sent packets or at the time budget.
#pragma once

#include <cstdint>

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

struct FrameState {
    uint32_t last_pass;        // tick of the last pass; 0 = none yet
    int32_t parity;            // alternates 0/1; -1 before the first pass
    int32_t send_counter;      // packets sent since this pass's queue run began
    uint32_t bytes_received;
    uint32_t bytes_sent;
    uint32_t first_traffic;    // tick of the first packet in or out
    int32_t traffic_seen;      // first_traffic is set
    char server_address[256];  // last address the host reported
    int32_t connected;         // on a game server
    int32_t guid_derived;      // housekeeping has derived the GUID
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

// Makes the next `ca` call run a pass at once (console lines, qv_GetSs).
void reset_frame_timer();

// Accounting for every packet or datagram the client sends.
void count_sent_packet(uint32_t bytes);

bool is_connected();
const char* current_server_address();

const EventQueue& event_queue();
const FrameState& frame_state();
// Restarts the traffic statistics (the statistics command).
void reset_traffic_statistics();
// Begins a new counting period at now (the statistics report).
void restart_traffic_statistics(uint32_t now);

// Releases every queued text and returns to the load-time state.
void event_queue_reset();

// Tick difference: elapsed ms from `then` to `now`.  A step back of less than
// 5000 ms counts as 0; a larger one wraps by 2^31.
int32_t tick_elapsed(uint32_t now, uint32_t then);

}  // namespace qv
