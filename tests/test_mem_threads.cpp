// test_mem_threads.cpp - the allocator the suite links with several threads
// allocating, moving and releasing at once, small blocks and blocks past the
// 64 KiB granularity mixed, some with a damaged guard word. Each thread fills
// its blocks with a pattern of its own and checks it, with the guard words,
// before every move and release, so two threads handed overlapping blocks, or
// a move that copies the wrong bytes, show up as damaged contents. Every
// thread counts what it did; every counter changes under the allocator's spin
// lock, so after the run each counter must have moved by exactly the sum of
// those counts, and a lost update under contention shows up as a mismatch.
// A watcher reads the counters meanwhile: each copy, taken under the lock,
// must be consistent in itself. The suites also run these under
// ThreadSanitizer (.ci/steps/20-tsan.sh), which reports any race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_mem_contract.h"

// ThreadSanitizer checks every access and needs the threads to interleave,
// not to run long, so its build does a quarter of the rounds.
#if defined(__SANITIZE_THREAD__)
#define STRESS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STRESS_UNDER_TSAN 1
#endif
#endif
#ifdef STRESS_UNDER_TSAN
constexpr uint32_t STRESS_ROUND_DIVISOR = 4;
#else
constexpr uint32_t STRESS_ROUND_DIVISOR = 1;
#endif

// The largest block a case asks for. Every page of a block is touched by the
// fill, and page faults are what a stress run spends its time on.
constexpr uint32_t STRESS_LARGEST = 160 * 1024;

// One workload. Requests are small (up to 256 bytes), or medium (up to the
// largest local block of the page-backed allocator), or large (page blocks
// there), by the given percentages.
struct STRESS_CASE {
    const char* name;
    uint32_t threads;
    uint32_t rounds;  // operations per thread
    uint32_t slots;   // blocks a thread may hold at once
    uint32_t mediumPercent;
    uint32_t largePercent;
    uint32_t movePercent;    // of the operations on a held block, where the allocator moves blocks
    uint32_t damagePercent;  // of the releases: a guard word damaged first
    bool movesOnly;          // runs only against an allocator that moves blocks
};

static const STRESS_CASE STRESS_CASES[] = {
    {"many_threads_small_blocks", 8, 30000, 16, 5, 0, 30, 2, false},  // the lock is hot
    {"large_blocks", 4, 1500, 12, 30, 40, 30, 2, false},              // the system's calls race
    {"mixed_sizes", 6, 12000, 24, 20, 2, 30, 1, false},
    {"move_chains", 6, 25000, 24, 3, 0, 75, 1, true},  // mostly moves
};

// What one thread did, in the terms of the counters.
struct STRESS_TALLY {
    uint64_t allocations;  // new blocks, those of a move included
    uint64_t bytesAllocated;
    uint64_t bytesReleased;
    uint64_t badHeaders;
    uint64_t badTrailers;
    uint64_t own[MEM_OWN_COUNTERS];
    uint64_t peakBytes;  // the most counted bytes this thread held at once
    uint32_t problems;   // contents or guard words found wrong
    std::string firstProblem;
};

struct STRESS_SLOT {
    unsigned char* block;
    uint32_t size;
    uint32_t tag;  // selects the fill pattern
};

// ---------------------------------------------------------------- the pattern

// A block with tag t holds the bytes of one table from an offset that t
// selects. StressMakePattern builds the table before any worker starts; after
// that it is only read, so the threads share it without a race, and fill and
// check are one memcpy and one memcmp.
constexpr uint32_t STRESS_OFFSETS = 4093;  // tags map to offsets modulo a prime
static unsigned char stressPattern[STRESS_LARGEST + STRESS_OFFSETS];
static const unsigned char stressZero[STRESS_LARGEST] = {};

static void StressMakePattern() {
    std::mt19937 random(0xB10C);
    for (unsigned char& byte : stressPattern)
        byte = static_cast<unsigned char>(random());
}

static const unsigned char* StressBytes(uint32_t tag) {
    return stressPattern + tag % STRESS_OFFSETS;
}

static void StressProblem(STRESS_TALLY* tally, const std::string& what) {
    if (tally->problems++ == 0) tally->firstProblem = what;
}

