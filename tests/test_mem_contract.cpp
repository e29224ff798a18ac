// test_mem_contract.cpp - what both guarded allocators promise (runtime/mem.h),
// as tables run against the allocator the suite links: the guard words around
// the caller's bytes, the counters, zero fill, alignment, the requests that
// hand out nothing, damaged guard words and a refusal of the system. What only
// one allocator promises stays in its own file (test_mem_heap.cpp,
// test_mem_page.cpp), which also describes it to these tables.
// The counters are global and cumulative, so every check is on a difference
// from a copy taken before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "tests/test_mem_contract.h"

const bool memContractKeepsDamaged[MEM_GUARDS][MEM_CONTRACT_KINDS] = {
    // heap-backed, page-backed
    {true, true},   // header: its size words cannot be trusted
    {true, false},  // trailer: the heap-backed one keeps it, the page-backed one releases it
};

static const char* const MEM_CONTRACT_OWN_NAMES[MEM_OWN_COUNTERS] = {
    "resizes", "zeroFilled", "zeroSizeRequests", "nullReleases", "pageAllocations"};

void MemContractCounts(MEM_CONTRACT_COUNTS* counts) {
    MemCounts(&counts->common);
    for (uint64_t& own : counts->own)
        own = 0;
    memContractAllocator.ownCounts(counts->own);
}

void MemContractExpectDelta(const MEM_CONTRACT_COUNTS& before, const MEM_CONTRACT_COUNTS& after,
                            const MEM_CONTRACT_DELTA& delta) {
    const MEM_COUNTS& b = before.common;
    const MEM_COUNTS& a = after.common;
    // The 32-bit counters as differences modulo 2^32: a test moves them by far less.
    EXPECT_EQ(int32_t(a.blocksInUse - b.blocksInUse), delta.blocksInUse) << "blocksInUse";
    EXPECT_EQ(int32_t(a.bytesInUse - b.bytesInUse), delta.bytesInUse) << "bytesInUse";
    EXPECT_EQ(uint32_t(a.allocations - b.allocations), uint32_t(delta.allocations)) << "allocations";
    EXPECT_EQ(int64_t(a.badHeaders - b.badHeaders), delta.badHeaders) << "badHeaders";
    EXPECT_EQ(int64_t(a.badTrailers - b.badTrailers), delta.badTrailers) << "badTrailers";
    EXPECT_EQ(int64_t(a.bytesAllocated - b.bytesAllocated), delta.bytesAllocated) << "bytesAllocated";
    EXPECT_EQ(int64_t(a.bytesReleased - b.bytesReleased), delta.bytesReleased) << "bytesReleased";
    for (int own = 0; own < MEM_OWN_COUNTERS; own++) {
        if (!memContractAllocator.keeps[own]) continue;
        EXPECT_EQ(int64_t(after.own[own] - before.own[own]), delta.own[own]) << MEM_CONTRACT_OWN_NAMES[own];
    }
}

static MEM_CONTRACT_COUNTS ContractSnapshot() {
    MEM_CONTRACT_COUNTS counts;
    MemContractCounts(&counts);
    return counts;
}

static bool ContractPageBlock(uint32_t size) {
    return memContractAllocator.pageFrom != 0 && size >= memContractAllocator.pageFrom;
}

// The seam through which a request of `size` bytes asks the system, and the other one.
static PLATFORM_FAULT ContractSeam(uint32_t size) {
    return ContractPageBlock(size) ? PLATFORM_FAULT_PAGE : PLATFORM_FAULT_HEAP;
}
static PLATFORM_FAULT ContractOtherSeam(uint32_t size) {
    return ContractPageBlock(size) ? PLATFORM_FAULT_HEAP : PLATFORM_FAULT_PAGE;
}

// Arms both seams to count requests without failing any.
static void ContractCountRequests() {
    PlatformFaultArm(PLATFORM_FAULT_HEAP, 0x7FFFFFFF);
    PlatformFaultArm(PLATFORM_FAULT_PAGE, 0x7FFFFFFF);
}

// What handing out one block of `size` bytes, counted as `counted`, moves.
static MEM_CONTRACT_DELTA ContractOneBlock(uint32_t size, uint32_t counted, uint32_t flags) {
    MEM_CONTRACT_DELTA delta = {};
    delta.blocksInUse = 1;
    delta.bytesInUse = counted;
    delta.allocations = 1;
    delta.bytesAllocated = counted;
    delta.own[MEM_OWN_ZERO_FILLED] = (flags & MEM_ZERO) ? 1 : 0;
    delta.own[MEM_OWN_PAGE_BLOCKS] = ContractPageBlock(size) ? 1 : 0;
    return delta;
}

