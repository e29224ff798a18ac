// mem_page.h - the page-backed guarded allocator of json-pretty and json-compact.
// A request of size bytes takes a system block of total = size + 16 bytes:
// local blocks (total below the allocation granularity) and page blocks (total
// at or above it) from the platform's two services for them. In front of the
// caller's bytes stand the actual size, the total and MEM_HEADER_MAGIC; right
// behind them MEM_TRAILER_MAGIC. Four alignment bytes precede the header, so
// the caller's pointer has the system block's alignment (16 bytes on Linux,
// 8 on 32-bit Windows). Each allocation and each release changes all the
// counters it touches under one acquisition of the spin lock (a locked
// exchange in, a release store out), which is never held across a system call
// or the failure handler.
#pragma once

#include <cstdint>

#include "runtime/mem.h"

constexpr uint32_t MEM_PAGE_FREED_MAGIC = 0xD00FDAAB;
constexpr uint32_t MEM_PAGE_OVERHEAD = 16;  // header words and trailer
constexpr uint32_t MEM_PAGE_ALIGN_PAD = 4;  // bytes of the system block before the header

// flags bits of the state; the programs never set them.
constexpr uint32_t MEM_PAGE_RAISE_ON_DEFAULT = 0x200;
constexpr uint32_t MEM_PAGE_BREAK_ON_NULL_FREE = 0x800;
constexpr uint32_t MEM_PAGE_BREAK_ON_BAD_HEADER = 0x2000;

// The out-of-memory exception's code, kept for the hook.
constexpr uint32_t MEM_STATUS_NO_MEMORY = 0xC0000017;

struct MEM_PAGE_STATE {
    uint32_t bytesInUse;  // actual sizes of live blocks, guard words and slack included
    uint32_t peakBytesInUse;
    uint32_t allocations;
    uint32_t pageAllocations;
    uint32_t badTrailers;
    uint32_t badHeaders;
    uint32_t blocksInUse;
    uint64_t bytesReleased;
    uint64_t bytesAllocated;
    uint32_t flags;
    int32_t lock;  // spin-lock word; 0 = free
    uint32_t handlerContext;
    uint32_t granularity;  // cached; 0 = not yet asked
};

struct MEM_FAILURE_INFO {
    uint32_t needed;     // bytes asked of the system: size + 16
    uint32_t requested;  // bytes asked by the caller
    uint32_t inUse;      // bytesInUse at the failure
    uint32_t context;    // handlerContext
};

// Answers of a failure handler. The programs install no handler of their own,
// so they always run with MemDefaultFailureHandler, and only
// MEM_HANDLER_DEFAULT is ever answered there. The other answers are honoured
// all the same (the allocator's tests install handlers that give each of them
// through MemPageConfigure), so that a handler added later needs no change to
// MemAllocRaw.
constexpr uint32_t MEM_HANDLER_DEFAULT = 0;  // fail (raise first when flags say so)
constexpr uint32_t MEM_HANDLER_RAISE = 1;    // raise, then fail
constexpr uint32_t MEM_HANDLER_RETRY = 2;    // try the system again
constexpr uint32_t MEM_HANDLER_FAIL = 3;     // fail quietly

typedef uint32_t (*MEM_FAILURE_HANDLER)(MEM_FAILURE_INFO* info);

// The handler installed at start: answers MEM_HANDLER_DEFAULT.
uint32_t MemDefaultFailureHandler(MEM_FAILURE_INFO* info);

// What raising the out-of-memory exception does; replaceable. The default
// stops at a trap, as an unhandled exception would end the process. When a
// hook returns, the allocation returns null.
typedef void (*MEM_NO_MEMORY_HOOK)(uint32_t status, uint32_t needed);
extern MEM_NO_MEMORY_HOOK memNoMemoryHook;

// Raises the out-of-memory exception with `needed` as its argument.
void MemRaiseNoMemory(uint32_t needed);

// Installs the failure handler (null: MemDefaultFailureHandler), the context
// it is given and the flags word. Only the allocator's own tests call it, while
// no other thread allocates: the programs never do, so for them the handler is
// the default one and the flags and the context are 0.
void MemPageConfigure(MEM_FAILURE_HANDLER handler, uint32_t context, uint32_t flags);

// Gives a block back: takes the address of the owning pointer and leaves it
// null. A damaged header is counted and the block kept (its size words cannot
// be trusted); a damaged trailer is counted and the block released. Null is fine.
void MemFree(void** owner);

// Allocates without any fill.
//   out  out: the caller's pointer, or null; always written.
// False for a request of 0 bytes and when the system has no memory.
bool MemAllocRaw(uint32_t size, void** out);

// Whether the block behind a caller's pointer is a page block.
bool MemIsPageBlock(const void* pointer);

// A copy of the statistics; each word read atomically.
void MemPageStatistics(MEM_PAGE_STATE* copy);
