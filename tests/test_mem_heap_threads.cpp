// test_mem_heap_threads.cpp - the heap-backed allocator with several threads
// allocating, resizing and releasing at once. Each thread fills its blocks
// with a pattern of its own and checks it before every resize and release, so
// two threads handed overlapping blocks, or a resize that copies the wrong
// bytes, show up as damaged contents. Every thread counts what it did; since
// every change to the statistics is made under the spin lock, the deltas of
// the shared statistics must equal the sums of those counts exactly, and a
// lost update under contention shows up as a mismatch. The suite also runs
// under ThreadSanitizer (.ci/steps/20-tsan.sh), which reports any race.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/mem_heap.h"
#include "tests/test_support.h"

constexpr uint32_t HEAP_STRESS_LARGEST = 16384;  // no case asks for more
static_assert(HEAP_STRESS_LARGEST <= TEST_STRESS_LARGEST, "the pattern covers every block");

// One workload: how many threads, how long, which sizes, how often each
// operation is picked when a slot holds a block.
struct HEAP_STRESS_CASE {
    const char* name;
    uint32_t threads;
    uint32_t rounds;         // operations per thread
    uint32_t slots;          // blocks a thread may hold at once
    uint32_t largest;        // biggest request; most requests stay below 64 bytes
    uint32_t resizePercent;  // of the operations on a held block
    uint32_t damagePercent;  // of the releases: guard damaged first, counted, repaired
};

static const HEAP_STRESS_CASE HEAP_STRESS_CASES[] = {
    {"many_threads_small_blocks", 8, 30000, 16, 64, 30, 2},     // the lock is hot
    {"mixed_sizes", 4, 20000, 48, HEAP_STRESS_LARGEST, 30, 2},  // heap calls dominate
    {"resize_chains", 6, 25000, 24, 2048, 75, 1},               // mostly moves
};

// What one thread did, in the terms of the statistics.
struct HEAP_STRESS_TALLY {
    uint64_t allocations;  // new blocks, those made by a resize included
    uint64_t resizes;
    uint64_t zeroFilled;
    uint64_t bytesAllocated;
    uint64_t bytesReleased;
    uint64_t badHeaders;
    uint64_t badTrailers;
    uint64_t zeroSizeRequests;
    uint64_t nullReleases;
    uint64_t peakBlocks;            // the most blocks this thread held at once
    uint64_t peakBytes;             // and the most bytes
    TEST_STRESS_PROBLEMS problems;  // contents or guard words found wrong
};

struct HEAP_STRESS_SLOT {
    unsigned char* block;
    uint32_t size;
    uint32_t tag;  // selects the fill pattern
};

static void HeapStressFill(const HEAP_STRESS_SLOT& slot) {
    memcpy(slot.block, TestStressBytes(slot.tag), slot.size);
}

static void HeapStressProblem(HEAP_STRESS_TALLY* tally, const std::string& what) {
    TestStressProblem(&tally->problems, what);
}

// Checks the guard words and the first `count` bytes of the pattern.
static void HeapStressCheck(const HEAP_STRESS_SLOT& slot, uint32_t count, HEAP_STRESS_TALLY* tally) {
    if (TestStressWord(slot.block - 8) != slot.size) HeapStressProblem(tally, "size word changed");
    if (TestStressWord(slot.block - 4) != MEM_HEADER_MAGIC) HeapStressProblem(tally, "header magic changed");
    if (TestStressWord(slot.block + slot.size) != MEM_TRAILER_MAGIC) {
        HeapStressProblem(tally, "trailer magic changed");
    }
    TestStressCheckBytes(slot.block, count, slot.size, slot.tag, &tally->problems);
}

static bool HeapStressZero(const unsigned char* at, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        if (at[i] != 0) return false;
    }
    return true;
}

// Most requests are small; one in eight may go up to the case's largest.
static uint32_t HeapStressSize(std::mt19937& random, uint32_t largest) {
    uint32_t limit = random() % 8 == 0 ? largest : (largest < 64 ? largest : 64);
    return 1 + random() % limit;
}

// A new block in an empty slot, zero-filled one time in four.
static void HeapStressAllocate(HEAP_STRESS_SLOT* slot, std::mt19937& random, const HEAP_STRESS_CASE& c,
                               HEAP_STRESS_TALLY* tally, uint32_t* nextTag) {
    uint32_t size = HeapStressSize(random, c.largest);
    bool zero = random() % 4 == 0;
    void* block = zero ? MemAllocEx(size, MEM_ZERO) : MemAlloc(size);
    if (block == nullptr) {
        HeapStressProblem(tally, "no block for " + std::to_string(size) + " bytes");
        return;
    }
    if (reinterpret_cast<uintptr_t>(block) % 8 != 0) HeapStressProblem(tally, "block not aligned to 8");
    slot->block = static_cast<unsigned char*>(block);
    slot->size = size;
    slot->tag = (*nextTag)++;
    if (zero && !HeapStressZero(slot->block, size)) HeapStressProblem(tally, "MEM_ZERO block not zero");
    HeapStressFill(*slot);
    tally->allocations += 1;
    tally->zeroFilled += zero ? 1 : 0;
    tally->bytesAllocated += size;
}

