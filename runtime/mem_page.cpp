// mem_page.cpp - the page-backed guarded allocator.
#include "runtime/mem_page.h"

#include <cstring>

#include "platform/platform.h"
#include "runtime/mem_backend.h"
#include "runtime/mem_internal.h"

// The counters as kept: what is in use follows from the running totals
// (bytesInUse is bytesAllocated - bytesReleased in 32 bits, blocksInUse is
// allocations - releases), so that an allocation adds to two words and marks
// `grown`. The peak is taken at the first release after an allocation, from
// what was in use just before it: between two releases the bytes in use only
// grow, so their largest value stands right before the next release, or now,
// which the reader adds.
struct MEM_PAGE_COUNTERS {
    uint32_t allocations;
    uint32_t releases;
    uint64_t bytesAllocated;  // actual sizes, guard words and slack included
    uint64_t bytesReleased;
    uint32_t grown;           // nonzero: blocks were made since the peak was last taken
    uint32_t peakBytesInUse;  // as of the last release after growth
    uint32_t pageAllocations;
    uint32_t badTrailers;
    uint32_t badHeaders;
    uint32_t flags;
    int32_t lock;  // spin-lock word; 0 = free
    uint32_t handlerContext;
    uint32_t granularity;  // cached; 0 = not yet asked
};

static MEM_PAGE_COUNTERS memPageState;
static MEM_FAILURE_HANDLER memFailureHandler = MemDefaultFailureHandler;

static void MemPageTrapHook(uint32_t status, uint32_t needed) {
    (void)status;
    (void)needed;
    PlatformDebugBreak();
}

MEM_NO_MEMORY_HOOK memNoMemoryHook = MemPageTrapHook;

uint32_t MemDefaultFailureHandler(MEM_FAILURE_INFO* info) {
    (void)info;
    return MEM_HANDLER_DEFAULT;
}

void MemRaiseNoMemory(uint32_t needed) {
    memNoMemoryHook(MEM_STATUS_NO_MEMORY, needed);
}

void MemPageConfigure(MEM_FAILURE_HANDLER handler, uint32_t context, uint32_t flags) {
    memFailureHandler = handler != nullptr ? handler : MemDefaultFailureHandler;
    memPageState.handlerContext = context;
    memPageState.flags = flags;
}

static inline int32_t* MemPageWord(uint32_t* field) {
    return reinterpret_cast<int32_t*>(field);
}

static uint32_t MemPageRead(uint32_t* field) {
    return uint32_t(PlatformAtomicLoad(MemPageWord(field)));
}

static void MemPageLock() {
    PlatformLockTake(&memPageState.lock);
}

static void MemPageUnlock() {
    PlatformLockRelease(&memPageState.lock);
}

static uint32_t MemPageGranularity() {
    // Read and written without the lock: every writer stores the same value.
    uint32_t granularity = MemPageRead(&memPageState.granularity);
    if (granularity == 0) {
        granularity = MemBackendGranularity();
        PlatformAtomicStore(MemPageWord(&memPageState.granularity), int32_t(granularity));
    }
    return granularity;
}

// Raises the peak to the bytes in use; the caller holds the lock.
__attribute__((noinline)) static void MemPageTakePeak() {
    uint32_t bytesInUse = uint32_t(memPageState.bytesAllocated - memPageState.bytesReleased);
    memPageState.peakBytesInUse = MemPeakNow(memPageState.peakBytesInUse, bytesInUse);
    memPageState.grown = 0;
}

// Counts a new system block of `actual` usable bytes and writes its words;
// returns the caller's pointer.
__attribute__((always_inline)) static inline void* MemPageMade(unsigned char* system, uint32_t total,
                                                               uint32_t actual, bool page) {
    unsigned char* block = system + MEM_PAGE_ALIGN_PAD;
    MemWriteWord(block + 8, MEM_HEADER_MAGIC);
    MemWriteWord(block, actual);
    MemWriteWord(block + 4, total);
    MemWriteWord(block + total - 4, MEM_TRAILER_MAGIC);

    // One acquisition of the lock for every counter the allocation changes;
    // the words first, so that the wait for a held lock keeps little.
    MemPageLock();
    if (page) memPageState.pageAllocations += 1;
    memPageState.allocations += 1;
    memPageState.bytesAllocated += actual;
    memPageState.grown = 1;
    MemPageUnlock();
    return block + 12;
}

