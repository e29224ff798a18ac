// test_ptr_vector.cpp - the pointer vector: capacity from bytes, insertion and
// removal, growth and shrinking, failed growth, release and reuse.
#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"
#include "runtime/mem.h"
#include "runtime/mem_heap.h"
#include "runtime/ptr_vector.h"

// Items are never dereferenced, only compared: any distinct addresses do.
static char itemStorage[8];
static void* const A = &itemStorage[0];
static void* const B = &itemStorage[1];
static void* const C = &itemStorage[2];
static void* const D = &itemStorage[3];
static void* const X = &itemStorage[4];

// Reads each live slot through PtrVectorAt, stopping at the count, so the comparisons see only the
// live items in order and never the spare slots beyond them.
static std::vector<void*> Items(const PTR_VECTOR& vector) {
    std::vector<void*> items;
    for (uint32_t i = 0; i < PtrVectorCount(&vector); i++)
        items.push_back(*PtrVectorAt(&vector, i));
    return items;
}

// A vector of `capacity` slots holding `items`.
static void Fill(PTR_VECTOR* vector, uint32_t capacity, const std::vector<void*>& items) {
    // Starting from no storage means the grow below allocates a block of exactly `capacity` slots,
    // which the capacity checks in the callers rely on.
    PtrVectorInit(vector, nullptr, 0);
    ASSERT_TRUE(PtrVectorGrow(vector, capacity));
    for (void* item : items)
        PtrVectorAppend(vector, item);
}

// Capacity is the byte count divided by the slot size, rounded down; with 8-byte pointers, 23
// bytes give 2 slots and the last 7 bytes go unused.
TEST(PtrVector, CapacityFromBytes) {
    struct INIT_CASE {
        uint32_t bytes;
        uint32_t capacity;
    };
    const uint32_t slot = sizeof(void*);  // a slot holds one pointer
    const INIT_CASE cases[] = {{0, 0},        {slot - 1, 0},     {slot, 1},    {slot + 2, 1},
                               {2 * slot, 2}, {3 * slot - 1, 2}, {3 * slot, 3}};
    // Every block handed to PtrVectorInit must come back through PtrVectorFree, so the live count
    // returns to this value after all cases.
    uint32_t live = MemLiveBlocks();
    for (const INIT_CASE& c : cases) {
        SCOPED_TRACE(c.bytes);
        PTR_VECTOR vector;
        // The zero-byte case passes no storage at all, so it checks an empty vector without
        // allocating.
        void** storage = c.bytes > 0 ? static_cast<void**>(MemAlloc(c.bytes)) : nullptr;
        PtrVectorInit(&vector, storage, c.bytes);
        EXPECT_EQ(PtrVectorCapacity(&vector), c.capacity);
        EXPECT_EQ(PtrVectorCount(&vector), 0u);
        // The vector keeps the exact pointer it was given, even when too few bytes yield a
        // capacity of 0, and Free still releases it.
        EXPECT_EQ(vector.items, storage);
        PtrVectorFree(&vector);  // storage handed over belongs to the vector
        EXPECT_EQ(vector.items, nullptr);
    }
    EXPECT_EQ(MemLiveBlocks(), live);
}

