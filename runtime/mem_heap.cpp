// mem_heap.cpp - the heap-backed guarded allocator.
#include "runtime/mem_heap.h"

#include <cstring>

#include "platform/platform.h"
#include "runtime/mem_backend.h"
#include "runtime/mem_internal.h"

// The counters as kept: the bytes in use follow from the running totals
// (bytesAllocated - bytesReleased in 32 bits), so that an allocation adds to
// three words and marks `grown`. The peaks are taken at the first release
// after an allocation, from what was in use just before it: between two
// releases the values in use only grow, so the largest of them stands right
// before the next release, or now, which the readers add.
struct MEM_HEAP_COUNTERS {
    int32_t lock;  // spin-lock word; 0 = free
    uint32_t flags;
    uint32_t blocksInUse;
    uint32_t grown;  // nonzero: blocks were made since the peaks were last taken
    uint64_t bytesAllocated;
    uint64_t bytesReleased;
    // Apart from blocksInUse: two neighbours that both grow by one are made
    // one vector add, which takes more instructions than two adds.
    uint32_t allocations;     // resizes included
    uint32_t peakBytesInUse;  // as of the last release after growth
    uint32_t peakBlocksInUse;
    uint32_t resizes;
    uint32_t flaggedAllocations;
    uint32_t zeroFilled;
    uint32_t badHeaders;
    uint32_t badTrailers;
    uint32_t zeroSizeRequests;
    uint32_t nullReleases;
};

static MEM_HEAP_COUNTERS memHeapState;

static void MemHeapLock() {
    PlatformLockTake(&memHeapState.lock);
}