static const unsigned char CONTRACT_HEADER_BYTES[4] = {0xDE, 0xAD, 0xBA, 0xBE};
static const unsigned char CONTRACT_TRAILER_BYTES[4] = {0xBA, 0xBE, 0xDE, 0xAD};

// ---------------------------------------------------------------- blocks

// A block out and back: the guard words right around the caller's bytes, the
// counters while it is held and after, MEM_ZERO. Each row first takes and
// dirties a block of the same size, the likeliest to come back.
TEST(MemContract, BlockOutAndBack) {
    struct BLOCK_CASE {
        const char* name;
        uint32_t size;
        uint32_t flags;
    };
    static const BLOCK_CASE CASES[] = {
        {"one_byte", 1, 0},
        {"ten_bytes", 10, 0},
        {"trailer_unaligned", 13, 0},
        {"zero_filled_small", 24, MEM_ZERO},
        {"zero_filled_64", 64, MEM_ZERO},
        {"zero_filled_1000", 1000, MEM_ZERO},
        {"largest_local", MEM_CONTRACT_PAGE_FROM - 1, 0},
        {"largest_local_zero_filled", MEM_CONTRACT_PAGE_FROM - 1, MEM_ZERO},
        {"smallest_page", MEM_CONTRACT_PAGE_FROM, 0},
        {"page_zero_filled", 0x10000, MEM_ZERO},
        {"several_pages_zero_filled", 2 * 0x10000 + 3, MEM_ZERO},
        {"several_pages", 3 * 0x10000 + 5, 0},
    };
    SCOPED_TRACE(memContractAllocator.name);
    for (const BLOCK_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 4; round++) {
            unsigned char* dirty = static_cast<unsigned char*>(MemAlloc(c.size));
            ASSERT_NE(dirty, nullptr);
            memset(dirty, 0xFF, c.size);
            MemFreeAt(&dirty);

            MEM_CONTRACT_COUNTS before = ContractSnapshot();
            unsigned char* block = static_cast<unsigned char*>(MemAllocEx(c.size, c.flags));
            ASSERT_NE(block, nullptr);
            MEM_CONTRACT_COUNTS held = ContractSnapshot();
            uint32_t counted = memContractAllocator.countedBytes(block, c.size);
            EXPECT_GE(counted, c.size);

            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % memContractAllocator.alignment, 0u);
            EXPECT_EQ(memcmp(block - 4, CONTRACT_HEADER_BYTES, 4), 0) << "header magic right in front";
            EXPECT_EQ(memcmp(block + c.size, CONTRACT_TRAILER_BYTES, 4), 0) << "trailer magic right behind";
            const char* own = memContractAllocator.checkOwnWords(block, c.size);
            EXPECT_EQ(own, nullptr) << own;
            if (c.flags & MEM_ZERO) {
                uint32_t nonzero = 0;
                for (uint32_t i = 0; i < c.size; i++)
                    nonzero += block[i] != 0;
                EXPECT_EQ(nonzero, 0u) << "bytes of a MEM_ZERO block that are not zero";
            }
            MemContractExpectDelta(before, held, ContractOneBlock(c.size, counted, c.flags));
            EXPECT_EQ(held.common.peakBytesInUse,
                      std::max(before.common.peakBytesInUse, before.common.bytesInUse + counted));

            memset(block, 0x5A, c.size);  // every byte is the caller's
            EXPECT_EQ(memcmp(block - 4, CONTRACT_HEADER_BYTES, 4), 0);
            EXPECT_EQ(memcmp(block + c.size, CONTRACT_TRAILER_BYTES, 4), 0);

            MemFreeAt(&block);
            EXPECT_EQ(block, nullptr);
            MEM_CONTRACT_COUNTS after = ContractSnapshot();
            MEM_CONTRACT_DELTA delta = ContractOneBlock(c.size, counted, c.flags);
            delta.blocksInUse = 0;
            delta.bytesInUse = 0;
            delta.bytesReleased = counted;  // as much back as went out
            MemContractExpectDelta(before, after, delta);
            EXPECT_EQ(after.common.peakBytesInUse, held.common.peakBytesInUse);
        }
    }
}

// Caller pointers are aligned for any record, pointer or double, whatever the
// size, with many blocks live at once.
TEST(MemContract, CallerPointersAligned) {
    const uint32_t alignment = memContractAllocator.alignment;
    EXPECT_EQ(alignment % alignof(double), 0u);
    EXPECT_EQ(alignment % alignof(void*), 0u);
    EXPECT_EQ(alignment % alignof(uint64_t), 0u);
    uint32_t live = MemLiveBlocks();
    void* blocks[100];
    for (uint32_t size = 1; size <= 100; size++) {
        blocks[size - 1] = MemAlloc(size);
        ASSERT_NE(blocks[size - 1], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[size - 1]) % alignment, 0u) << "size " << size;
    }
    EXPECT_EQ(MemLiveBlocks(), live + 100);
    for (void*& block : blocks)
        MemFreeAt(&block);
    EXPECT_EQ(MemLiveBlocks(), live);
}