// Checks the guard words, the allocator's own words and the first `count`
// bytes of the pattern.
static void StressCheck(const STRESS_SLOT& slot, uint32_t count, STRESS_TALLY* tally) {
    uint32_t header = MemContractReadWord(slot.block - 4);
    uint32_t trailer = MemContractReadWord(slot.block + slot.size);
    if (header != MEM_HEADER_MAGIC) StressProblem(tally, "header magic changed");
    if (trailer != MEM_TRAILER_MAGIC) StressProblem(tally, "trailer magic changed");
    const char* own = memContractAllocator.checkOwnWords(slot.block, slot.size);
    if (own != nullptr) StressProblem(tally, own);
    const unsigned char* expected = StressBytes(slot.tag);
    if (memcmp(slot.block, expected, count) == 0) return;
    uint32_t at = 0;
    while (slot.block[at] == expected[at])
        at++;
    StressProblem(tally,
                  "contents changed at byte " + std::to_string(at) + " of " + std::to_string(slot.size));
}

// ---------------------------------------------------------------- one thread

static bool StressPageBlock(uint32_t size) {
    return memContractAllocator.pageFrom != 0 && size >= memContractAllocator.pageFrom;
}

static uint32_t StressSize(std::mt19937& random, const STRESS_CASE& c) {
    const uint32_t mediumLargest = MEM_CONTRACT_PAGE_FROM - 1;
    uint32_t pick = random() % 100;
    if (pick < c.largePercent) return mediumLargest + 1 + random() % (STRESS_LARGEST - mediumLargest);
    if (pick < c.largePercent + c.mediumPercent) return 257 + random() % (mediumLargest - 256);
    return 1 + random() % 256;
}

// Counts a new block of `size` bytes, made with `flags`.
static void StressCountBlock(const STRESS_SLOT& slot, uint32_t flags, STRESS_TALLY* tally) {
    tally->allocations += 1;
    tally->bytesAllocated += memContractAllocator.countedBytes(slot.block, slot.size);
    tally->own[MEM_OWN_ZERO_FILLED] += (flags & MEM_ZERO) ? 1 : 0;
    tally->own[MEM_OWN_PAGE_BLOCKS] += StressPageBlock(slot.size) ? 1 : 0;
}

// A new block in an empty slot, zero-filled one time in four.
static void StressAllocate(STRESS_SLOT* slot, std::mt19937& random, const STRESS_CASE& c, STRESS_TALLY* tally,
                           uint32_t* nextTag) {
    uint32_t size = StressSize(random, c);
    uint32_t flags = random() % 4 == 0 ? MEM_ZERO : 0;
    void* block = flags != 0 ? MemAllocEx(size, flags) : MemAlloc(size);
    if (block == nullptr) {
        StressProblem(tally, "no block for " + std::to_string(size) + " bytes");
        return;
    }
    if (reinterpret_cast<uintptr_t>(block) % memContractAllocator.alignment != 0) {
        StressProblem(tally, "block not aligned");
    }
    slot->block = static_cast<unsigned char*>(block);
    slot->size = size;
    slot->tag = (*nextTag)++;
    if (flags != 0 && memcmp(slot->block, stressZero, size) != 0)
        StressProblem(tally, "MEM_ZERO block not zero");
    memcpy(slot->block, StressBytes(slot->tag), size);
    StressCheck(*slot, size, tally);  // the fill stayed within the caller's bytes
    StressCountBlock(*slot, flags, tally);
}

// Moves the block to a new size; the kept prefix must come along, and with
// MEM_ZERO the grown part must be zero.
static void StressMove(STRESS_SLOT* slot, std::mt19937& random, const STRESS_CASE& c, STRESS_TALLY* tally,
                       uint32_t* nextTag) {
    uint32_t size = StressSize(random, c);
    uint32_t flags = random() % 4 == 0 ? MEM_ZERO : 0;
    uint32_t oldCounted = memContractAllocator.countedBytes(slot->block, slot->size);
    void* pointer = slot->block;
    if (!memContractAllocator.resize(size, flags, &pointer) || pointer == nullptr) {
        StressProblem(tally, "move to " + std::to_string(size) + " bytes failed");
        return;
    }
    uint32_t kept = slot->size < size ? slot->size : size;
    STRESS_SLOT moved = {static_cast<unsigned char*>(pointer), size, slot->tag};
    StressCheck(moved, kept, tally);
    if (flags != 0 && memcmp(moved.block + kept, stressZero, size - kept) != 0) {
        StressProblem(tally, "grown part of a MEM_ZERO move not zero");
    }
    moved.tag = (*nextTag)++;
    memcpy(moved.block, StressBytes(moved.tag), size);
    *slot = moved;
    StressCountBlock(*slot, flags, tally);
    tally->own[MEM_OWN_RESIZES] += 1;
    tally->bytesReleased += oldCounted;
}

