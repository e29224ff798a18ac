// test_mem_page.cpp - the page-backed guarded allocator: block layout, the
// split between local and page blocks, statistics, guard damage, refusals.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/platform.h"
#include "runtime/mem_page.h"
#include "tests/test_support.h"

static const uint32_t GRANULARITY = 0x10000;

static MEM_PAGE_STATE PageSnapshot() {
    MEM_PAGE_STATE state;
    MemPageStatistics(&state);
    return state;
}

// Every counter and sum (the lock word and cached granularity aside).
static void ExpectSameStatistics(const MEM_PAGE_STATE& before, const MEM_PAGE_STATE& after) {
    EXPECT_EQ(after.bytesInUse, before.bytesInUse);
    EXPECT_EQ(after.peakBytesInUse, before.peakBytesInUse);
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_EQ(after.pageAllocations, before.pageAllocations);
    EXPECT_EQ(after.badTrailers, before.badTrailers);
    EXPECT_EQ(after.badHeaders, before.badHeaders);
    EXPECT_EQ(after.blocksInUse, before.blocksInUse);
    EXPECT_EQ(after.bytesReleased, before.bytesReleased);
    EXPECT_EQ(after.bytesAllocated, before.bytesAllocated);
}

// The header words in front of a caller's pointer.
static uint32_t PageWord(const void* pointer, int offset) {
    uint32_t word;
    memcpy(&word, static_cast<const unsigned char*>(pointer) + offset, sizeof word);
    return word;
}
static uint32_t PageActual(const void* pointer) {
    return PageWord(pointer, -12);
}
static uint32_t PageTotal(const void* pointer) {
    return PageWord(pointer, -8);
}

TEST(MemPage, ZeroBytesIsNullAndUncounted) {
    MEM_PAGE_STATE before = PageSnapshot();
    EXPECT_EQ(MemAlloc(0), nullptr);
    EXPECT_EQ(MemAllocEx(0, MEM_ZERO), nullptr);
    void* out = &before;
    EXPECT_FALSE(MemAllocRaw(0, &out));
    EXPECT_EQ(out, nullptr);
    ExpectSameStatistics(before, PageSnapshot());
}

// Sizes whose total (size + 16, plus the alignment bytes) would wrap 32 bits
// are refused, not wrapped into a small block.
TEST(MemPage, WrappingSizesAreRefused) {
    MEM_PAGE_STATE before = PageSnapshot();
    for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFECu}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(MemAlloc(size), nullptr);
    }
    ExpectSameStatistics(before, PageSnapshot());
}

// The block kind follows the total against the 64 KiB granularity; the header
// words, the statistics and the release agree with it.
TEST(MemPage, LocalAndPageBlocks) {
    struct KIND_CASE {
        const char* name;
        uint32_t size;
        bool page;
    };
    static const KIND_CASE CASES[] = {
        {"one_byte", 1, false},
        {"below_granularity", GRANULARITY - 17, false},
        {"at_granularity", GRANULARITY - 16, true},
        {"several_pages", 3 * GRANULARITY + 5, true},
    };
    for (const KIND_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        MEM_PAGE_STATE before = PageSnapshot();
        void* block = MemAlloc(c.size);
        ASSERT_NE(block, nullptr);
        MEM_PAGE_STATE held = PageSnapshot();

        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(PageWord(block, -4), MEM_HEADER_MAGIC);
        EXPECT_EQ(PageTotal(block), c.size + MEM_PAGE_OVERHEAD);
        EXPECT_EQ(PageWord(block, int(c.size)), MEM_TRAILER_MAGIC);  // right after the last byte
        uint32_t actual = PageActual(block);
        // The system block also holds the four alignment bytes.
        EXPECT_GE(actual, c.size + MEM_PAGE_OVERHEAD + MEM_PAGE_ALIGN_PAD);
        EXPECT_EQ(MemIsPageBlock(block), c.page);
        if (c.page && TestTargetWindows()) {
            EXPECT_EQ(actual % 4096, 0u);  // pages of its own there; a big heap block on Linux
        }

        EXPECT_EQ(held.allocations - before.allocations, 1u);
        EXPECT_EQ(held.pageAllocations - before.pageAllocations, c.page ? 1u : 0u);
        EXPECT_EQ(held.blocksInUse - before.blocksInUse, 1u);
        EXPECT_EQ(held.bytesInUse - before.bytesInUse, actual);
        EXPECT_EQ(held.bytesAllocated - before.bytesAllocated, actual);
        EXPECT_GE(held.peakBytesInUse, held.bytesInUse);

        memset(block, 0x5A, c.size);  // every byte is the caller's
        MemFree(&block);
        EXPECT_EQ(block, nullptr);
        MEM_PAGE_STATE after = PageSnapshot();
        EXPECT_EQ(after.blocksInUse, before.blocksInUse);
        EXPECT_EQ(after.bytesInUse, before.bytesInUse);
        EXPECT_EQ(after.bytesReleased - before.bytesReleased, actual);
        EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, actual);
        EXPECT_EQ(after.pageAllocations, held.pageAllocations);  // never decreases
        EXPECT_EQ(after.badTrailers, before.badTrailers);
        EXPECT_EQ(after.badHeaders, before.badHeaders);
    }
}

