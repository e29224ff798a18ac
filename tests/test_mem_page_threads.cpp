// test_mem_page_threads.cpp - the page-backed allocator with several threads
// allocating and releasing at once, local blocks and page blocks (above the
// 64 KiB granularity) mixed. Each thread fills its blocks with a pattern of
// its own and checks it before the release, so overlapping blocks show up as
// damaged contents. The counters change with single atomic operations and the
// 64-bit sums under the spin lock; after the workers are done their deltas
// must equal the sums of what the threads counted exactly. The suite also
// runs under ThreadSanitizer (.ci/steps/20-tsan.sh), which reports any race.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/mem_page.h"
#include "tests/test_support.h"

// No case asks for more. Every page of a page block is touched by the fill,
// and page faults are what a stress run spends its time on.
constexpr uint32_t PAGE_STRESS_LARGEST = TEST_STRESS_LARGEST;

// One workload. Requests are small, or local blocks up to the granularity, or
// page blocks up to PAGE_STRESS_LARGEST, by the given percentages.
struct PAGE_STRESS_CASE {
    const char* name;
    uint32_t threads;
    uint32_t rounds;  // operations per thread
    uint32_t slots;   // blocks a thread may hold at once
    uint32_t localPercent;
    uint32_t pagePercent;
    uint32_t damagePercent;  // of the releases: guard damaged first
};

static const PAGE_STRESS_CASE PAGE_STRESS_CASES[] = {
    {"many_threads_small_blocks", 8, 30000, 16, 5, 0, 2},  // the atomics and the lock are hot
    {"page_blocks", 4, 1500, 12, 30, 40, 2},               // mmap and munmap race
    {"mixed", 6, 12000, 24, 20, 2, 1},
};

// What one thread did, in the terms of the statistics.
struct PAGE_STRESS_TALLY {
    uint64_t allocations;
    uint64_t pageAllocations;
    uint64_t bytesAllocated;  // actual sizes, as the header reports them
    uint64_t bytesReleased;
    uint64_t badHeaders;
    uint64_t badTrailers;
    uint64_t peakBytes;             // the most actual bytes this thread held at once
    TEST_STRESS_PROBLEMS problems;  // contents or guard words found wrong
};

struct PAGE_STRESS_SLOT {
    unsigned char* block;
    uint32_t size;
    uint32_t tag;  // selects the fill pattern
};

static const unsigned char pageStressZero[PAGE_STRESS_LARGEST] = {};

static void PageStressProblem(PAGE_STRESS_TALLY* tally, const std::string& what) {
    TestStressProblem(&tally->problems, what);
}

static uint32_t PageStressActual(const PAGE_STRESS_SLOT& slot) {
    return TestStressWord(slot.block - 12);
}

// Checks the header words, the trailer and the pattern.
static void PageStressCheck(const PAGE_STRESS_SLOT& slot, PAGE_STRESS_TALLY* tally) {
    uint32_t total = slot.size + MEM_PAGE_OVERHEAD;
    if (TestStressWord(slot.block - 8) != total) PageStressProblem(tally, "total word changed");
    if (PageStressActual(slot) < total) PageStressProblem(tally, "actual size below the total");
    if (TestStressWord(slot.block - 4) != MEM_HEADER_MAGIC) PageStressProblem(tally, "header magic changed");
    if (TestStressWord(slot.block + slot.size) != MEM_TRAILER_MAGIC) {
        PageStressProblem(tally, "trailer magic changed");
    }
    TestStressCheckBytes(slot.block, slot.size, slot.size, slot.tag, &tally->problems);
}

static uint32_t PageStressSize(std::mt19937& random, const PAGE_STRESS_CASE& c, uint32_t granularity) {
    uint32_t pick = random() % 100;
    uint32_t localLargest = granularity - MEM_PAGE_OVERHEAD - 1;  // the biggest local block
    if (pick < c.pagePercent) return localLargest + 1 + random() % (PAGE_STRESS_LARGEST - localLargest);
    if (pick < c.pagePercent + c.localPercent) return 257 + random() % (localLargest - 256);
    return 1 + random() % 256;
}

