// mem_heap.cpp - the heap-backed guarded allocator.
#include "runtime/mem_heap.h"

#include <cstddef>
#include <cstring>

#include "platform/platform.h"
#include "runtime/mem_backend.h"
#include "runtime/mem_internal.h"

static MEM_HEAP_STATE memHeapState;

static void MemHeapLock() {
    MemSpinLock(&memHeapState.lock);
}

static void MemHeapUnlock() {
    MemSpinUnlock(&memHeapState.lock);
}

bool MemHeapGet(uint32_t bytes, uint32_t* resultFlags, void** block) {
    void* heapBlock = PlatformFaultHit(PLATFORM_FAULT_HEAP)
                          ? nullptr
                          : MemBackendHeapAlloc(bytes, (*resultFlags & MEM_HEAP_RESULT_ZERO) != 0);
    *block = heapBlock;
    return heapBlock != nullptr;
}

bool MemHeapPut(uint32_t bytes, void* block) {
    return MemBackendHeapFree(block, bytes);
}

// The body of MemResize, inlined into MemAllocEx and MemFree as well: there
// one of the two halves falls away at compile time.
__attribute__((always_inline)) static inline bool MemHeapResize(uint32_t size, uint32_t flags,
                                                                void** pointer) {
    unsigned char* oldPointer = static_cast<unsigned char*>(*pointer);
    unsigned char* newPointer = nullptr;
    bool result = false;

    if (size != 0) {
        if (size > 0xFFFFFFFFu - MEM_HEAP_OVERHEAD) return false;  // the block size must not wrap
        uint32_t resultFlags = (flags & MEM_ZERO) ? MEM_HEAP_RESULT_ZERO : 0;
        void* heapBlock = nullptr;
        if (!MemHeapGet(size + MEM_HEAP_OVERHEAD, &resultFlags, &heapBlock)) return false;
        unsigned char* block = static_cast<unsigned char*>(heapBlock);
        MemWriteWord(block, size);
        MemWriteWord(block + 4, MEM_HEADER_MAGIC);
        MemWriteWord(block + 8 + size, MEM_TRAILER_MAGIC);
        newPointer = block + 8;

        MemHeapLock();
        memHeapState.bytesInUse += size;
        if (memHeapState.bytesInUse > memHeapState.peakBytesInUse) {
            memHeapState.peakBytesInUse = memHeapState.bytesInUse;
        }
        memHeapState.blocksInUse += 1;
        if (memHeapState.blocksInUse > memHeapState.peakBlocksInUse) {
            memHeapState.peakBlocksInUse = memHeapState.blocksInUse;
        }
        memHeapState.allocations += 1;
        if (resultFlags & MEM_HEAP_RESULT_ZERO) memHeapState.zeroFilled += 1;
        if (resultFlags & MEM_HEAP_RESULT_FLAGGED) memHeapState.flaggedAllocations += 1;
        memHeapState.bytesAllocated += size;
        MemHeapUnlock();
        result = true;
    }

    if (oldPointer != nullptr) {
        if (MemReadWord(oldPointer - 4) != MEM_HEADER_MAGIC) {
            MemHeapLock();
            memHeapState.badHeaders += 1;
            MemHeapUnlock();
        } else {
            uint32_t oldSize = MemReadWord(oldPointer - 8);
            if (MemReadWord(oldPointer + oldSize) != MEM_TRAILER_MAGIC) {
                MemHeapLock();
                memHeapState.badTrailers += 1;
                MemHeapUnlock();
            } else {
                if (newPointer != nullptr) memcpy(newPointer, oldPointer, oldSize < size ? oldSize : size);
                MemWriteWord(oldPointer - 4, MEM_HEAP_FREED_MAGIC);
                MemWriteWord(oldPointer + oldSize, MEM_HEAP_FREED_MAGIC);
                bool released = MemHeapPut(oldSize + MEM_HEAP_OVERHEAD, oldPointer - 8);
                // One acquisition for the release and, in a resize, the copy.
                MemHeapLock();
                if (newPointer != nullptr) memHeapState.resizes += 1;
                if (released) {
                    // A 32-bit count: with more than 4 GiB live at once, which a
                    // 64-bit process can hold, it wraps, and the releases wrap it back.
                    memHeapState.bytesInUse -= oldSize;
                    if (memHeapState.blocksInUse == 0) PlatformDebugBreak();
                    memHeapState.blocksInUse -= 1;
                    memHeapState.bytesReleased += oldSize;
                    result = true;
                }
                MemHeapUnlock();
            }
        }
    }

    *pointer = newPointer;
    return result;
}

bool MemResize(uint32_t size, uint32_t flags, void** pointer) {
    return MemHeapResize(size, flags, pointer);
}

void* MemAllocEx(uint32_t size, uint32_t flags) {
    if (size == 0) {
        MemHeapLock();
        memHeapState.zeroSizeRequests += 1;
        MemHeapUnlock();
        if (flags & MEM_HEAP_BREAK_ON_ZERO_SIZE) PlatformDebugBreak();
        return nullptr;
    }
    void* pointer = nullptr;
    return MemHeapResize(size, flags, &pointer) ? pointer : nullptr;
}

void* MemAlloc(uint32_t size) {
    return MemAllocEx(size, memHeapState.flags);
}

void MemFree(void* block) {
    if (block == nullptr) {
        MemHeapLock();
        memHeapState.nullReleases += 1;
        MemHeapUnlock();
        if (memHeapState.flags & MEM_HEAP_BREAK_ON_NULL_FREE) PlatformDebugBreak();
        return;
    }
    void* copy = block;
    MemHeapResize(0, memHeapState.flags, &copy);
}

void MemRelease(void* block) {
    MemFree(block);
}

void MemHeapStatistics(MEM_HEAP_STATE* copy) {
    // Everything but the lock word, which spinning threads touch meanwhile.
    const size_t skip = offsetof(MEM_HEAP_STATE, flags);
    MemHeapLock();
    memcpy(reinterpret_cast<char*>(copy) + skip, reinterpret_cast<const char*>(&memHeapState) + skip,
           sizeof(MEM_HEAP_STATE) - skip);
    MemHeapUnlock();
    copy->lock = 0;
}

void MemCounts(MEM_COUNTS* counts) {
    MemHeapLock();
    MemCopyCounts(memHeapState, counts);
    MemHeapUnlock();
}
