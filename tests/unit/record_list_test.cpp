// Tests of the tagged record lists.
#include "base/util/record_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/util/memory.h"

namespace {

using qv::RecordList;

struct Rec {
    int32_t id;
    char name[12];
};

Rec make(int32_t id) {
    Rec r{};
    r.id = id;
    std::snprintf(r.name, sizeof r.name, "rec%d", static_cast<int>(id));
    return r;
}

class RecordListTest : public ::testing::Test {
protected:
    void SetUp() override {
        qv::mem_fail_after(0);
        qv::list_init(list, "FLTS", sizeof(Rec));
    }
    void TearDown() override {
        qv::mem_fail_after(0);
        qv::list_destroy(list);
    }
    RecordList list{};
};

TEST(RecordListInit, TagsAndDefaults) {
    RecordList a;
    std::memset(&a, 0x5A, sizeof a);
    qv::list_init(a, "FLCV", 152);
    EXPECT_STREQ(a.tag, "FLCV");
    EXPECT_EQ(a.record_size, 152);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    EXPECT_EQ(a.growth, 4);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.release_record, nullptr);

    RecordList b;
    qv::list_init(b, nullptr, 289);
    EXPECT_STREQ(b.tag, "F289");

    RecordList c;  // a label longer than 30 characters is cut
    qv::list_init(c, "0123456789012345678901234567890123456789", 4);
    EXPECT_EQ(std::strlen(c.tag), 30u);
    qv::list_destroy(a);
    qv::list_destroy(b);
    qv::list_destroy(c);
}

TEST_F(RecordListTest, AppendCopiesAndCounts) {
    for (int i = 0; i < 3; ++i) {
        Rec r = make(i);
        EXPECT_EQ(qv::list_append(list, &r), i + 1);
        r.id = 999;  // the list holds its own copy
    }
    EXPECT_EQ(list.count, 3);
    EXPECT_EQ(list.capacity, 4);
    for (int i = 0; i < 3; ++i) {
        const Rec* r = static_cast<const Rec*>(qv::list_at(list, i));
        ASSERT_NE(r, nullptr);
        Rec want = make(i);
        EXPECT_EQ(std::memcmp(r, &want, sizeof want), 0);
    }
}

TEST_F(RecordListTest, FifthRecordDoublesToEightAndKeepsTheFirstFour) {
    for (int i = 0; i < 4; ++i) {
        Rec r = make(i);
        qv::list_append(list, &r);
    }
    EXPECT_EQ(list.capacity, 4);
    const uint8_t* before = list.data;
    std::vector<uint8_t> snapshot(before, before + 4 * sizeof(Rec));
    Rec r = make(4);
    EXPECT_EQ(qv::list_append(list, &r), 5);
    EXPECT_EQ(list.capacity, 8);
    EXPECT_EQ(std::memcmp(list.data, snapshot.data(), snapshot.size()), 0);
    EXPECT_EQ(static_cast<const Rec*>(qv::list_at(list, 4))->id, 4);
}

TEST_F(RecordListTest, GrowsFourEightSixteenThirtyTwo) {
    std::vector<int32_t> capacities;
    for (int i = 0; i < 33; ++i) {
        Rec r = make(i);
        ASSERT_EQ(qv::list_append(list, &r), i + 1);
        if (capacities.empty() || capacities.back() != list.capacity) capacities.push_back(list.capacity);
    }
    EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 16, 32, 64}));
    for (int i = 0; i < 33; ++i) EXPECT_EQ(static_cast<const Rec*>(qv::list_at(list, i))->id, i);
}

TEST_F(RecordListTest, AtBounds) {
    EXPECT_EQ(qv::list_at(list, 0), nullptr);  // empty, no array
    Rec r = make(1);
    qv::list_append(list, &r);
    qv::list_append(list, &r);
    EXPECT_NE(qv::list_at(list, 0), nullptr);
    EXPECT_EQ(qv::list_at(list, 1), list.data + sizeof(Rec));
    EXPECT_EQ(qv::list_at(list, 2), nullptr);  // at count
    EXPECT_EQ(qv::list_at(list, 3), nullptr);  // inside capacity, past count
    EXPECT_EQ(qv::list_at(list, -1), nullptr);
}

TEST_F(RecordListTest, NullAppendChangesNothing) {
    EXPECT_EQ(qv::list_append(list, nullptr), 0);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.capacity, 0);
    EXPECT_EQ(list.data, nullptr);
    Rec r = make(1);
    qv::list_append(list, &r);
    uint8_t* data = list.data;
    EXPECT_EQ(qv::list_append(list, nullptr), 0);
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.data, data);
}

