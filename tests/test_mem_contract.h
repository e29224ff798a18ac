// test_mem_contract.h - the contract that both guarded allocators keep
// (runtime/mem.h), tested by one table in test_mem_contract.cpp and one stress
// run in test_mem_threads.cpp. Both files are compiled into both suites, so
// the same rows run against the heap-backed allocator (check_tests) and the
// page-backed one (rewrite_tests). The tests use only runtime/mem.h; what they
// need to know of the allocator they run against comes from one record,
// memContractAllocator, which each allocator's own test file defines
// (test_mem_heap.cpp, test_mem_page.cpp) from that allocator's header.
#pragma once

#include <cstdint>

#include "runtime/mem.h"

// Selects an allocator's column where the rows say what each one does.
enum MEM_CONTRACT_KIND { MEM_CONTRACT_HEAP_BACKED, MEM_CONTRACT_PAGE_BACKED, MEM_CONTRACT_KINDS };

// Counters that only one of the two allocators keeps. The tests tally every
// one of them and compare those that the linked allocator keeps.
enum MEM_CONTRACT_OWN {
    MEM_OWN_RESIZES,        // blocks moved to a new size
    MEM_OWN_ZERO_FILLED,    // blocks handed out with MEM_ZERO
    MEM_OWN_ZERO_SIZE,      // requests of 0 bytes
    MEM_OWN_NULL_RELEASES,  // releases of null
    MEM_OWN_PAGE_BLOCKS,    // page blocks handed out
    MEM_OWN_COUNTERS
};

// The sizes at which the page-backed allocator starts to hand out page blocks
// (the total, size + 16, reaches the 64 KiB granularity). The tables place
// sizes on both sides of it for either allocator.
constexpr uint32_t MEM_CONTRACT_PAGE_FROM = 0x10000 - 16;

// What the contract leaves to each allocator.
struct MEM_CONTRACT_ALLOCATOR {
    const char* name;
    MEM_CONTRACT_KIND kind;
    uint32_t alignment;  // of every caller's pointer; at least that of a pointer and a double
    // Bytes asked of the system beyond the caller's: every size from
    // 2^32 - overhead on is refused before the system is asked.
    uint32_t overhead;
    // Sizes from here on are asked of the system through PLATFORM_FAULT_PAGE,
    // smaller ones through PLATFORM_FAULT_HEAP; 0 when every size goes through
    // PLATFORM_FAULT_HEAP.
    uint32_t pageFrom;
    // The bytes that MEM_COUNTS adds to bytesInUse for the live block `block`
    // of `size` bytes.
    uint32_t (*countedBytes)(const void* block, uint32_t size);
    // Checks the allocator's own words in front of a live block of `size`
    // bytes: null when they are as it wrote them, else what is wrong.
    const char* (*checkOwnWords)(const void* block, uint32_t size);
    // Moves `*block` to a new size, keeping its first bytes, counted as one
    // allocation and one release; null for an allocator that has no such call.
    bool (*resize)(uint32_t size, uint32_t flags, void** block);
    // Fills every counter of MEM_CONTRACT_OWN that the allocator keeps, as
    // `keeps` says.
    void (*ownCounts)(uint64_t counts[MEM_OWN_COUNTERS]);
    bool keeps[MEM_OWN_COUNTERS];
    // Reads the allocator's own statistics while other threads allocate:
    // null when the copy is consistent in itself, else what is wrong.
    const char* (*watchOwn)();
};

// The allocator that the suite links.
extern const MEM_CONTRACT_ALLOCATOR memContractAllocator;

// A guard or size word of a block, at any byte offset: its bytes least
// significant first, as the block layout defines them on every machine (the
// header magic is DE AD BA BE), never the machine's own order.
inline uint32_t MemContractReadWord(const void* at) {
    const unsigned char* bytes = static_cast<const unsigned char*>(at);
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}
inline void MemContractWriteWord(void* at, uint32_t word) {
    unsigned char* bytes = static_cast<unsigned char*>(at);
    for (int i = 0; i < 4; i++)
        bytes[i] = (unsigned char)(word >> (8 * i));
}

// The guard words: what each allocator does with a block whose guard word it
// finds damaged on release. The one place where the two differ by design: the
// heap-backed one keeps any damaged block; the page-backed one keeps a block
// with a damaged header (its size words cannot be trusted) but releases one
// with a damaged trailer.
enum MEM_CONTRACT_GUARD { MEM_GUARD_HEADER, MEM_GUARD_TRAILER, MEM_GUARDS };
extern const bool memContractKeepsDamaged[MEM_GUARDS][MEM_CONTRACT_KINDS];

// Every counter of the linked allocator: the shared ones and its own.
struct MEM_CONTRACT_COUNTS {
    MEM_COUNTS common;
    uint64_t own[MEM_OWN_COUNTERS];
};
void MemContractCounts(MEM_CONTRACT_COUNTS* counts);

// How much a test expects each counter to move; every other stays as it was.
struct MEM_CONTRACT_DELTA {
    int64_t blocksInUse;
    int64_t bytesInUse;
    int64_t allocations;
    int64_t badHeaders;
    int64_t badTrailers;
    int64_t bytesAllocated;
    int64_t bytesReleased;
    int64_t own[MEM_OWN_COUNTERS];
};

// Compares every counter (the peak aside) with what the test expected; the
// counters of MEM_CONTRACT_OWN only where the linked allocator keeps them.
void MemContractExpectDelta(const MEM_CONTRACT_COUNTS& before, const MEM_CONTRACT_COUNTS& after,
                            const MEM_CONTRACT_DELTA& delta);