// Releases the block, one way or another. Before some releases a guard word
// is damaged: the release counts it and then keeps the block or releases it,
// as the allocator's column of memContractKeepsDamaged says; a kept block must
// be left as it was, and the thread repairs it and releases it again.
static void StressRelease(STRESS_SLOT* slot, std::mt19937& random, const STRESS_CASE& c,
                          STRESS_TALLY* tally) {
    const STRESS_SLOT held = *slot;
    slot->block = nullptr;
    uint32_t counted = memContractAllocator.countedBytes(held.block, held.size);
    tally->bytesReleased += counted;
    uint32_t way = random() % 100;
    if (way < c.damagePercent) {
        MEM_CONTRACT_GUARD guard = random() % 2 == 0 ? MEM_GUARD_HEADER : MEM_GUARD_TRAILER;
        unsigned char* damaged = (guard == MEM_GUARD_HEADER ? held.block - 4 : held.block + held.size) + 1;
        *damaged ^= 0x5A;
        MemRelease(held.block);
        tally->badHeaders += guard == MEM_GUARD_HEADER ? 1 : 0;
        tally->badTrailers += guard == MEM_GUARD_TRAILER ? 1 : 0;
        if (!memContractKeepsDamaged[guard][memContractAllocator.kind]) return;
        *damaged ^= 0x5A;
        StressCheck(held, held.size, tally);  // neither released nor touched
    }
    switch (way % 3) {
        case 0:
            MemRelease(held.block);
            break;
        case 1: {
            unsigned char* owner = held.block;
            MemFreeAt(&owner);
            if (owner != nullptr) StressProblem(tally, "MemFreeAt left the owner set");
            break;
        }
        default: {
            if (memContractAllocator.resize == nullptr) {
                MemRelease(held.block);
                break;
            }
            void* pointer = held.block;  // a move to 0 bytes releases
            if (!memContractAllocator.resize(0, 0, &pointer)) StressProblem(tally, "move to 0 bytes failed");
            if (pointer != nullptr) StressProblem(tally, "move to 0 bytes left a pointer");
            break;
        }
    }
}

// Runs the case's rounds, and more while `more()` says so.
static void StressThread(const STRESS_CASE& c, uint32_t index, const std::function<bool()>& more,
                         STRESS_TALLY* tally) {
    std::mt19937 random(0x5EED0000u + index);
    std::vector<STRESS_SLOT> slots(c.slots, STRESS_SLOT{nullptr, 0, 0});
    uint32_t nextTag = index * 0x10000u;
    uint64_t liveBytes = 0;
    const bool moves = memContractAllocator.resize != nullptr;
    for (uint32_t round = 0; round < c.rounds / STRESS_ROUND_DIVISOR || more(); round++) {
        STRESS_SLOT* slot = &slots[random() % c.slots];
        uint32_t pick = random() % 100;
        if (pick == 0) {  // the requests that hand out nothing, under the same lock
            if (MemAlloc(0) != nullptr) StressProblem(tally, "a block for 0 bytes");
            MemRelease(nullptr);
            tally->own[MEM_OWN_ZERO_SIZE] += 1;
            tally->own[MEM_OWN_NULL_RELEASES] += 1;
        } else if (slot->block == nullptr) {
            StressAllocate(slot, random, c, tally, &nextTag);
            if (slot->block != nullptr)
                liveBytes += memContractAllocator.countedBytes(slot->block, slot->size);
        } else {
            StressCheck(*slot, slot->size, tally);
            liveBytes -= memContractAllocator.countedBytes(slot->block, slot->size);
            if (moves && pick <= c.movePercent) {
                StressMove(slot, random, c, tally, &nextTag);
                liveBytes += memContractAllocator.countedBytes(slot->block, slot->size);
            } else {
                StressRelease(slot, random, c, tally);
            }
        }
        if (liveBytes > tally->peakBytes) tally->peakBytes = liveBytes;
    }
    for (STRESS_SLOT& slot : slots) {
        if (slot.block == nullptr) continue;
        StressCheck(slot, slot.size, tally);
        tally->bytesReleased += memContractAllocator.countedBytes(slot.block, slot.size);
        MemFreeAt(&slot.block);
    }
}

