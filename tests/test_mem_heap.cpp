// test_mem_heap.cpp - what only the heap-backed guarded allocator promises:
// the size word in front of the header, every counter of its own, MemResize
// (copies, zero fill, damage, refusals) and live bytes past 32 bits. What both
// allocators promise is tested by test_mem_contract.cpp and
// test_mem_threads.cpp, which this file describes the allocator to
// (memContractAllocator).
// The statistics are global and cumulative, so every check is on a difference
// from a copy taken at the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "runtime/mem.h"
#include "runtime/mem_heap.h"
#include "tests/test_mem_contract.h"

static MEM_HEAP_STATE Snapshot() {
    MEM_HEAP_STATE state;
    MemHeapStatistics(&state);
    return state;
}

// The fields that a test expects to move, each by how much; every other field
// must stay as it was.
struct HEAP_DELTA {
    int64_t bytesInUse = 0;
    int64_t blocksInUse = 0;
    int64_t allocations = 0;
    int64_t resizes = 0;
    int64_t zeroFilled = 0;
    int64_t badHeaders = 0;
    int64_t badTrailers = 0;
    int64_t zeroSizeRequests = 0;
    int64_t nullReleases = 0;
    int64_t bytesAllocated = 0;
    int64_t bytesReleased = 0;
};

static void ExpectDelta(const MEM_HEAP_STATE& before, const MEM_HEAP_STATE& after, const HEAP_DELTA& delta) {
    EXPECT_EQ(int64_t(after.bytesInUse) - before.bytesInUse, delta.bytesInUse) << "bytesInUse";
    EXPECT_EQ(int64_t(after.blocksInUse) - before.blocksInUse, delta.blocksInUse) << "blocksInUse";
    EXPECT_EQ(int64_t(after.allocations) - before.allocations, delta.allocations) << "allocations";
    EXPECT_EQ(int64_t(after.resizes) - before.resizes, delta.resizes) << "resizes";
    EXPECT_EQ(int64_t(after.zeroFilled) - before.zeroFilled, delta.zeroFilled) << "zeroFilled";
    EXPECT_EQ(int64_t(after.badHeaders) - before.badHeaders, delta.badHeaders) << "badHeaders";
    EXPECT_EQ(int64_t(after.badTrailers) - before.badTrailers, delta.badTrailers) << "badTrailers";
    EXPECT_EQ(int64_t(after.zeroSizeRequests) - before.zeroSizeRequests, delta.zeroSizeRequests)
        << "zeroSizeRequests";
    EXPECT_EQ(int64_t(after.nullReleases) - before.nullReleases, delta.nullReleases) << "nullReleases";
    EXPECT_EQ(int64_t(after.bytesAllocated - before.bytesAllocated), delta.bytesAllocated)
        << "bytesAllocated";
    EXPECT_EQ(int64_t(after.bytesReleased - before.bytesReleased), delta.bytesReleased) << "bytesReleased";
}

// ---------------------------------------------------------------- for the contract's tables

static uint32_t HeapCountedBytes(const void* block, uint32_t size) {
    (void)block;
    return size;  // the sizes as the callers asked them
}

static const char* HeapCheckOwnWords(const void* block, uint32_t size) {
    return MemContractReadWord(static_cast<const unsigned char*>(block) - 8) == size ? nullptr
                                                                                     : "size word changed";
}

static void HeapOwnCounts(uint64_t counts[MEM_OWN_COUNTERS]) {
    MEM_HEAP_STATE state = Snapshot();
    counts[MEM_OWN_RESIZES] = state.resizes;
    counts[MEM_OWN_ZERO_FILLED] = state.zeroFilled;
    counts[MEM_OWN_ZERO_SIZE] = state.zeroSizeRequests;
    counts[MEM_OWN_NULL_RELEASES] = state.nullReleases;
}

static const char* HeapWatchOwn() {
    MEM_HEAP_STATE state = Snapshot();
    if (state.lock != 0) return "the copy carries the lock word";
    if (state.peakBytesInUse < state.bytesInUse || state.peakBlocksInUse < state.blocksInUse) {
        return "a peak below the value in use";
    }
    return nullptr;
}

