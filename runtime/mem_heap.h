// mem_heap.h - the heap-backed guarded allocator of json-check.
// Every block comes from the process heap as size + 12 bytes: the size and
// MEM_HEADER_MAGIC in front of the caller's bytes, MEM_TRAILER_MAGIC behind
// them. One primitive, MemResize, allocates, moves and releases; every change
// to the statistics is made under one spin lock, never held across a heap call.
// A damaged block is counted and never handed back to the heap.
#pragma once

#include <cstdint>

#include "runtime/mem.h"

constexpr uint32_t MEM_HEAP_FREED_MAGIC = 0x0DF0ADBA;
constexpr uint32_t MEM_HEAP_OVERHEAD = 12;

// flags bits of the state; the program never sets them.
constexpr uint32_t MEM_HEAP_BREAK_ON_NULL_FREE = 2;
constexpr uint32_t MEM_HEAP_BREAK_ON_ZERO_SIZE = 4;

// resultFlags bits that MemHeapGet may report back.
constexpr uint32_t MEM_HEAP_RESULT_ZERO = 1;
constexpr uint32_t MEM_HEAP_RESULT_FLAGGED = 2;

struct MEM_HEAP_STATE {
    int32_t lock;  // spin-lock word; 0 = free
    uint32_t flags;
    uint32_t bytesInUse;  // sizes as the callers asked them
    uint32_t peakBytesInUse;
    uint32_t blocksInUse;
    uint32_t peakBlocksInUse;
    uint32_t allocations;  // resizes included
    uint32_t resizes;      // resizes that copied into a new block
    uint32_t flaggedAllocations;
    uint32_t zeroFilled;
    uint32_t badHeaders;
    uint32_t badTrailers;
    uint32_t zeroSizeRequests;
    uint32_t nullReleases;
    uint64_t bytesAllocated;
    uint64_t bytesReleased;
};

// Gives a block back: the block itself, which the caller then clears in its
// own pointer. Both guard words are checked first; a damaged block is counted
// and kept. Null is counted (nullReleases) and otherwise ignored.
void MemFree(void* block);

// Makes, moves or releases the block that `*pointer` holds:
//   - `*pointer` null and `size` > 0: a new block (a plain allocation);
//   - `size` 0: releases the old block and stores null;
//   - both: a new block with the first min(old, size) bytes of the old one,
//     which is then released.
// Only MEM_ZERO of `flags` counts, and only for the new block. When the heap
// has no memory, returns false and changes nothing. A damaged old block is
// counted, neither copied nor released, and `*pointer` still receives the new
// block (or null).
bool MemResize(uint32_t size, uint32_t flags, void** pointer);

// The heap back-end under MemResize.
//   block  out: the new heap block, or null.
// `resultFlags` comes in with MEM_HEAP_RESULT_ZERO for a zero-filled request.
bool MemHeapGet(uint32_t bytes, uint32_t* resultFlags, void** block);
bool MemHeapPut(uint32_t bytes, void* block);

// A copy of the statistics, taken under the lock.
void MemHeapStatistics(MEM_HEAP_STATE* copy);