// ---------------------------------------------------------------- the run

// Reads the counters while the workers run. Each copy is taken under the
// allocator's lock, so it must be consistent in itself: what went out less
// what came back is what is in use, the peak covers it, the running totals
// never go down, and the blocks live before the run stay live.
static void StressWatch(const MEM_COUNTS& start, MEM_COUNTS* previous, std::string* problem) {
    MEM_COUNTS now;
    MemCounts(&now);
    uint32_t live = MemLiveBlocks();
    const char* own = memContractAllocator.watchOwn();
    if (problem->empty()) {
        uint64_t out = now.bytesAllocated - start.bytesAllocated;
        uint64_t back = now.bytesReleased - start.bytesReleased;
        if (uint32_t(out - back) != uint32_t(now.bytesInUse - start.bytesInUse)) {
            *problem = "bytes allocated minus released differ from bytes in use";
        } else if (now.peakBytesInUse < now.bytesInUse) {
            *problem = "a peak below the value in use";
        } else if (now.allocations < previous->allocations || now.bytesAllocated < previous->bytesAllocated ||
                   now.bytesReleased < previous->bytesReleased ||
                   now.peakBytesInUse < previous->peakBytesInUse || now.badHeaders < previous->badHeaders ||
                   now.badTrailers < previous->badTrailers) {
            *problem = "a running total went down";
        } else if (live < start.blocksInUse) {
            *problem = "fewer live blocks than before the workers started";
        } else if (own != nullptr) {
            *problem = own;
        }
    }
    *previous = now;
}

// The reads of the counters that the watcher must make while the workers
// run, and how long the workers wait for them at most (doing more rounds).
constexpr uint32_t STRESS_READS = 4;
constexpr std::chrono::seconds STRESS_READ_PATIENCE(20);