// Moves the block to a new size; the kept prefix must come along, and with
// MEM_ZERO the grown part must be zero.
static void HeapStressResize(HEAP_STRESS_SLOT* slot, std::mt19937& random, const HEAP_STRESS_CASE& c,
                             HEAP_STRESS_TALLY* tally, uint32_t* nextTag) {
    uint32_t size = HeapStressSize(random, c.largest);
    bool zero = random() % 4 == 0;
    void* pointer = slot->block;
    if (!MemResize(size, zero ? MEM_ZERO : 0, &pointer) || pointer == nullptr) {
        HeapStressProblem(tally, "resize to " + std::to_string(size) + " bytes failed");
        return;
    }
    uint32_t oldSize = slot->size;
    uint32_t kept = oldSize < size ? oldSize : size;
    HEAP_STRESS_SLOT moved = {static_cast<unsigned char*>(pointer), size, slot->tag};
    HeapStressCheck(moved, kept, tally);  // trailer and size words of the new block too
    if (zero && !HeapStressZero(moved.block + kept, size - kept)) {
        HeapStressProblem(tally, "grown part of a MEM_ZERO resize not zero");
    }
    moved.tag = (*nextTag)++;
    HeapStressFill(moved);
    *slot = moved;
    tally->allocations += 1;
    tally->resizes += 1;
    tally->zeroFilled += zero ? 1 : 0;
    tally->bytesAllocated += size;
    tally->bytesReleased += oldSize;
}

// Releases the block, one way or another. A damaged guard word makes the
// allocator count the block and keep it; the thread repairs the word and
// releases it again, so nothing leaks.
static void HeapStressRelease(HEAP_STRESS_SLOT* slot, std::mt19937& random, const HEAP_STRESS_CASE& c,
                              HEAP_STRESS_TALLY* tally) {
    uint32_t way = random() % 100;
    if (way < c.damagePercent) {
        bool header = random() % 2 == 0;
        unsigned char* guard = header ? slot->block - 4 : slot->block + slot->size;
        unsigned char saved = guard[1];
        guard[1] ^= 0x5A;
        MemFree(slot->block);
        guard[1] = saved;
        tally->badHeaders += header ? 1 : 0;
        tally->badTrailers += header ? 0 : 1;
        HeapStressCheck(*slot, slot->size, tally);  // a damaged block is neither released nor touched
    }
    if (way % 2 == 0) {
        MemFree(slot->block);
    } else {
        void* pointer = slot->block;
        if (!MemResize(0, 0, &pointer)) HeapStressProblem(tally, "resize to 0 failed");
        if (pointer != nullptr) HeapStressProblem(tally, "resize to 0 left a pointer");
    }
    tally->bytesReleased += slot->size;
    slot->block = nullptr;
}

static void HeapStressThread(const HEAP_STRESS_CASE& c, uint32_t index, HEAP_STRESS_TALLY* tally) {
    std::mt19937 random(0x5EED0000u + index);
    std::vector<HEAP_STRESS_SLOT> slots(c.slots, HEAP_STRESS_SLOT{nullptr, 0, 0});
    uint32_t nextTag = index * 0x10000u;
    uint64_t liveBlocks = 0;
    uint64_t liveBytes = 0;
    for (uint32_t round = 0; round < c.rounds / TEST_STRESS_ROUND_DIVISOR; round++) {
        HEAP_STRESS_SLOT* slot = &slots[random() % c.slots];
        uint32_t pick = random() % 100;
        if (pick == 0) {  // the counted no-ops, under the same lock
            if (MemAlloc(0) != nullptr) HeapStressProblem(tally, "a block for 0 bytes");
            MemFree(nullptr);
            tally->zeroSizeRequests += 1;
            tally->nullReleases += 1;
        } else if (slot->block == nullptr) {
            HeapStressAllocate(slot, random, c, tally, &nextTag);
            if (slot->block != nullptr) {
                liveBlocks += 1;
                liveBytes += slot->size;
            }
        } else {
            HeapStressCheck(*slot, slot->size, tally);
            liveBytes -= slot->size;
            if (pick <= c.resizePercent) {
                HeapStressResize(slot, random, c, tally, &nextTag);
                liveBytes += slot->size;
            } else {
                HeapStressRelease(slot, random, c, tally);
                liveBlocks -= 1;
            }
        }
        if (liveBlocks > tally->peakBlocks) tally->peakBlocks = liveBlocks;
        if (liveBytes > tally->peakBytes) tally->peakBytes = liveBytes;
    }
    for (HEAP_STRESS_SLOT& slot : slots) {
        if (slot.block == nullptr) continue;
        HeapStressCheck(slot, slot.size, tally);
        MemFree(slot.block);
        tally->bytesReleased += slot.size;
        slot.block = nullptr;
    }
}