// ---------------------------------------------------------------- nothing handed out

// Requests of 0 bytes, releases of null and sizes whose block would wrap 32
// bits: null, no block, no request of the system, no counter moved but the
// allocator's own tallies of them.
TEST(MemContract, RequestsThatHandOutNothing) {
    enum NOTHING_CALL { CALL_ALLOC, CALL_ALLOC_ZERO, CALL_RELEASE_NULL, CALL_FREE_AT_NULL };
    struct NOTHING_CASE {
        const char* name;
        NOTHING_CALL call;
        uint32_t size;
        bool fromWrap;  // size counts from the smallest size that would wrap, 2^32 - overhead
    };
    static const NOTHING_CASE CASES[] = {
        {"zero_bytes", CALL_ALLOC, 0, false},  // zero-size requests
        {"zero_bytes_zero_filled", CALL_ALLOC_ZERO, 0, false},
        {"release_of_null", CALL_RELEASE_NULL, 0, false},  // releases of null
        {"free_at_null_owner", CALL_FREE_AT_NULL, 0, false},
        {"smallest_wrapping", CALL_ALLOC, 0, true},  // sizes that would wrap
        {"smallest_wrapping_zero_filled", CALL_ALLOC_ZERO, 0, true},
        {"wrapping_plus_4", CALL_ALLOC, 4, true},
        {"all_ones", CALL_ALLOC, 0xFFFFFFFFu, false},
        {"all_ones_zero_filled", CALL_ALLOC_ZERO, 0xFFFFFFFFu, false},
    };
    SCOPED_TRACE(memContractAllocator.name);
    for (const NOTHING_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        uint32_t size = c.fromWrap ? 0u - memContractAllocator.overhead + c.size : c.size;
        MEM_CONTRACT_COUNTS before = ContractSnapshot();
        ContractCountRequests();
        MEM_CONTRACT_DELTA delta = {};
        switch (c.call) {
            case CALL_ALLOC:
            case CALL_ALLOC_ZERO: {
                void* block = c.call == CALL_ALLOC ? MemAlloc(size) : MemAllocEx(size, MEM_ZERO);
                EXPECT_EQ(block, nullptr);
                delta.own[MEM_OWN_ZERO_SIZE] = size == 0 ? 1 : 0;
                break;
            }
            case CALL_RELEASE_NULL:
                MemRelease(nullptr);
                delta.own[MEM_OWN_NULL_RELEASES] = 1;
                break;
            case CALL_FREE_AT_NULL: {
                char* owner = nullptr;
                MemFreeAt(&owner);
                EXPECT_EQ(owner, nullptr);
                delta.own[MEM_OWN_NULL_RELEASES] = 1;
                break;
            }
        }
        EXPECT_EQ(PlatformFaultCount(PLATFORM_FAULT_HEAP), 0u) << "the system was asked";
        EXPECT_EQ(PlatformFaultCount(PLATFORM_FAULT_PAGE), 0u) << "the system was asked";
        PlatformFaultReset();
        MEM_CONTRACT_COUNTS after = ContractSnapshot();
        MemContractExpectDelta(before, after, delta);
        EXPECT_EQ(after.common.peakBytesInUse, before.common.peakBytesInUse);
    }
}

// ---------------------------------------------------------------- damage