TEST_F(RecordListTest, ReuseAfterClearDoesNotAllocate) {
    for (int i = 0; i < 6; ++i) {
        Rec r = make(i);
        qv::list_append(list, &r);
    }
    uint8_t* data = list.data;
    qv::list_clear(list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.capacity, 8);
    EXPECT_EQ(qv::list_at(list, 0), nullptr);
    qv::mem_fail_after(1);  // any allocation now would fail
    for (int i = 0; i < 8; ++i) {
        Rec r = make(100 + i);
        EXPECT_EQ(qv::list_append(list, &r), i + 1);
    }
    EXPECT_EQ(list.data, data);
    EXPECT_EQ(static_cast<const Rec*>(qv::list_at(list, 7))->id, 107);
    // The ninth record needs to grow: that allocation is the one that fails.
    Rec r = make(200);
    EXPECT_EQ(qv::list_append(list, &r), 0);
    EXPECT_EQ(list.count, 8);
}

TEST_F(RecordListTest, AllocationFailureLeavesListUnchanged) {
    Rec r = make(0);
    qv::mem_fail_after(1);
    EXPECT_EQ(qv::list_append(list, &r), 0);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.capacity, 0);
    EXPECT_EQ(list.data, nullptr);
    EXPECT_EQ(qv::list_reserve_one(list), 1);  // injection used up

    for (int i = 0; i < 4; ++i) {
        r = make(i);
        qv::list_append(list, &r);
    }
    uint8_t* data = list.data;
    std::vector<uint8_t> snapshot(data, data + 4 * sizeof(Rec));
    qv::mem_fail_after(1);
    r = make(4);
    EXPECT_EQ(qv::list_append(list, &r), 0);
    EXPECT_EQ(list.count, 4);
    EXPECT_EQ(list.capacity, 4);
    EXPECT_EQ(list.data, data);
    EXPECT_EQ(std::memcmp(list.data, snapshot.data(), snapshot.size()), 0);
    qv::mem_fail_after(1);
    EXPECT_EQ(qv::list_reserve_one(list), 0);
    EXPECT_EQ(list.capacity, 4);
    // Once memory is back, the list grows as usual.
    EXPECT_EQ(qv::list_append(list, &r), 5);
    EXPECT_EQ(list.capacity, 8);
}

TEST_F(RecordListTest, ReserveOneForInPlaceBuilding) {
    EXPECT_EQ(qv::list_reserve_one(list), 1);
    EXPECT_EQ(list.capacity, 4);
    EXPECT_EQ(list.count, 0);
    uint8_t* data = list.data;
    EXPECT_EQ(qv::list_reserve_one(list), 1);  // room already there
    EXPECT_EQ(list.data, data);
    Rec r = make(7);
    std::memcpy(list.data + list.count * list.record_size, &r, sizeof r);
    ++list.count;
    EXPECT_EQ(static_cast<const Rec*>(qv::list_at(list, 0))->id, 7);
}

TEST_F(RecordListTest, GrowthStep1024StartsWith1024) {
    list.growth = 1024;
    EXPECT_EQ(qv::list_reserve_one(list), 1);
    EXPECT_EQ(list.capacity, 1024);
    qv::mem_fail_after(1);
    for (int i = 0; i < 1024; ++i) {
        Rec r = make(i);
        ASSERT_EQ(qv::list_append(list, &r), i + 1);
    }
    qv::mem_fail_after(0);
    Rec r = make(1024);
    EXPECT_EQ(qv::list_append(list, &r), 1025);
    EXPECT_EQ(list.capacity, 2048);
    EXPECT_EQ(static_cast<const Rec*>(qv::list_at(list, 1023))->id, 1023);
}

TEST_F(RecordListTest, GrowthStepRaisedAfterFirstGrowth) {
    Rec r = make(0);
    qv::list_append(list, &r);
    EXPECT_EQ(list.capacity, 4);
    list.growth = 64;  // like the host-name cache: raised while nearly empty
    for (int i = 1; i < 5; ++i) qv::list_append(list, &r);
    EXPECT_EQ(list.capacity, 64);  // capacity was below the step
}

std::vector<int32_t> g_released;

void release_rec(void* record) {
    Rec* r = static_cast<Rec*>(record);
    g_released.push_back(r->id);
    std::memset(r, 0, sizeof *r);
}

TEST_F(RecordListTest, DestroyCallsReleaseRecordForEachRecord) {
    g_released.clear();
    list.release_record = release_rec;
    for (int i = 0; i < 5; ++i) {
        Rec r = make(10 + i);
        qv::list_append(list, &r);
    }
    qv::list_destroy(list);
    EXPECT_EQ(g_released, (std::vector<int32_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(list.data, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.capacity, 0);
    EXPECT_STREQ(list.tag, "FLTS");
    EXPECT_EQ(list.record_size, static_cast<int32_t>(sizeof(Rec)));
    EXPECT_EQ(list.growth, 4);
    // Usable again after destroy; a second destroy is harmless.
    Rec r = make(1);
    EXPECT_EQ(qv::list_append(list, &r), 1);
    qv::list_destroy(list);
    qv::list_destroy(list);
    EXPECT_EQ(g_released.size(), 6u);
}

TEST_F(RecordListTest, DestroyWithoutReleaseRecordOrArray) {
    qv::list_destroy(list);  // never grown
    EXPECT_EQ(list.data, nullptr);
}

}  // namespace