// Starts `threads` workers, `worker(index, more)`, all at once, and a watcher
// that calls `watch()` while they run, with a pause between calls: the spin
// lock is not fair, and a reader that took it back to back would starve the
// workers rather than race them. A worker that has done its rounds goes on
// while `more()` says so: until the watcher has read STRESS_READS times while
// the workers ran, or STRESS_READ_PATIENCE has passed (a reader starved by the
// workers). Returns when all are done: the number of watch calls made wholly
// while the workers ran (after they were let go, before the last one ended).
static uint32_t StressRun(uint32_t threads,
                          const std::function<void(uint32_t, const std::function<bool()>&)>& worker,
                          const std::function<void()>& watch) {
    std::atomic<bool> go{false};
    std::atomic<uint32_t> running{threads};
    std::atomic<uint32_t> during{0};
    const auto deadline = std::chrono::steady_clock::now() + STRESS_READ_PATIENCE;
    std::function<bool()> more = [&] {
        return during.load() < STRESS_READS && std::chrono::steady_clock::now() < deadline;
    };
    std::thread watcher([&] {
        while (running.load() > 0) {
            bool started = go.load();
            watch();
            if (started && running.load() > 0) during.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::vector<std::thread> workers;
    for (uint32_t i = 0; i < threads; i++) {
        workers.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            worker(i, more);
            running.fetch_sub(1);
        });
    }
    go.store(true);
    for (std::thread& thread : workers)
        thread.join();
    watcher.join();
    return during.load();
}

TEST(MemThreads, CountersAddUp) {
    const MEM_CONTRACT_ALLOCATOR& allocator = memContractAllocator;
    SCOPED_TRACE(allocator.name);
    StressMakePattern();
    // One block of each kind first, so that nothing the allocator caches on
    // its first call is first asked for by the racing threads.
    for (uint32_t size : {1u, MEM_CONTRACT_PAGE_FROM}) {
        void* first = MemAlloc(size);
        ASSERT_NE(first, nullptr);
        MemFreeAt(&first);
    }

    for (const STRESS_CASE& c : STRESS_CASES) {
        SCOPED_TRACE(c.name);
        const bool moves = allocator.resize != nullptr && c.movePercent > 0;
        if (c.movesOnly && !moves) {
            printf("[ stress   ] %s: %s moves no block\n", c.name, allocator.name);
            continue;
        }
        MEM_CONTRACT_COUNTS start;
        MemContractCounts(&start);

        std::vector<STRESS_TALLY> tallies(c.threads);
        std::string watchProblem;
        MEM_COUNTS previous = start.common;
        uint32_t snapshots = StressRun(
            c.threads,
            [&](uint32_t i, const std::function<bool()>& more) { StressThread(c, i, more, &tallies[i]); },
            [&] { StressWatch(start.common, &previous, &watchProblem); });

        STRESS_TALLY sum = {};
        uint64_t peakBytes = 0;
        for (uint32_t i = 0; i < c.threads; i++) {
            const STRESS_TALLY& t = tallies[i];
            EXPECT_EQ(t.problems, 0u) << "thread " << i << ": " << t.firstProblem;
            sum.allocations += t.allocations;
            sum.bytesAllocated += t.bytesAllocated;
            sum.bytesReleased += t.bytesReleased;
            sum.badHeaders += t.badHeaders;
            sum.badTrailers += t.badTrailers;
            for (int own = 0; own < MEM_OWN_COUNTERS; own++)
                sum.own[own] += t.own[own];
            if (t.peakBytes > peakBytes) peakBytes = t.peakBytes;
        }
        EXPECT_GE(snapshots, STRESS_READS) << "the watcher was starved while the workers ran";
        EXPECT_EQ(watchProblem, "");

        // Every block is back, and each counter moved by exactly what the
        // threads did: no lost update.
        MEM_CONTRACT_COUNTS end;
        MemContractCounts(&end);
        EXPECT_EQ(sum.bytesAllocated, sum.bytesReleased);
        EXPECT_EQ(MemLiveBlocks(), start.common.blocksInUse);
        MEM_CONTRACT_DELTA delta = {};
        delta.allocations = int64_t(sum.allocations);
        delta.badHeaders = int64_t(sum.badHeaders);
        delta.badTrailers = int64_t(sum.badTrailers);
        delta.bytesAllocated = int64_t(sum.bytesAllocated);
        delta.bytesReleased = int64_t(sum.bytesReleased);
        for (int own = 0; own < MEM_OWN_COUNTERS; own++)
            delta.own[own] = int64_t(sum.own[own]);
        MemContractExpectDelta(start, end, delta);
        // The peak covers the final value and what any one thread held on top
        // of the blocks that were live before.
        EXPECT_GE(end.common.peakBytesInUse, end.common.bytesInUse);
        EXPECT_GE(uint64_t(end.common.peakBytesInUse), start.common.bytesInUse + peakBytes);

        // The workload did what the case asks.
        EXPECT_GT(sum.badHeaders, 0u);
        EXPECT_GT(sum.badTrailers, 0u);
        if (moves) {
            EXPECT_GT(sum.own[MEM_OWN_RESIZES], 0u);
        }
        if (allocator.pageFrom != 0 && c.largePercent > 0) {
            EXPECT_GT(sum.own[MEM_OWN_PAGE_BLOCKS], 0u);
        }
        EXPECT_LT(sum.own[MEM_OWN_PAGE_BLOCKS], sum.allocations);
        printf(
            "[ stress   ] %s: %s, %u threads, %llu blocks (%llu moves, %llu page blocks), %llu guard faults "
            "counted, %u reads of the counters meanwhile\n",
            c.name, allocator.name, c.threads, static_cast<unsigned long long>(sum.allocations),
            static_cast<unsigned long long>(sum.own[MEM_OWN_RESIZES]),
            static_cast<unsigned long long>(sum.own[MEM_OWN_PAGE_BLOCKS]),
            static_cast<unsigned long long>(sum.badHeaders + sum.badTrailers), snapshots);
    }
}
