// base/util/record_list.cpp -- growable arrays of fixed-size plain records.
#include "base/util/record_list.h"

#include <cstddef>
#include <cstring>

#include "base/util/memory.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr int32_t kDefaultGrowth = 4;
constexpr int32_t kMaxCapacity = 0x7FFFFFFF;

size_t record_bytes(const RecordList& list) {
    return list.record_size > 0 ? static_cast<size_t>(list.record_size) : 0;
}

// Growth: the growth step while capacity is below it, then
// doubling.  On allocation failure the list is left exactly as it was.
bool grow(RecordList& list) {
    int64_t wanted = list.capacity < list.growth ? static_cast<int64_t>(list.growth)
                                                 : static_cast<int64_t>(list.capacity) * 2;
    // A growth step of 0 or less, or an empty array, must still make room.
    if (wanted <= list.count) wanted = static_cast<int64_t>(list.count) + 1;
    if (wanted > kMaxCapacity) return false;

    const size_t size = record_bytes(list);
    const uint64_t total = static_cast<uint64_t>(wanted) * size;
    if (total > static_cast<uint64_t>(static_cast<size_t>(-1))) return false;

    uint8_t* fresh = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(total)));
    if (!fresh) return false;
    if (list.data && list.count > 0) {
        std::memcpy(fresh, list.data, static_cast<size_t>(list.count) * size);
    }
    mem_free(list.data);
    list.data = fresh;
    list.capacity = static_cast<int32_t>(wanted);
    return true;
}

}  // namespace

void list_init(RecordList& list, const char* tag, int32_t record_size) {
    list.data = nullptr;
    list.count = 0;
    list.record_size = record_size;
    list.capacity = 0;
    list.growth = kDefaultGrowth;
    if (tag) {
        copy_cut(list.tag, tag);
    } else {
        format_cut(list.tag, sizeof list.tag, "F%d", static_cast<int>(record_size));
    }
    list.release_record = nullptr;
}

void* list_at(const RecordList& list, int32_t i) {
    if (i < 0 || i >= list.count || !list.data) return nullptr;
    return list.data + static_cast<size_t>(i) * record_bytes(list);
}

int list_reserve_one(RecordList& list) {
    if (list.count < list.capacity && list.data) return 1;
    return grow(list) ? 1 : 0;
}

int32_t list_append(RecordList& list, const void* record) {
    if (!record) return 0;
    if (!list_reserve_one(list)) return 0;
    std::memcpy(list.data + static_cast<size_t>(list.count) * record_bytes(list), record, record_bytes(list));
    return ++list.count;
}

void list_clear(RecordList& list) { list.count = 0; }

void list_destroy(RecordList& list) {
    if (list.release_record && list.data) {
        for (int32_t i = 0; i < list.count; ++i) {
            list.release_record(list.data + static_cast<size_t>(i) * record_bytes(list));
        }
    }
    mem_free(list.data);
    list.data = nullptr;
    list.count = 0;
    list.capacity = 0;
}

}  // namespace qv