static void MemHeapUnlock() {
    PlatformLockRelease(&memHeapState.lock);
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

// Writes the size and guard words of a heap block of `size` caller's bytes;
// returns the caller's pointer.
__attribute__((always_inline)) static inline unsigned char* MemHeapWriteWords(unsigned char* block,
                                                                              uint32_t size) {
    MemWriteWord(block, size);
    MemWriteWord(block + 4, MEM_HEADER_MAGIC);
    MemWriteWord(block + 8 + size, MEM_TRAILER_MAGIC);
    return block + 8;
}

// Counts a new block of `size` caller's bytes; the caller holds the lock.
__attribute__((always_inline)) static inline void MemHeapCountNew(uint32_t size, uint32_t resultFlags) {
    memHeapState.blocksInUse += 1;
    memHeapState.allocations += 1;
    memHeapState.grown = 1;
    if (resultFlags & MEM_HEAP_RESULT_ZERO) memHeapState.zeroFilled += 1;
    if (resultFlags & MEM_HEAP_RESULT_FLAGGED) memHeapState.flaggedAllocations += 1;
    memHeapState.bytesAllocated += size;
}

// Raises the peaks to what is in use; the caller holds the lock.
__attribute__((noinline)) static void MemHeapTakePeaks() {
    uint32_t bytesInUse = uint32_t(memHeapState.bytesAllocated - memHeapState.bytesReleased);
    memHeapState.peakBytesInUse = MemPeakNow(memHeapState.peakBytesInUse, bytesInUse);
    memHeapState.peakBlocksInUse = MemPeakNow(memHeapState.peakBlocksInUse, memHeapState.blocksInUse);
    memHeapState.grown = 0;
}

// Counts a block of `size` caller's bytes given back to the heap; the caller
// holds the lock.
__attribute__((always_inline)) static inline void MemHeapCountReleased(uint32_t size) {
    // The first release after blocks were made takes the peaks. The byte
    // count is a 32-bit one: with more than 4 GiB live at once, which a
    // 64-bit process can hold, it wraps, and the releases wrap it back.
    if (memHeapState.grown != 0) MemHeapTakePeaks();
    memHeapState.bytesReleased += size;
    // Last, so that nothing is kept across the call for the rare break.
    if (memHeapState.blocksInUse == 0) PlatformDebugBreak();
    memHeapState.blocksInUse -= 1;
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
        newPointer = MemHeapWriteWords(static_cast<unsigned char*>(heapBlock), size);

        MemHeapLock();
        MemHeapCountNew(size, resultFlags);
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
                    MemHeapCountReleased(oldSize);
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

// The whole of an allocation with flags: every case the fast path of MemAlloc
// leaves.
__attribute__((noinline)) void* MemAllocEx(uint32_t size, uint32_t flags) {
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
    // The fast path: a block the heap has at hand, with no call made. Only
    // MEM_ZERO of the state's flags would change what it does, and the
    // state's flags never hold it.
    uint32_t usable = 0;
    void* heapBlock = nullptr;
    if (size - 1 < MEM_BACKEND_TRY_MOST - MEM_HEAP_OVERHEAD && !PlatformFaultArmed(PLATFORM_FAULT_HEAP))
        heapBlock = MemBackendTryAlloc(size + MEM_HEAP_OVERHEAD, &usable);
    if (heapBlock == nullptr) return MemAllocEx(size, memHeapState.flags);
    unsigned char* pointer = MemHeapWriteWords(static_cast<unsigned char*>(heapBlock), size);
    MemHeapLock();
    MemHeapCountNew(size, 0);
    MemHeapUnlock();
    return pointer;
}

// The release of null and of a block whose guard words are not both intact:
// the whole of MemFree.
__attribute__((noinline)) static void MemHeapFreeSlow(void* block) {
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

// The rest of a release whose guard words were checked and marked freed but
// that the heap does not take back at hand.
__attribute__((noinline)) static void MemHeapPutSlow(unsigned char* pointer, uint32_t size) {
    bool released = MemHeapPut(size + MEM_HEAP_OVERHEAD, pointer - 8);
    MemHeapLock();
    if (released) MemHeapCountReleased(size);
    MemHeapUnlock();
}

// MemHeapCountReleased where it takes the peaks or breaks, then the unlock:
// a tail call, so that the fast path keeps no frame for it.
__attribute__((noinline)) static void MemHeapCountReleasedRare(uint32_t size) {
    MemHeapCountReleased(size);
    MemHeapUnlock();
}

// The whole of a release, inlined into both entries.
__attribute__((always_inline)) static inline void MemHeapFree(void* block) {
    // The fast path: both guard words intact and the block taken back at hand.
    unsigned char* pointer = static_cast<unsigned char*>(block);
    if (pointer == nullptr || MemReadWord(pointer - 4) != MEM_HEADER_MAGIC) return MemHeapFreeSlow(block);
    uint32_t size = MemReadWord(pointer - 8);
    if (MemReadWord(pointer + size) != MEM_TRAILER_MAGIC) return MemHeapFreeSlow(block);
    // Marked before the heap takes it: its free list's link goes over the words in front.
    MemWriteWord(pointer - 4, MEM_HEAP_FREED_MAGIC);
    MemWriteWord(pointer + size, MEM_HEAP_FREED_MAGIC);
    if (!MemBackendTryFree(pointer - 8, size + MEM_HEAP_OVERHEAD)) return MemHeapPutSlow(pointer, size);
    MemHeapLock();
    if (memHeapState.grown != 0 || memHeapState.blocksInUse == 0) return MemHeapCountReleasedRare(size);
    memHeapState.bytesReleased += size;
    memHeapState.blocksInUse -= 1;
    MemHeapUnlock();
}

// The entries stay calls: their fast path is not copied into every caller.
__attribute__((noinline)) void MemFree(void* block) {
    MemHeapFree(block);
}

__attribute__((noinline)) void MemRelease(void* block) {
    MemHeapFree(block);
}

// The interface's record of the counters as kept; the caller holds the lock.
// The lock word, which spinning threads touch meanwhile, is not copied.
static void MemHeapCopyState(MEM_HEAP_STATE* copy) {
    const MEM_HEAP_COUNTERS& kept = memHeapState;
    copy->lock = 0;
    copy->flags = kept.flags;
    copy->bytesInUse = uint32_t(kept.bytesAllocated - kept.bytesReleased);
    copy->blocksInUse = kept.blocksInUse;
    copy->peakBytesInUse = MemPeakNow(kept.peakBytesInUse, copy->bytesInUse);
    copy->peakBlocksInUse = MemPeakNow(kept.peakBlocksInUse, copy->blocksInUse);
    copy->allocations = kept.allocations;
    copy->resizes = kept.resizes;
    copy->flaggedAllocations = kept.flaggedAllocations;
    copy->zeroFilled = kept.zeroFilled;
    copy->badHeaders = kept.badHeaders;
    copy->badTrailers = kept.badTrailers;
    copy->zeroSizeRequests = kept.zeroSizeRequests;
    copy->nullReleases = kept.nullReleases;
    copy->bytesAllocated = kept.bytesAllocated;
    copy->bytesReleased = kept.bytesReleased;
}

void MemHeapStatistics(MEM_HEAP_STATE* copy) {
    MemHeapLock();
    MemHeapCopyState(copy);
    MemHeapUnlock();
}

void MemCounts(MEM_COUNTS* counts) {
    MEM_HEAP_STATE state;
    MemHeapStatistics(&state);
    MemCopyCounts(state, counts);
}
