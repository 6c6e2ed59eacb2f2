// base/util/record_list.h -- growable arrays of fixed-size plain records.
//
// Every variable-length table of the client is a RecordList: a tag, a record
// size, and an owned array that grows by the growth step first and then by
// doubling.  Records are copied in and out byte for byte; the list owns the
// array, never what the records point to.
#pragma once

#include <cstdint>

namespace qv {

struct RecordList {
    uint8_t* data;        // owned array, nullptr until the first growth
    int32_t count;        // records in use
    int32_t record_size;  // bytes per record
    int32_t capacity;     // records the array can hold
    int32_t growth;       // growth step (4 unless the owner sets another)
    char tag[31];         // four-letter tag, or "F<size>" when created without one
    // Called for each record by list_destroy before the array is released,
    // for owners whose records own buffers; may be nullptr.
    void (*release_record)(void* record);
};

// Sets up an empty list; tag may be nullptr.
void list_init(RecordList& list, const char* tag, int32_t record_size);

// Record i, or nullptr when i is outside 0..count-1.
void* list_at(const RecordList& list, int32_t i);

// Copies record_size bytes to the end; the new count, or 0 when record is
// null or the array cannot grow.
int32_t list_append(RecordList& list, const void* record);

// 1 when there is room for one more record (growing if needed), 0 when the
// array cannot grow.  The caller writes the record at index count and
// increments count itself.
int list_reserve_one(RecordList& list);

// Empties the list; the array is kept for reuse.
void list_clear(RecordList& list);

// Releases the array (after release_record on each record, if set) and
// leaves the list empty with its tag, size and growth step kept.
void list_destroy(RecordList& list);

}  // namespace qv