__attribute__((noinline)) bool MemAllocRaw(uint32_t size, void** out) {
    *out = nullptr;
    if (size == 0) return false;
    // The total, and the system request with its alignment bytes, must not wrap.
    if (size > 0xFFFFFFFFu - MEM_PAGE_OVERHEAD - MEM_PAGE_ALIGN_PAD) return false;
    uint32_t total = size + MEM_PAGE_OVERHEAD;
    unsigned char* system = nullptr;
    uint32_t actual = 0;
    bool page = false;
    for (;;) {
        page = total >= MemPageGranularity();
        uint32_t request = total + MEM_PAGE_ALIGN_PAD;
        if (!PlatformFaultHit(page ? PLATFORM_FAULT_PAGE : PLATFORM_FAULT_HEAP)) {
            system = static_cast<unsigned char*>(page ? MemBackendPageAlloc(request, &actual)
                                                      : MemBackendLocalAlloc(request, &actual));
        }
        if (system != nullptr) break;
        MEM_FAILURE_INFO info;
        info.needed = total;
        info.requested = size;
        MemPageLock();
        info.inUse = uint32_t(memPageState.bytesAllocated - memPageState.bytesReleased);
        MemPageUnlock();
        info.context = memPageState.handlerContext;
        uint32_t answer = memFailureHandler(&info);
        if (answer == MEM_HANDLER_RETRY) continue;
        if (answer == MEM_HANDLER_DEFAULT) {
            if (memPageState.flags & MEM_PAGE_RAISE_ON_DEFAULT) MemRaiseNoMemory(total);
        } else if (answer == MEM_HANDLER_RAISE) {
            MemRaiseNoMemory(total);
        } else if (answer != MEM_HANDLER_FAIL) {
            PlatformDebugBreak();
        }
        return false;
    }
    *out = MemPageMade(system, total, actual, page);
    return true;
}

bool MemIsPageBlock(const void* pointer) {
    const unsigned char* caller = static_cast<const unsigned char*>(pointer);
    return MemReadWord(caller - 8) >= MemPageGranularity();
}

__attribute__((noinline)) void* MemAllocEx(uint32_t size, uint32_t flags) {
    void* pointer = nullptr;
    if (!MemAllocRaw(size, &pointer)) return nullptr;
    // Neither kind of system block is promised to be zero (a reused one is not).
    if (flags & MEM_ZERO) memset(pointer, 0, size);
    return pointer;
}

void* MemAlloc(uint32_t size) {
    // The fast path: a local block that the heap has at hand, with no call
    // made; the backend serves it only below the granularity. An armed fault
    // seam leaves it to MemAllocRaw.
    uint32_t total = size + MEM_PAGE_OVERHEAD;
    uint32_t actual = 0;
    void* system = nullptr;
    if (size - 1 < MEM_BACKEND_TRY_MOST - MEM_PAGE_OVERHEAD - MEM_PAGE_ALIGN_PAD &&
        !PlatformFaultArmed(PLATFORM_FAULT_HEAP))
        system = MemBackendTryAlloc(total + MEM_PAGE_ALIGN_PAD, &actual);
    if (system == nullptr) return MemAllocEx(size, 0);
    return MemPageMade(static_cast<unsigned char*>(system), total, actual, false);
}

// The release of null and of a block with a damaged header.
__attribute__((noinline)) static void MemPageFreeRare(unsigned char* pointer) {
    if (pointer == nullptr) {
        if (memPageState.flags & MEM_PAGE_BREAK_ON_NULL_FREE) PlatformDebugBreak();
        return;
    }
    MemPageLock();
    memPageState.badHeaders += 1;
    MemPageUnlock();
    if (memPageState.flags & MEM_PAGE_BREAK_ON_BAD_HEADER) PlatformDebugBreak();
    // left allocated: its size words cannot be trusted
}