const MEM_CONTRACT_ALLOCATOR memContractAllocator = {
    "heap-backed",
    MEM_CONTRACT_HEAP_BACKED,
    8,  // heap blocks are 16-byte aligned (8 on 32-bit Windows), the caller's bytes 8 bytes in
    MEM_HEAP_OVERHEAD,
    0,  // every block is a heap block
    HeapCountedBytes,
    HeapCheckOwnWords,
    MemResize,
    HeapOwnCounts,
    {true, true, true, true, false},
    HeapWatchOwn,
};

// ---------------------------------------------------------------- its own

// The size word in front of the header magic, and every counter of the state
// on a block out and back, those that MEM_COUNTS leaves out included.
TEST(MemHeap, SizeWordAndEveryCounter) {
    MEM_HEAP_STATE before = Snapshot();
    unsigned char* block = static_cast<unsigned char*>(MemAlloc(10));
    ASSERT_NE(block, nullptr);
    MEM_HEAP_STATE allocated = Snapshot();
    HEAP_DELTA delta;
    delta.bytesInUse = 10;
    delta.blocksInUse = 1;
    delta.allocations = 1;
    delta.bytesAllocated = 10;
    ExpectDelta(before, allocated, delta);
    EXPECT_EQ(allocated.peakBytesInUse, std::max(before.peakBytesInUse, before.bytesInUse + 10));
    EXPECT_EQ(allocated.peakBlocksInUse, std::max(before.peakBlocksInUse, before.blocksInUse + 1));
    EXPECT_EQ(MemContractReadWord(block - 8), 10u);

    MemFree(block);
    delta.blocksInUse = 0;
    delta.bytesInUse = 0;
    delta.bytesReleased = 10;
    ExpectDelta(before, Snapshot(), delta);
}

TEST(MemHeap, ResizeGrowCopiesAndCounts) {
    MEM_HEAP_STATE before = Snapshot();
    void* pointer = nullptr;
    ASSERT_TRUE(MemResize(10, 0, &pointer)) << "a null old pointer is a plain allocation";
    ASSERT_NE(pointer, nullptr);
    memcpy(pointer, "0123456789", 10);
    void* old = pointer;
    ASSERT_TRUE(MemResize(20, 0, &pointer));
    ASSERT_NE(pointer, nullptr);
    EXPECT_NE(pointer, old);
    EXPECT_EQ(memcmp(pointer, "0123456789", 10), 0);
    EXPECT_EQ(MemContractReadWord(static_cast<char*>(pointer) - 8), 20u);
    EXPECT_EQ(MemContractReadWord(static_cast<char*>(pointer) + 20), MEM_TRAILER_MAGIC);

    MEM_HEAP_STATE after = Snapshot();
    HEAP_DELTA delta;
    delta.bytesInUse = 20;
    delta.blocksInUse = 1;
    delta.allocations = 2;
    delta.resizes = 1;
    delta.bytesAllocated = 30;
    delta.bytesReleased = 10;
    ExpectDelta(before, after, delta);
    // Both blocks were live at once, before the old one went back.
    EXPECT_EQ(after.peakBytesInUse, std::max(before.peakBytesInUse, before.bytesInUse + 30));
    EXPECT_EQ(after.peakBlocksInUse, std::max(before.peakBlocksInUse, before.blocksInUse + 2));
    MemFreeAt(&pointer);
}