static void PageStressAllocate(PAGE_STRESS_SLOT* slot, std::mt19937& random, const PAGE_STRESS_CASE& c,
                               uint32_t granularity, PAGE_STRESS_TALLY* tally, uint32_t* nextTag) {
    uint32_t size = PageStressSize(random, c, granularity);
    bool zero = random() % 4 == 0;
    void* block = zero ? MemAllocEx(size, MEM_ZERO) : MemAlloc(size);
    if (block == nullptr) {
        PageStressProblem(tally, "no block for " + std::to_string(size) + " bytes");
        return;
    }
    if (reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t) != 0)
        PageStressProblem(tally, "block not aligned like malloc's");
    bool page = size + MEM_PAGE_OVERHEAD >= granularity;
    if (MemIsPageBlock(block) != page) PageStressProblem(tally, "page test disagrees with the size");
    slot->block = static_cast<unsigned char*>(block);
    slot->size = size;
    slot->tag = (*nextTag)++;
    if (zero && memcmp(slot->block, pageStressZero, size) != 0) {
        PageStressProblem(tally, "MEM_ZERO block not zero");
    }
    memcpy(slot->block, TestStressBytes(slot->tag), size);
    tally->allocations += 1;
    tally->pageAllocations += page ? 1 : 0;
    tally->bytesAllocated += PageStressActual(*slot);
}

// Releases the block. A damaged trailer is counted and the block released
// all the same; a damaged header is counted and the block kept, so the thread
// repairs it and releases it again.
static void PageStressRelease(PAGE_STRESS_SLOT* slot, std::mt19937& random, const PAGE_STRESS_CASE& c,
                              PAGE_STRESS_TALLY* tally) {
    const PAGE_STRESS_SLOT held = *slot;
    uint32_t actual = PageStressActual(held);
    void* owner = slot->block;
    slot->block = nullptr;
    if (random() % 100 < c.damagePercent) {
        unsigned char* block = static_cast<unsigned char*>(owner);
        if (random() % 2 == 0) {
            block[-3] ^= 0x5A;  // inside the header magic
            void* copy = owner;
            MemFree(&copy);
            if (copy != nullptr) PageStressProblem(tally, "MemFree left the owner set");
            block[-3] ^= 0x5A;
            tally->badHeaders += 1;
            PageStressCheck(held, tally);  // kept, and its contents untouched
        } else {
            block[held.size + 1] ^= 0x5A;  // inside the trailer
            tally->badTrailers += 1;
        }
    }
    MemFree(&owner);
    if (owner != nullptr) PageStressProblem(tally, "MemFree left the owner set");
    tally->bytesReleased += actual;
}

static void PageStressThread(const PAGE_STRESS_CASE& c, uint32_t index, uint32_t granularity,
                             PAGE_STRESS_TALLY* tally) {
    std::mt19937 random(0x9A6E0000u + index);
    std::vector<PAGE_STRESS_SLOT> slots(c.slots, PAGE_STRESS_SLOT{nullptr, 0, 0});
    uint32_t nextTag = index * 0x10000u;
    uint64_t liveBytes = 0;
    for (uint32_t round = 0; round < c.rounds / TEST_STRESS_ROUND_DIVISOR; round++) {
        PAGE_STRESS_SLOT* slot = &slots[random() % c.slots];
        if (slot->block == nullptr) {
            PageStressAllocate(slot, random, c, granularity, tally, &nextTag);
            if (slot->block != nullptr) liveBytes += PageStressActual(*slot);
            if (liveBytes > tally->peakBytes) tally->peakBytes = liveBytes;
        } else {
            PageStressCheck(*slot, tally);
            liveBytes -= PageStressActual(*slot);
            PageStressRelease(slot, random, c, tally);
        }
    }
    for (PAGE_STRESS_SLOT& slot : slots) {
        if (slot.block == nullptr) continue;
        PageStressCheck(slot, tally);
        tally->bytesReleased += PageStressActual(slot);
        void* owner = slot.block;
        MemFree(&owner);
        slot.block = nullptr;
    }
}

