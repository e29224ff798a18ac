// mem_internal.h - what the two allocators share: the access to guard words
// and the copy of their counters (their statistics' lock is the platform's
// PlatformLockTake). Only mem_heap.cpp and mem_page.cpp include it; nothing
// here allocates or calls the system.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "runtime/mem.h"

// Guard and size words sit at any byte offset (a trailer follows the caller's
// last byte), so they are read and written bytewise, least significant byte
// first on every machine: the header magic 0xBEBAADDE is the bytes DE AD BA BE.
// Where the compiler tells the byte order, one unaligned load or store (and a
// swap on a big-endian machine) does it: the compiler does not always fold the
// byte-by-byte form into one, and these run twice per block.
inline uint32_t MemReadWord(const unsigned char* at) {
#if defined(__BYTE_ORDER__) && \
    (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    uint32_t word;
    memcpy(&word, at, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    return word;
#else
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
#endif
}

inline void MemWriteWord(unsigned char* at, uint32_t word) {
#if defined(__BYTE_ORDER__) && \
    (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    memcpy(at, &word, 4);
#else
    at[0] = (unsigned char)word;
    at[1] = (unsigned char)(word >> 8);
    at[2] = (unsigned char)(word >> 16);
    at[3] = (unsigned char)(word >> 24);
#endif
}

// The larger of a peak taken and the figure now: a peak is taken at the first
// release after growth, and a reader sees the figure now where it has grown
// past that since.
inline uint32_t MemPeakNow(uint32_t taken, uint32_t now) {
    return taken > now ? taken : now;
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