TEST(MemHeap, ResizeShrinkZeroAndZeroFill) {
    uint32_t live = MemLiveBlocks();
    char* pointer = static_cast<char*>(MemAlloc(20));
    ASSERT_NE(pointer, nullptr);
    memcpy(pointer, "abcdefghijklmnopqrst", 20);
    void* moved = pointer;
    ASSERT_TRUE(MemResize(5, 0, &moved));
    // Only the new size is copied: the trailer right after it is intact.
    EXPECT_EQ(memcmp(moved, "abcde", 5), 0);
    EXPECT_EQ(MemContractReadWord(static_cast<char*>(moved) + 5), MEM_TRAILER_MAGIC);

    // Growing with MEM_ZERO: the copied bytes, then zeros.
    ASSERT_TRUE(MemResize(12, MEM_ZERO, &moved));
    const char expected[12] = {'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(moved, expected, 12), 0);

    MEM_HEAP_STATE before = Snapshot();
    EXPECT_TRUE(MemResize(0, 0, &moved));
    EXPECT_EQ(moved, nullptr);
    HEAP_DELTA delta;
    delta.bytesInUse = -12;
    delta.blocksInUse = -1;
    delta.bytesReleased = 12;
    ExpectDelta(before, Snapshot(), delta);
    EXPECT_EQ(MemLiveBlocks(), live);
}

// MemResize of a damaged block, to 0 bytes (a release) or to a new size: the
// damage is counted and the block kept, neither copied nor handed back; a new
// block is made and handed over all the same.
TEST(MemHeap, ResizeOfDamagedBlock) {
    struct DAMAGE_CASE {
        const char* name;
        int offset;  // from the caller's pointer
        bool header;
        uint32_t resizeTo;  // 0: a release
    };
    const DAMAGE_CASE cases[] = {
        {"header_on_release", -4, true, 0},
        {"trailer_on_release", 10, false, 0},
        {"header_on_resize", -4, true, 16},
        {"trailer_on_resize", 10, false, 16},
    };
    for (const DAMAGE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char* block = static_cast<unsigned char*>(MemAlloc(10));
        ASSERT_NE(block, nullptr);
        memset(block, 0x11, 10);
        uint32_t guard = MemContractReadWord(block + c.offset);
        block[c.offset] ^= 0xFF;  // one byte just outside the caller's bytes

        MEM_HEAP_STATE before = Snapshot();
        void* pointer = block;
        bool result = MemResize(c.resizeTo, MEM_ZERO, &pointer);
        MEM_HEAP_STATE after = Snapshot();
        HEAP_DELTA delta;
        delta.badHeaders = c.header ? 1 : 0;
        delta.badTrailers = c.header ? 0 : 1;
        if (c.resizeTo != 0) {
            // The new block is made and handed over; the old one stays counted.
            EXPECT_TRUE(result);
            ASSERT_NE(pointer, nullptr);
            EXPECT_NE(pointer, block);
            const unsigned char zeros[16] = {};
            EXPECT_EQ(memcmp(pointer, zeros, 16), 0) << "nothing copied from a damaged block";
            delta.bytesInUse = c.resizeTo;
            delta.blocksInUse = 1;
            delta.allocations = 1;
            delta.zeroFilled = 1;
            delta.bytesAllocated = c.resizeTo;
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(pointer, nullptr);
        }
        ExpectDelta(before, after, delta);
        MemFreeAt(&pointer);

        // The kept block is still whole but for the damage: mended, it releases.
        EXPECT_EQ(block[0], 0x11);
        EXPECT_EQ(MemContractReadWord(block - 4) == MEM_HEADER_MAGIC, !c.header) << "no freed marker written";
        EXPECT_EQ(MemContractReadWord(block + 10) == MEM_TRAILER_MAGIC, c.header);
        MemContractWriteWord(block + c.offset, guard);
        before = Snapshot();
        MemFree(block);
        delta = HEAP_DELTA();
        delta.bytesInUse = -10;
        delta.blocksInUse = -1;
        delta.bytesReleased = 10;
        ExpectDelta(before, Snapshot(), delta);
    }
}

// A resize the heap refuses, or whose size + 12 would wrap into a small heap
// request, returns false and changes nothing: the caller's pointer and the old
// block stay as they were, and a wrapping size is never asked of the heap.
TEST(MemHeap, RefusedResizeChangesNothing) {
    struct REFUSED_CASE {
        const char* name;
        uint32_t size;
        bool heapRefuses;  // else the size would wrap
        bool fromNull;     // a plain allocation, else a move of a live block
    };
    static const REFUSED_CASE CASES[] = {
        {"heap_refuses_move", 20, true, false},      {"heap_refuses_new", 20, true, true},
        {"wrap_smallest", 0xFFFFFFF4u, false, true}, {"wrap_plus_4", 0xFFFFFFF8u, false, true},
        {"wrap_all_ones", 0xFFFFFFFFu, false, true}, {"wrap_move", 0xFFFFFFF4u, false, false},
    };
    char* block = static_cast<char*>(MemAlloc(10));
    ASSERT_NE(block, nullptr);
    memcpy(block, "0123456789", 10);
    for (const REFUSED_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        MEM_HEAP_STATE before = Snapshot();
        PlatformFaultArm(PLATFORM_FAULT_HEAP, c.heapRefuses ? 1 : 0x7FFFFFFF);
        void* old = c.fromNull ? nullptr : block;
        void* pointer = old;
        EXPECT_FALSE(MemResize(c.size, 0, &pointer));
        EXPECT_EQ(PlatformFaultCount(PLATFORM_FAULT_HEAP), c.heapRefuses ? 1u : 0u) << "heap requests";
        PlatformFaultReset();
        EXPECT_EQ(pointer, old);
        EXPECT_EQ(memcmp(block, "0123456789", 10), 0);
        EXPECT_EQ(MemContractReadWord(block - 4), MEM_HEADER_MAGIC);
        EXPECT_EQ(MemContractReadWord(block + 10), MEM_TRAILER_MAGIC);
        ExpectDelta(before, Snapshot(), HEAP_DELTA());
    }
    MemFreeAt(&block);
}

// A peak made by blocks of the fast path outlives them: it is taken when the
// first of them goes back, and read as what is in use while they are live.
// Enough blocks of 1000 bytes to pass both peaks so far (the bytes' peak only
// where it is within 256 MiB of what is in use).
TEST(MemHeap, NewPeaksOutliveTheirBlocks) {
    const uint32_t size = 1000;
    MEM_HEAP_STATE before = Snapshot();
    uint64_t count = uint64_t(before.peakBlocksInUse) - before.blocksInUse + 2;
    uint64_t bytesNeeded = uint64_t(before.peakBytesInUse) - before.bytesInUse + 1;
    bool bytesToo = bytesNeeded <= (uint64_t(256) << 20);
    if (bytesToo && count < bytesNeeded / size + 1) count = bytesNeeded / size + 1;
    std::vector<void*> blocks(size_t(count), nullptr);
    for (void*& block : blocks) {
        block = MemAlloc(size);
        ASSERT_NE(block, nullptr);
    }
    uint32_t blocksPeak = before.blocksInUse + uint32_t(count);
    uint32_t bytesPeak = before.bytesInUse + uint32_t(count) * size;
    for (int round = 0; round < 2; round++) {
        // Round 0 while the blocks are live, round 1 after they went back.
        MEM_HEAP_STATE now = Snapshot();
        EXPECT_EQ(now.peakBlocksInUse, blocksPeak) << "round " << round;
        if (bytesToo) {
            EXPECT_EQ(now.peakBytesInUse, bytesPeak) << "round " << round;
        }
        if (round == 0) {
            for (void*& block : blocks)
                MemFreeAt(&block);
        }
    }
    EXPECT_EQ(Snapshot().blocksInUse, before.blocksInUse);
    if (!bytesToo) GTEST_SKIP() << "the bytes' peak so far is out of reach";
}

// More than 4 GiB live at once is possible in a 64-bit process: the 32-bit
// byte count wraps on the way up and back on the way down, and no release
// trips over it (a 1 GiB document once stopped json-check at a trap here).
TEST(MemHeap, LiveBytesPast32Bits) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit process cannot hold 4 GiB at once";
    MEM_HEAP_STATE before;
    MemHeapStatistics(&before);
    void* blocks[3] = {};
    for (void*& block : blocks) {
        block = MemAlloc(0x7FFFFF00u);
        ASSERT_NE(block, nullptr);
    }
    for (void*& block : blocks) {
        MemFree(block);
        block = nullptr;
    }
    MEM_HEAP_STATE after;
    MemHeapStatistics(&after);
    EXPECT_EQ(after.bytesInUse, before.bytesInUse);
    EXPECT_EQ(after.blocksInUse, before.blocksInUse);
    EXPECT_EQ(after.bytesReleased - before.bytesReleased, 3 * uint64_t(0x7FFFFF00u));
}
