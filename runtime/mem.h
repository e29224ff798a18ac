// mem.h - the allocator interface that every block of every program goes through.
// Each program links exactly one allocator behind it: the heap-backed one
// (json-check, mem_heap.h) or the page-backed one (the rewriters, mem_page.h).
// Every block carries MEM_HEADER_MAGIC right in front of the caller's bytes and
// MEM_TRAILER_MAGIC right behind them; a release checks both and counts damage.
// Caller pointers are aligned for any record, pointer or double stored in them.
// The JSON library and the tools use only what is declared here, so they are
// built once and linked with either allocator.
#pragma once

#include <cstdint>

constexpr uint32_t MEM_ZERO = 1;  // MemAllocEx: the caller's bytes start as zero

constexpr uint32_t MEM_HEADER_MAGIC = 0xBEBAADDE;
constexpr uint32_t MEM_TRAILER_MAGIC = 0xADDEBEBA;

// A block of at least `size` bytes, owned by the caller and released with
// MemFreeAt; null when there is no memory or `size` is 0.
void* MemAlloc(uint32_t size);

// MemAlloc with a flags word whose bit MEM_ZERO asks for zero-filled bytes.
// Only the allocators themselves and their tests pass flags.
void* MemAllocEx(uint32_t size, uint32_t flags);

// Gives a block back to the allocator the program links: its MemFree, which
// the two allocators declare differently (the page-backed one takes the
// owner's address, the heap-backed one the block). Null is fine.
void MemRelease(void* block);

// Releases the block that `*owner` holds and leaves `*owner` null.
template <typename T>
inline void MemFreeAt(T** owner) {
    void* block = *owner;
    *owner = nullptr;
    MemRelease(block);
}

// The counters that both allocators keep, as one record.
struct MEM_COUNTS {
    uint32_t blocksInUse;
    uint32_t bytesInUse;      // as the allocator counts them: the heap-backed one the
    uint32_t peakBytesInUse;  // sizes asked for, the page-backed one usable sizes
    uint32_t allocations;
    uint32_t badHeaders;
    uint32_t badTrailers;
    uint64_t bytesAllocated;
    uint64_t bytesReleased;
};

// The counters of the linked allocator, read under its lock.
//   counts  out: always written.
void MemCounts(MEM_COUNTS* counts);

// The number of live blocks of the linked allocator, read under its lock, so
// that a test can assert that a pass left nothing behind.
inline uint32_t MemLiveBlocks() {
    MEM_COUNTS counts;
    MemCounts(&counts);
    return counts.blocksInUse;
}