// Caller pointers are aligned like malloc's whatever the size: 16 bytes on
// x86-64, 8 on 32-bit Windows, where the system's blocks are 8-byte aligned.
TEST(MemPage, CallerPointersAligned) {
    uint32_t live = MemLiveBlocks();
    for (uint32_t size = 1; size <= 100; size++) {
        void* block = MemAlloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
        MemFree(&block);
    }
    EXPECT_EQ(MemLiveBlocks(), live);
}

// MEM_ZERO gives zero bytes for both kinds. The local size is first used and
// dirtied, so that a reused heap chunk shows up unfilled.
TEST(MemPage, ZeroFill) {
    for (uint32_t size : {uint32_t(24), uint32_t(1000), GRANULARITY - 17, GRANULARITY, 2 * GRANULARITY + 3}) {
        SCOPED_TRACE(size);
        void* dirty = MemAlloc(size);
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xFF, size);
        MemFree(&dirty);
        unsigned char* block = static_cast<unsigned char*>(MemAllocEx(size, MEM_ZERO));
        ASSERT_NE(block, nullptr);
        uint32_t nonzero = 0;
        for (uint32_t i = 0; i < size; i++)
            nonzero += block[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        EXPECT_EQ(PageWord(block, -4), MEM_HEADER_MAGIC);  // the fill spares the guards
        EXPECT_EQ(PageWord(block, int(size)), MEM_TRAILER_MAGIC);
        MemFreeAt(&block);
    }
}

TEST(MemPage, NullReleaseChangesNothing) {
    MEM_PAGE_STATE before = PageSnapshot();
    void* block = nullptr;
    MemFree(&block);
    EXPECT_EQ(block, nullptr);
    ExpectSameStatistics(before, PageSnapshot());
}

// A byte past the end is counted; the block is still released as usual.
TEST(MemPage, DamagedTrailerCountedAndReleased) {
    for (uint32_t size : {uint32_t(1), uint32_t(13), GRANULARITY}) {
        SCOPED_TRACE(size);
        MEM_PAGE_STATE before = PageSnapshot();
        unsigned char* block = static_cast<unsigned char*>(MemAlloc(size));
        ASSERT_NE(block, nullptr);
        uint32_t actual = PageActual(block);
        block[size] ^= 0x01;
        void* owner = block;
        MemFree(&owner);
        EXPECT_EQ(owner, nullptr);
        MEM_PAGE_STATE after = PageSnapshot();
        EXPECT_EQ(after.badTrailers - before.badTrailers, 1u);
        EXPECT_EQ(after.badHeaders, before.badHeaders);
        EXPECT_EQ(after.blocksInUse, before.blocksInUse);
        EXPECT_EQ(after.bytesInUse, before.bytesInUse);
        EXPECT_EQ(after.bytesReleased - before.bytesReleased, actual);
    }
}

// A damaged header magic is counted and the block kept: its size words cannot
// be trusted. The test mends the magic afterwards to give the block back.
TEST(MemPage, DamagedHeaderCountedNotReleased) {
    for (uint32_t size : {uint32_t(8), GRANULARITY}) {
        SCOPED_TRACE(size);
        MEM_PAGE_STATE before = PageSnapshot();
        unsigned char* block = static_cast<unsigned char*>(MemAlloc(size));
        ASSERT_NE(block, nullptr);
        MEM_PAGE_STATE held = PageSnapshot();
        block[-1] ^= 0x80;
        void* owner = block;
        MemFree(&owner);
        EXPECT_EQ(owner, nullptr);
        MEM_PAGE_STATE after = PageSnapshot();
        EXPECT_EQ(after.badHeaders - before.badHeaders, 1u);
        EXPECT_EQ(after.badTrailers, before.badTrailers);
        EXPECT_EQ(after.blocksInUse, held.blocksInUse);
        EXPECT_EQ(after.bytesInUse, held.bytesInUse);
        EXPECT_EQ(after.bytesReleased, held.bytesReleased);

        block[-1] ^= 0x80;
        owner = block;
        MemFree(&owner);
        EXPECT_EQ(MemLiveBlocks(), before.blocksInUse);
    }
}

// A refused system request gives null and leaves every statistic as it was.
TEST(MemPage, RefusedSystemRequest) {
    struct REFUSAL_CASE {
        const char* name;
        PLATFORM_FAULT kind;
        uint32_t size;
    };
    static const REFUSAL_CASE CASES[] = {
        {"local", PLATFORM_FAULT_HEAP, 100},
        {"local_largest", PLATFORM_FAULT_HEAP, GRANULARITY - 17},
        {"page", PLATFORM_FAULT_PAGE, GRANULARITY - 16},
    };
    for (const REFUSAL_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        MEM_PAGE_STATE before = PageSnapshot();
        PlatformFaultArm(c.kind, 1);
        void* out = &before;
        EXPECT_FALSE(MemAllocRaw(c.size, &out));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(PlatformFaultCount(c.kind), 1u);  // asked once, of the right kind
        PlatformFaultArm(c.kind, 1);
        EXPECT_EQ(MemAllocEx(c.size, MEM_ZERO), nullptr);
        PlatformFaultReset();
        ExpectSameStatistics(before, PageSnapshot());
    }
}
