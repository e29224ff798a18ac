// mem_internal.h - what the two allocators share: the spin lock over their
// statistics and the access to guard words. Only mem_heap.cpp and mem_page.cpp
// include it; nothing here allocates or calls the system.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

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

// Big blocks are asked for on huge-page boundaries, their lengths rounded up
// to whole huge pages, where the system backs them with 2 MiB pages: one fault
// then takes the place of 512, and a fresh 4 KiB page costs far more than its
// share of a huge one. From 1 MiB on, the rounding costs less than it saves.
constexpr uint32_t MEM_HUGE_PAGE = uint32_t(2) << 20;
constexpr uint32_t MEM_HUGE_FROM = uint32_t(1) << 20;

// The alignment to ask for a block of `bytes`: MEM_HUGE_PAGE, or 0 for none.
inline uint32_t MemHugeAlignment(uint32_t bytes) {
    return bytes >= MEM_HUGE_FROM && bytes <= 0xFFFFFFFFu - MEM_HUGE_PAGE ? MEM_HUGE_PAGE : 0;
}

// The length to ask for a block of `bytes`: rounded up to whole huge pages
// when it is aligned to them.
inline uint32_t MemHugeLength(uint32_t bytes) {
    if (MemHugeAlignment(bytes) == 0) return bytes;
    return (bytes + MEM_HUGE_PAGE - 1) & ~(MEM_HUGE_PAGE - 1);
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