// Reads the statistics while the workers run. Every snapshot is taken under
// the lock, so it must be consistent in itself.
static void HeapStressWatch(const MEM_HEAP_STATE& start, std::string* problem) {
    MEM_HEAP_STATE now;
    MemHeapStatistics(&now);
    uint32_t live = MemLiveBlocks();
    int64_t balance =
        int64_t(now.bytesAllocated - start.bytesAllocated) - int64_t(now.bytesReleased - start.bytesReleased);
    if (problem->empty()) {
        if (balance != int64_t(now.bytesInUse) - int64_t(start.bytesInUse)) {
            *problem = "bytes allocated minus released differ from bytes in use";
        } else if (now.bytesInUse > now.peakBytesInUse || now.blocksInUse > now.peakBlocksInUse) {
            *problem = "a peak below the value in use";
        } else if (now.lock != 0) {
            *problem = "the copy carries the lock word";
        } else if (live < start.blocksInUse) {
            *problem = "fewer live blocks than before the workers started";
        }
    }
}

TEST(MemHeapThreads, StatisticsAddUp) {
    TestStressMakePattern();
    for (const HEAP_STRESS_CASE& c : HEAP_STRESS_CASES) {
        SCOPED_TRACE(c.name);
        MEM_HEAP_STATE start;
        MemHeapStatistics(&start);

        std::vector<HEAP_STRESS_TALLY> tallies(c.threads, HEAP_STRESS_TALLY{});
        std::string watchProblem;
        uint32_t snapshots = TestStressRun(
            c.threads, [&](uint32_t i) { HeapStressThread(c, i, &tallies[i]); },
            [&] { HeapStressWatch(start, &watchProblem); });

        HEAP_STRESS_TALLY sum = {};
        uint64_t peakBlocks = 0;
        uint64_t peakBytes = 0;
        for (uint32_t i = 0; i < c.threads; i++) {
            const HEAP_STRESS_TALLY& t = tallies[i];
            EXPECT_EQ(t.problems.count, 0u) << "thread " << i << ": " << t.problems.first;
            sum.allocations += t.allocations;
            sum.resizes += t.resizes;
            sum.zeroFilled += t.zeroFilled;
            sum.bytesAllocated += t.bytesAllocated;
            sum.bytesReleased += t.bytesReleased;
            sum.badHeaders += t.badHeaders;
            sum.badTrailers += t.badTrailers;
            sum.zeroSizeRequests += t.zeroSizeRequests;
            sum.nullReleases += t.nullReleases;
            if (t.peakBlocks > peakBlocks) peakBlocks = t.peakBlocks;
            if (t.peakBytes > peakBytes) peakBytes = t.peakBytes;
        }
        EXPECT_GT(snapshots, 0u);
        EXPECT_EQ(watchProblem, "");

        MEM_HEAP_STATE end;
        MemHeapStatistics(&end);
        TestStressExpectBalanced(start, end, sum.bytesAllocated, sum.bytesReleased);
        // Each counter moved by exactly what the threads did: no lost update.
        EXPECT_EQ(uint64_t(end.allocations - start.allocations), sum.allocations);
        EXPECT_EQ(uint64_t(end.resizes - start.resizes), sum.resizes);
        EXPECT_EQ(uint64_t(end.zeroFilled - start.zeroFilled), sum.zeroFilled);
        EXPECT_EQ(uint64_t(end.badHeaders - start.badHeaders), sum.badHeaders);
        EXPECT_EQ(uint64_t(end.badTrailers - start.badTrailers), sum.badTrailers);
        EXPECT_EQ(uint64_t(end.zeroSizeRequests - start.zeroSizeRequests), sum.zeroSizeRequests);
        EXPECT_EQ(uint64_t(end.nullReleases - start.nullReleases), sum.nullReleases);
        EXPECT_EQ(end.flaggedAllocations, start.flaggedAllocations);
        // The peaks cover the final values and what any one thread held on top
        // of the blocks that were live before.
        EXPECT_GE(end.peakBytesInUse, end.bytesInUse);
        EXPECT_GE(end.peakBlocksInUse, end.blocksInUse);
        EXPECT_GE(uint64_t(end.peakBlocksInUse), start.blocksInUse + peakBlocks);
        EXPECT_GE(uint64_t(end.peakBytesInUse), start.bytesInUse + peakBytes);
        EXPECT_GT(sum.resizes, 0u);
        EXPECT_GT(sum.badHeaders + sum.badTrailers, 0u);
        printf("[ stress   ] %s: %u threads, %llu allocations, %llu resizes, %llu guard faults counted\n",
               c.name, c.threads, static_cast<unsigned long long>(sum.allocations),
               static_cast<unsigned long long>(sum.resizes),
               static_cast<unsigned long long>(sum.badHeaders + sum.badTrailers));
    }
}
