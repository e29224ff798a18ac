// mem_backend.h - where the two guarded allocators get their blocks. One
// backend file provides these, chosen by CMake (JSON_SYSTEM_HEAP):
//   heap_arena.cpp     a heap of our own, made for a tree per file: the
//                      Linux programs (and the ThreadSanitizer build);
//   heap_system.cpp    the system's own services through the platform layer:
//                      on Windows HeapAlloc, LocalAlloc and VirtualAlloc, on
//                      Linux the C library's heap (the AddressSanitizer, fuzz
//                      and memcheck builds, whose tools must see every block).
// Each lists its build switches and its tuning at its top. A backend only
// hands out and takes back blocks: the guard words, the statistics, the lock
// and the fault seams are the allocators' own.
#pragma once

#include <cstdint>

// Any thread may release a block that another made. Requests are of 1 byte
// or more.

// A heap block (json-check) of at least `bytes`, zero-filled when asked; null
// when the heap has none.
void* MemBackendHeapAlloc(uint32_t bytes, bool zero);
// Gives back a block of MemBackendHeapAlloc, `bytes` as asked. False when the
// heap refuses it.
bool MemBackendHeapFree(void* block, uint32_t bytes);

// Local blocks (below MemBackendGranularity) and page blocks (from it on) of
// the page-backed allocator; not promised to be zero.
//   actual  out: the usable size, within 32 bits; written only on success.
void* MemBackendLocalAlloc(uint32_t bytes, uint32_t* actual);
void* MemBackendPageAlloc(uint32_t bytes, uint32_t* actual);
// `bytes` as asked of the matching allocation, `actual` as it reported.
void MemBackendLocalFree(void* block, uint32_t bytes, uint32_t actual);
void MemBackendPageFree(void* block, uint32_t bytes, uint32_t actual);

// The fast paths of the calls above, for an allocator with a slow path of its
// own: what the heap serves from what it holds at hand, with no call made, so
// that the allocator's own fast path needs no registers saved around it.
// They serve requests of up to MEM_BACKEND_TRY_MOST bytes, which is below
// MemBackendGranularity(): a caller leaves larger ones to the full calls
// without asking, and knows that a block they give is a local one.
constexpr uint32_t MEM_BACKEND_TRY_MOST = 1024;
// A block as MemBackendHeapAlloc (not zero-filled) or MemBackendLocalAlloc
// gives it, its usable size through `actual` (written only on success); null,
// with nothing done, when the full call must be made.
void* MemBackendTryAlloc(uint32_t bytes, uint32_t* actual);
// Gives back a block of MemBackendHeapAlloc, MemBackendLocalAlloc or
// MemBackendPageAlloc, `bytes` as asked; false, with nothing done, when the
// full call must be made.
bool MemBackendTryFree(void* block, uint32_t bytes);

// The size from which the page-backed allocator asks for page blocks.
uint32_t MemBackendGranularity();