TEST(PtrVector, InsertRemoveAndAccess) {
    struct EDIT_CASE {
        const char* name;
        std::vector<void*> start;
        bool insert;  // else remove
        uint32_t index;
        std::vector<void*> result;
        void* removed;
    };
    // The insert cases cover index 0, a middle index, and an index equal to the count, which
    // appends. The remove cases return the item taken out and close the gap.
    const EDIT_CASE cases[] = {
        {"insert_at_front", {A, B}, true, 0, {X, A, B}, nullptr},
        {"insert_in_middle", {A, B}, true, 1, {A, X, B}, nullptr},
        {"insert_at_count", {A, B}, true, 2, {A, B, X}, nullptr},
        {"insert_into_empty", {}, true, 0, {X}, nullptr},
        {"remove_first", {A, B, C}, false, 0, {B, C}, A},
        {"remove_middle", {A, B, C}, false, 1, {A, C}, B},
        {"remove_last", {A, B, C}, false, 2, {A, B}, C},
        {"remove_only", {A}, false, 0, {}, A},
    };
    uint32_t live = MemLiveBlocks();
    for (const EDIT_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        PTR_VECTOR vector;
        // Four slots always leave a spare slot past at most three starting items, so the write
        // below stays in bounds and the insert never has to grow.
        Fill(&vector, 4, c.start);
        // The slot past the live ones holds something: it must not become visible.
        vector.items[c.start.size()] = D;
        if (c.insert) {
            PtrVectorInsert(&vector, c.index, X);
        } else {
            EXPECT_EQ(PtrVectorRemove(&vector, c.index), c.removed);
        }
        EXPECT_EQ(Items(vector), c.result);
        EXPECT_EQ(PtrVectorCapacity(&vector), 4u);
        // Both an index equal to the count and the largest uint32_t give nullptr rather than a
        // slot, so a stale D past the end stays unreachable.
        EXPECT_EQ(PtrVectorAt(&vector, PtrVectorCount(&vector)), nullptr);
        EXPECT_EQ(PtrVectorAt(&vector, 0xFFFFFFFF), nullptr);
        PtrVectorFree(&vector);
    }
    EXPECT_EQ(MemLiveBlocks(), live);
}

TEST(PtrVector, PopAndClear) {
    PTR_VECTOR vector;
    Fill(&vector, 3, {A, B});
    EXPECT_EQ(PtrVectorPop(&vector), B);
    EXPECT_EQ(PtrVectorPop(&vector), A);
    // Taken before the pop on an empty vector, so the later checks show that popping to empty and
    // clearing keep the same block.
    void** items = vector.items;
    EXPECT_EQ(PtrVectorPop(&vector), nullptr);
    EXPECT_EQ(PtrVectorCount(&vector), 0u);
    EXPECT_EQ(PtrVectorCapacity(&vector), 3u);
    EXPECT_EQ(vector.items, items);
    EXPECT_EQ(PtrVectorAt(&vector, 0), nullptr);

    PtrVectorAppend(&vector, C);
    PtrVectorAppend(&vector, D);
    PtrVectorClear(&vector);  // storage and capacity stay
    EXPECT_EQ(PtrVectorCount(&vector), 0u);
    EXPECT_EQ(PtrVectorCapacity(&vector), 3u);
    EXPECT_EQ(vector.items, items);
    PtrVectorFree(&vector);
}

TEST(PtrVector, GrowAndShrink) {
    uint32_t live = MemLiveBlocks();
    PTR_VECTOR vector;
    Fill(&vector, 2, {A, B});
    MEM_HEAP_STATE before;
    MemHeapStatistics(&before);
    // The statistics show a new block of exactly 1025 slots while the number of blocks in use
    // stays the same, because the two-slot block is released.
    ASSERT_TRUE(PtrVectorGrow(&vector, 1024 + 1));
    MEM_HEAP_STATE after;
    MemHeapStatistics(&after);
    EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, (1024 + 1) * PTR_VECTOR_SLOT)
        << "exactly the slots";
    EXPECT_EQ(after.blocksInUse, before.blocksInUse) << "the old storage went back";
    EXPECT_EQ(Items(vector), (std::vector<void*>{A, B}));
    EXPECT_EQ(PtrVectorCapacity(&vector), 1025u);

    PtrVectorAppend(&vector, C);
    // Growing below the count truncates: with three items and 2 slots, A and B stay and C is
    // dropped.
    ASSERT_TRUE(PtrVectorGrow(&vector, 2));  // below count: the first items stay
    EXPECT_EQ(Items(vector), (std::vector<void*>{A, B}));
    EXPECT_EQ(PtrVectorCapacity(&vector), 2u);
    PtrVectorFree(&vector);
    EXPECT_EQ(MemLiveBlocks(), live);
}