// Gives a system block back in full, as a local or a page block by its size.
__attribute__((noinline)) static void MemPageGiveBack(unsigned char* system, uint32_t request,
                                                      uint32_t actual) {
    if (request - MEM_PAGE_ALIGN_PAD < MemPageGranularity()) {
        MemBackendLocalFree(system, request, actual);
    } else {
        MemBackendPageFree(system, request, actual);
    }
}

// The release of a block whose header is intact: `badTrailer` counted, the
// block marked freed, then given back to the backend: at hand where it takes
// it so (`atHand`), else in full as a local block or, not `local`, a page block.
__attribute__((always_inline)) static inline void MemPageRelease(unsigned char* block, uint32_t actual,
                                                                 uint32_t total, bool badTrailer, bool local,
                                                                 bool atHand) {
    MemWriteWord(block + 8, MEM_PAGE_FREED_MAGIC);
    MemWriteWord(block + total - 4, MEM_PAGE_FREED_MAGIC);
    MemPageLock();
    if (badTrailer) memPageState.badTrailers += 1;
    if (memPageState.grown != 0) MemPageTakePeak();
    memPageState.releases += 1;
    memPageState.bytesReleased += actual;
    MemPageUnlock();
    unsigned char* system = block - MEM_PAGE_ALIGN_PAD;
    uint32_t request = total + MEM_PAGE_ALIGN_PAD;  // as MemAllocRaw asked for it
    if (atHand) {
        if (!MemBackendTryFree(system, request)) MemPageGiveBack(system, request, actual);
    } else if (local) {
        MemBackendLocalFree(system, request, actual);
    } else {
        MemBackendPageFree(system, request, actual);
    }
}

// The rest of a release that the fast path leaves: a damaged trailer.
__attribute__((noinline)) static void MemPageFreeSlow(unsigned char* block, uint32_t actual, uint32_t total,
                                                      bool badTrailer) {
    MemPageRelease(block, actual, total, badTrailer, total < MemPageGranularity(), false);
}

// The whole of a release, inlined into both entries.
__attribute__((always_inline)) static inline void MemPageFree(unsigned char* pointer) {
    if (pointer == nullptr || MemReadWord(pointer - 4) != MEM_HEADER_MAGIC) return MemPageFreeRare(pointer);
    unsigned char* block = pointer - 12;
    uint32_t actual = MemReadWord(block);
    uint32_t total = MemReadWord(block + 4);
    bool badTrailer = MemReadWord(block + total - 4) != MEM_TRAILER_MAGIC;
    // The fast path: an intact block, which the heap may take at hand.
    if (badTrailer) return MemPageFreeSlow(block, actual, total, badTrailer);
    MemPageRelease(block, actual, total, false, false, true);
}

// The entries stay calls: their fast path is not copied into every caller.
__attribute__((noinline)) void MemFree(void** owner) {
    unsigned char* pointer = static_cast<unsigned char*>(*owner);
    *owner = nullptr;
    MemPageFree(pointer);
}

__attribute__((noinline)) void MemRelease(void* block) {
    MemPageFree(static_cast<unsigned char*>(block));
}

void MemPageStatistics(MEM_PAGE_STATE* copy) {
    // Field by field: the lock word, which waiting threads read and write
    // meanwhile, is not copied, and the granularity is read atomically.
    MemPageLock();
    copy->bytesInUse = uint32_t(memPageState.bytesAllocated - memPageState.bytesReleased);
    copy->peakBytesInUse = MemPeakNow(memPageState.peakBytesInUse, copy->bytesInUse);
    copy->allocations = memPageState.allocations;
    copy->pageAllocations = memPageState.pageAllocations;
    copy->badTrailers = memPageState.badTrailers;
    copy->badHeaders = memPageState.badHeaders;
    copy->blocksInUse = memPageState.allocations - memPageState.releases;
    copy->bytesReleased = memPageState.bytesReleased;
    copy->bytesAllocated = memPageState.bytesAllocated;
    copy->flags = memPageState.flags;
    copy->handlerContext = memPageState.handlerContext;
    MemPageUnlock();
    copy->lock = 0;
    copy->granularity = MemPageRead(&memPageState.granularity);
}

void MemCounts(MEM_COUNTS* counts) {
    MEM_PAGE_STATE state;
    MemPageStatistics(&state);
    MemCopyCounts(state, counts);
}
