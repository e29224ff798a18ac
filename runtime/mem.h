// mem.h - the allocator interface that every block of every program goes through.
// Each program links exactly one allocator behind it: the heap-backed one
// (json-check, mem_heap.h) or the page-backed one (the rewriters, mem_page.h).
// Every block carries MEM_HEADER_MAGIC right in front of the caller's bytes and
// MEM_TRAILER_MAGIC right behind them; a release checks both and counts damage.
// Caller pointers are aligned for any record, pointer or double stored in them.
#pragma once

#include <cstdint>

constexpr uint32_t MEM_ZERO = 1;  // MemAllocEx: the caller's bytes start as zero

constexpr uint32_t MEM_HEADER_MAGIC = 0xBEBAADDE;
constexpr uint32_t MEM_TRAILER_MAGIC = 0xADDEBEBA;

// A block of at least `size` bytes, owned by the caller and released with
// MemFree; null when there is no memory or `size` is 0.
void* MemAlloc(uint32_t size);

// MemAlloc with a flags word whose bit MEM_ZERO asks for zero-filled bytes.
// Only the allocators themselves and their tests pass flags.
void* MemAllocEx(uint32_t size, uint32_t flags);

// Gives a block back. The two allocators differ here: the page-backed one
// takes the address of the owning pointer and clears it; the heap-backed one
// takes the block itself, and its caller clears its own pointer. Null is fine.
// Code shared by all programs releases through MemFreeAt, which does either.
#if MEM_FREE_CLEARS_OWNER
void MemFree(void** owner);
#else
void MemFree(void* block);
#endif

// Releases the block that `*owner` holds and leaves `*owner` null, whichever
// allocator the program links.
template <typename T>
inline void MemFreeAt(T** owner) {
#if MEM_FREE_CLEARS_OWNER
    void* block = *owner;
    *owner = nullptr;
    MemFree(&block);
#else
    void* block = *owner;
    *owner = nullptr;
    MemFree(block);
#endif
}

// The number of live blocks of the linked allocator, read under its lock, so
// that a test can assert that a pass left nothing behind.
uint32_t MemLiveBlocks();