// A guard word damaged by one bit is counted on release. The block is then
// kept or released as the allocator's column of memContractKeepsDamaged says;
// a kept block is left as it was (no freed marker, the caller's bytes
// untouched) and, mended, releases as usual.
TEST(MemContract, DamagedGuardCounted) {
    struct DAMAGE_CASE {
        const char* name;
        MEM_CONTRACT_GUARD guard;
        uint32_t byte;  // of the guard word
        uint32_t size;
        bool throughOwner;  // released with MemFreeAt, else MemRelease
    };
    static const DAMAGE_CASE CASES[] = {
        {"header_first_byte", MEM_GUARD_HEADER, 0, 10, true},
        {"header_last_byte", MEM_GUARD_HEADER, 3, 8, false},
        {"header_page_block", MEM_GUARD_HEADER, 3, 0x10000, true},
        {"trailer_first_byte", MEM_GUARD_TRAILER, 0, 1, true},
        {"trailer_unaligned_last_byte", MEM_GUARD_TRAILER, 3, 13, false},
        {"trailer_page_block", MEM_GUARD_TRAILER, 1, 0x10000, true},
    };
    SCOPED_TRACE(memContractAllocator.name);
    for (const DAMAGE_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        bool kept = memContractKeepsDamaged[c.guard][memContractAllocator.kind];
        unsigned char* block = static_cast<unsigned char*>(MemAlloc(c.size));
        ASSERT_NE(block, nullptr);
        memset(block, 0x11, c.size);
        uint32_t counted = memContractAllocator.countedBytes(block, c.size);
        unsigned char* header = block - 4;
        unsigned char* trailer = block + c.size;
        unsigned char* damaged = (c.guard == MEM_GUARD_HEADER ? header : trailer) + c.byte;
        *damaged ^= 0x01;

        MEM_CONTRACT_COUNTS held = ContractSnapshot();
        if (c.throughOwner) {
            unsigned char* owner = block;
            MemFreeAt(&owner);
            EXPECT_EQ(owner, nullptr) << "the owner is cleared, kept or not";
        } else {
            MemRelease(block);
        }
        MEM_CONTRACT_DELTA delta = {};
        delta.badHeaders = c.guard == MEM_GUARD_HEADER ? 1 : 0;
        delta.badTrailers = c.guard == MEM_GUARD_TRAILER ? 1 : 0;
        if (!kept) {
            delta.blocksInUse = -1;
            delta.bytesInUse = -int64_t(counted);
            delta.bytesReleased = counted;
        }
        MemContractExpectDelta(held, ContractSnapshot(), delta);
        if (!kept) continue;  // released: its bytes are no longer the test's to read

        uint32_t untouched = 0;
        for (uint32_t i = 0; i < c.size; i++)
            untouched += block[i] == 0x11;
        EXPECT_EQ(untouched, c.size) << "the caller's bytes of a kept block";
        *damaged ^= 0x01;
        EXPECT_EQ(memcmp(header, CONTRACT_HEADER_BYTES, 4), 0) << "no freed marker on a kept block";
        EXPECT_EQ(memcmp(trailer, CONTRACT_TRAILER_BYTES, 4), 0) << "no freed marker on a kept block";
        MemRelease(block);
        delta.blocksInUse = -1;
        delta.bytesInUse = -int64_t(counted);
        delta.bytesReleased = counted;
        MemContractExpectDelta(held, ContractSnapshot(), delta);
    }
}

// ---------------------------------------------------------------- refusals

// The system refuses one request (the fault seam of the block's kind): null,
// asked once and through that seam, no counter moved, a block held meanwhile
// untouched. The largest size that does not wrap is asked, not refused early.
TEST(MemContract, SystemRefusalChangesNothing) {
    struct REFUSAL_CASE {
        const char* name;
        uint32_t size;
        bool fromWrap;  // size counts back from the smallest size that would wrap
    };
    static const REFUSAL_CASE CASES[] = {
        {"small", 100, false},
        {"largest_local", MEM_CONTRACT_PAGE_FROM - 1, false},
        {"smallest_page", MEM_CONTRACT_PAGE_FROM, false},
        {"several_pages", 3 * 0x10000, false},
        {"largest_not_wrapping", 1, true},
    };
    SCOPED_TRACE(memContractAllocator.name);
    char* held = static_cast<char*>(MemAlloc(10));
    ASSERT_NE(held, nullptr);
    memcpy(held, "0123456789", 10);
    for (const REFUSAL_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        uint32_t size = c.fromWrap ? 0u - memContractAllocator.overhead - c.size : c.size;
        PLATFORM_FAULT seam = ContractSeam(size);
        MEM_CONTRACT_COUNTS before = ContractSnapshot();
        for (uint32_t flags : {0u, MEM_ZERO}) {
            ContractCountRequests();
            PlatformFaultArm(seam, 1);
            EXPECT_EQ(MemAllocEx(size, flags), nullptr) << "flags " << flags;
            EXPECT_EQ(PlatformFaultCount(seam), 1u) << "asked once, through its seam";
            EXPECT_EQ(PlatformFaultCount(ContractOtherSeam(size)), 0u);
        }
        PlatformFaultReset();
        MEM_CONTRACT_COUNTS after = ContractSnapshot();
        MemContractExpectDelta(before, after, MEM_CONTRACT_DELTA{});
        EXPECT_EQ(after.common.peakBytesInUse, before.common.peakBytesInUse);
    }
    EXPECT_EQ(memcmp(held, "0123456789", 10), 0);
    EXPECT_EQ(memcmp(held - 4, CONTRACT_HEADER_BYTES, 4), 0);
    EXPECT_EQ(memcmp(held + 10, CONTRACT_TRAILER_BYTES, 4), 0);
    MemFreeAt(&held);
}
