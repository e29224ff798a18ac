// mem_internal.h - what the two allocators share: the spin lock over their
// statistics and the access to guard words. Only mem_heap.cpp and mem_page.cpp
// include it; nothing here allocates or calls the system.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "runtime/mem.h"

// Takes the spin lock whose word is `*lock` (0 = free): one locked exchange
// when it is free; a waiter only reads the word until it looks free. Never
// held across a system call: the holder only updates counters.
inline void MemSpinLock(int32_t* lock) {
    while (!PlatformLockTry(lock)) {
        while (PlatformAtomicLoad(lock) != 0)
            PlatformSpinPause();
    }
}

// Gives the lock back: a release store, no locked instruction.
inline void MemSpinUnlock(int32_t* lock) {
    PlatformLockRelease(lock);
}

// Guard and size words sit at any byte offset (a trailer follows the caller's
// last byte), so they are read and written bytewise.
inline uint32_t MemReadWord(const unsigned char* at) {
    uint32_t word;
    memcpy(&word, at, 4);
    return word;
}

inline void MemWriteWord(unsigned char* at, uint32_t word) {
    memcpy(at, &word, 4);
}

// The counters that both allocators' state records hold under the same names,
// copied into the interface's record; the caller holds the lock.
template <typename STATE>
inline void MemCopyCounts(const STATE& state, MEM_COUNTS* counts) {
    counts->blocksInUse = state.blocksInUse;
    counts->bytesInUse = state.bytesInUse;
    counts->peakBytesInUse = state.peakBytesInUse;
    counts->allocations = state.allocations;
    counts->badHeaders = state.badHeaders;
    counts->badTrailers = state.badTrailers;
    counts->bytesAllocated = state.bytesAllocated;
    counts->bytesReleased = state.bytesReleased;
}