// A failed grow returns false and leaves items, count and capacity as they were.
TEST(PtrVector, FailedGrowChangesNothing) {
    struct FAIL_CASE {
        const char* name;
        uint32_t capacity;
        bool refuseHeap;
    };
    // With 8-byte slots, 0x20000000 slots need 2^32 bytes, which wraps a uint32_t size to 0. Zero
    // slots and the largest count must also be refused.
    const FAIL_CASE cases[] = {
        {"heap_refuses", 8, true},
        {"zero_slots", 0, false},
        {"byte_size_would_wrap", uint32_t(0x100000000ull / PTR_VECTOR_SLOT), false},
        {"largest_count", 0xFFFFFFFF, false},
    };
    uint32_t live = MemLiveBlocks();
    for (const FAIL_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        PTR_VECTOR vector;
        Fill(&vector, 3, {A, B});
        // A snapshot of the fields taken before the grow, so every field can be compared
        // afterwards.
        PTR_VECTOR copy = vector;
        if (c.refuseHeap) {
            PlatformFaultArm(PLATFORM_FAULT_HEAP, 1);
        } else {
            // Nothing fails under this ordinal, but requests are still counted, so a count of 0
            // proves that the impossible sizes are refused before the heap is asked.
            PlatformFaultArm(PLATFORM_FAULT_HEAP, 0xFFFFFFF);  // only counts
        }
        EXPECT_FALSE(PtrVectorGrow(&vector, c.capacity));
        uint32_t requests = PlatformFaultCount(PLATFORM_FAULT_HEAP);
        // Reset right after the count is read, so the armed fault cannot reach the Free or the
        // next case.
        PlatformFaultReset();
        EXPECT_EQ(requests, c.refuseHeap ? 1u : 0u) << "no heap request for an impossible capacity";
        EXPECT_EQ(vector.items, copy.items);
        EXPECT_EQ(vector.count, copy.count);
        EXPECT_EQ(vector.capacity, copy.capacity);
        EXPECT_EQ(Items(vector), (std::vector<void*>{A, B}));
        PtrVectorFree(&vector);
    }
    EXPECT_EQ(MemLiveBlocks(), live);
}

// 2 * PTR_VECTOR_SLOT + 3 bytes give 2 slots, so only A and B move over. The old block still
// belongs to the caller and is freed separately.
TEST(PtrVector, MoveToKeepsTheOldStorage) {
    PTR_VECTOR vector;
    Fill(&vector, 4, {A, B, C});
    void** old = vector.items;
    void** storage = static_cast<void**>(MemAlloc(2 * PTR_VECTOR_SLOT + 3));
    ASSERT_NE(storage, nullptr);
    PtrVectorMoveTo(&vector, storage, 2 * PTR_VECTOR_SLOT + 3);
    EXPECT_EQ(vector.items, storage);
    EXPECT_EQ(PtrVectorCapacity(&vector), 2u);
    EXPECT_EQ(Items(vector), (std::vector<void*>{A, B}));
    EXPECT_EQ(old[2], C) << "the old storage is the caller's, untouched";
    MemFreeAt(&old);
    PtrVectorFree(&vector);
}

// Free is called on a vector that never had storage and leaves it zeroed. Two rounds then show
// that a freed vector can grow and be freed again.
TEST(PtrVector, FreeThenReuse) {
    uint32_t live = MemLiveBlocks();
    PTR_VECTOR vector;
    PtrVectorInit(&vector, nullptr, 0);
    PtrVectorFree(&vector);  // never had storage
    EXPECT_EQ(vector.items, nullptr);
    EXPECT_EQ(PtrVectorCount(&vector), 0u);
    EXPECT_EQ(PtrVectorCapacity(&vector), 0u);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(PtrVectorGrow(&vector, 2));
        PtrVectorAppend(&vector, A);
        PtrVectorAppend(&vector, B);
        EXPECT_EQ(Items(vector), (std::vector<void*>{A, B}));
        PtrVectorFree(&vector);
        EXPECT_EQ(vector.items, nullptr);
        EXPECT_EQ(PtrVectorCount(&vector), 0u);
        EXPECT_EQ(PtrVectorCapacity(&vector), 0u);
        EXPECT_EQ(MemLiveBlocks(), live) << "the items are not the vector's to release";
    }
}