// Reads the statistics while the workers run. The counters move outside the
// lock, so a snapshot is not consistent across fields; but the running totals
// and the peak only ever grow, and the configuration never changes.
static void PageStressWatch(const MEM_PAGE_STATE& start, MEM_PAGE_STATE* before, std::string* problem) {
    MEM_PAGE_STATE now;
    MemPageStatistics(&now);
    MemLiveBlocks();
    if (problem->empty()) {
        if (now.allocations < before->allocations || now.pageAllocations < before->pageAllocations ||
            now.bytesAllocated < before->bytesAllocated || now.bytesReleased < before->bytesReleased ||
            now.peakBytesInUse < before->peakBytesInUse || now.badHeaders < before->badHeaders ||
            now.badTrailers < before->badTrailers) {
            *problem = "a running total went down";
        } else if (now.granularity != start.granularity || now.flags != start.flags || now.lock != 0) {
            *problem = "the configuration words changed";
        }
    }
    *before = now;
}

TEST(MemPageThreads, StatisticsAddUp) {
    TestStressMakePattern();
    // One block first, so the granularity is cached before the threads start.
    void* first = MemAlloc(1);
    ASSERT_NE(first, nullptr);
    MemFree(&first);

    for (const PAGE_STRESS_CASE& c : PAGE_STRESS_CASES) {
        SCOPED_TRACE(c.name);
        MEM_PAGE_STATE start;
        MemPageStatistics(&start);
        ASSERT_EQ(start.granularity, 0x10000u);

        std::vector<PAGE_STRESS_TALLY> tallies(c.threads, PAGE_STRESS_TALLY{});
        std::string watchProblem;
        MEM_PAGE_STATE before = start;
        uint32_t snapshots = TestStressRun(
            c.threads, [&](uint32_t i) { PageStressThread(c, i, start.granularity, &tallies[i]); },
            [&] { PageStressWatch(start, &before, &watchProblem); });

        PAGE_STRESS_TALLY sum = {};
        uint64_t peakBytes = 0;
        for (uint32_t i = 0; i < c.threads; i++) {
            const PAGE_STRESS_TALLY& t = tallies[i];
            EXPECT_EQ(t.problems.count, 0u) << "thread " << i << ": " << t.problems.first;
            sum.allocations += t.allocations;
            sum.pageAllocations += t.pageAllocations;
            sum.bytesAllocated += t.bytesAllocated;
            sum.bytesReleased += t.bytesReleased;
            sum.badHeaders += t.badHeaders;
            sum.badTrailers += t.badTrailers;
            if (t.peakBytes > peakBytes) peakBytes = t.peakBytes;
        }
        EXPECT_GT(snapshots, 0u);
        EXPECT_EQ(watchProblem, "");

        MEM_PAGE_STATE end;
        MemPageStatistics(&end);
        TestStressExpectBalanced(start, end, sum.bytesAllocated, sum.bytesReleased);
        // Each counter moved by exactly what the threads did: no lost update.
        EXPECT_EQ(uint64_t(end.allocations - start.allocations), sum.allocations);
        EXPECT_EQ(uint64_t(end.pageAllocations - start.pageAllocations), sum.pageAllocations);
        EXPECT_EQ(uint64_t(end.badHeaders - start.badHeaders), sum.badHeaders);
        EXPECT_EQ(uint64_t(end.badTrailers - start.badTrailers), sum.badTrailers);
        // The peak covers the final value and what any one thread held on top
        // of the blocks that were live before.
        EXPECT_GE(end.peakBytesInUse, end.bytesInUse);
        EXPECT_GE(uint64_t(end.peakBytesInUse), start.bytesInUse + peakBytes);
        if (c.pagePercent > 0) {
            EXPECT_GT(sum.pageAllocations, 0u);
        }
        EXPECT_LT(sum.pageAllocations, sum.allocations);
        EXPECT_GT(sum.badHeaders, 0u);
        EXPECT_GT(sum.badTrailers, 0u);
        printf("[ stress   ] %s: %u threads, %llu allocations, %llu page blocks, %llu guard faults counted\n",
               c.name, c.threads, static_cast<unsigned long long>(sum.allocations),
               static_cast<unsigned long long>(sum.pageAllocations),
               static_cast<unsigned long long>(sum.badHeaders + sum.badTrailers));
    }
}
