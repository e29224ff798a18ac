// test_mem_backend.cpp - what only the heap of our own (runtime/heap_arena.cpp)
// does, beyond the allocators' contract that test_mem_contract.cpp and
// test_mem_threads.cpp hold it to: the usable sizes it reports, starting over
// when a heap's last block comes back, blocks handed back from another thread,
// big blocks reused from file to file, and requests past 32 bits. Each row
// runs on a thread of its own, which starts with an empty heap.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/mem_backend.h"

// A block as the page-backed allocator asks for it: local below the
// granularity, page blocks from it on.
struct ARENA_BLOCK {
    unsigned char* at;
    uint32_t bytes;
    uint32_t actual;
};

static ARENA_BLOCK ArenaTake(uint32_t bytes) {
    ARENA_BLOCK block = {nullptr, bytes, 0};
    void* at = bytes < MemBackendGranularity() ? MemBackendLocalAlloc(bytes, &block.actual)
                                               : MemBackendPageAlloc(bytes, &block.actual);
    block.at = static_cast<unsigned char*>(at);
    return block;
}

static void ArenaGive(const ARENA_BLOCK& block) {
    if (block.bytes < MemBackendGranularity()) {
        MemBackendLocalFree(block.at, block.bytes, block.actual);
    } else {
        MemBackendPageFree(block.at, block.bytes, block.actual);
    }
}

// Runs `row` on a new thread: null when it found nothing wrong.
static const char* ArenaOnThread(const char* (*row)()) {
    const char* problem = nullptr;
    std::thread thread([&problem, row] { problem = row(); });
    thread.join();
    return problem;
}

// ---------------------------------------------------------------- rows

// Every block holds the usable size reported, 16-byte aligned, with no more
// than a class's rounding beyond the request, and no two live blocks overlap:
// each is filled whole with a byte of its own, and all are checked after.
static const char* ArenaUsableSizes() {
    std::vector<ARENA_BLOCK> blocks;
    const char* problem = nullptr;
    for (uint32_t bytes = 1; bytes < (uint32_t(5) << 20) && problem == nullptr;
         bytes += bytes < 300 ? 1 : bytes / 7) {
        ARENA_BLOCK block = ArenaTake(bytes);
        if (block.at == nullptr) return "no block";
        blocks.push_back(block);
        if (block.actual < bytes) problem = "less than asked for";
        if (block.actual > bytes + bytes / 4 + 4095) problem = "more than a class's rounding";
        if (reinterpret_cast<uintptr_t>(block.at) % 16 != 0) problem = "not 16-byte aligned";
        memset(block.at, int(blocks.size() & 0xFF), block.actual);
    }
    for (size_t index = 0; index < blocks.size() && problem == nullptr; index++) {
        const ARENA_BLOCK& block = blocks[index];
        for (uint32_t at = 0; at < block.actual; at++) {
            if (block.at[at] != ((index + 1) & 0xFF)) {
                problem = "two live blocks overlap";
                break;
            }
        }
    }
    for (const ARENA_BLOCK& block : blocks)
        ArenaGive(block);
    return problem;
}

// When the last block comes back, the next one starts where the first did.
static const char* ArenaStartsOver() {
    ARENA_BLOCK first = ArenaTake(24);
    ARENA_BLOCK other = ArenaTake(200);
    ARENA_BLOCK big = ArenaTake(100000);
    ArenaGive(other);
    ArenaGive(big);
    ArenaGive(first);
    ARENA_BLOCK next = ArenaTake(500);
    ArenaGive(next);
    return next.at == first.at ? nullptr : "did not start over";
}

// While a block is live, the heap does not start over: a new block of
// another class comes after it.
static const char* ArenaKeepsLiveBlocks() {
    ARENA_BLOCK first = ArenaTake(24);
    ARENA_BLOCK live = ArenaTake(24);
    ArenaGive(first);
    ARENA_BLOCK next = ArenaTake(500);
    const char* problem =
        next.at == first.at || next.at == live.at ? "started over under a live block" : nullptr;
    ArenaGive(next);
    ArenaGive(live);
    return problem;
}

// A block released by another thread goes back to the heap that made it,
// which then starts over when its own last block comes back.
static const char* ArenaHandedBack() {
    void* handed = MemBackendHeapAlloc(24, false);
    void* own = MemBackendHeapAlloc(300, false);
    bool released = false;
    std::thread other([handed, &released] { released = MemBackendHeapFree(handed, 24); });
    other.join();
    if (!released) return "the other thread's release was refused";
    MemBackendHeapFree(own, 300);
    void* next = MemBackendHeapAlloc(24, false);
    MemBackendHeapFree(next, 24);
    return next == handed ? nullptr : "the handed block did not come back to its heap";
}

// A thread with a heap of its own, blocks live in it, hands a block of another
// heap back to that heap instead of keeping it on a free list of its own: its
// next block of that size is another, and the owner gets the block back.
static const char* ArenaHandedByAHeap() {
    void* handed = MemBackendHeapAlloc(24, false);
    void* own = MemBackendHeapAlloc(300, false);
    const char* problem = nullptr;
    std::thread other([handed, &problem] {
        void* kept[2] = {MemBackendHeapAlloc(24, false), MemBackendHeapAlloc(24, false)};
        if (!MemBackendHeapFree(handed, 24)) problem = "the other thread's release was refused";
        void* next = MemBackendHeapAlloc(24, false);
        if (next == handed) problem = "a block of another heap was handed out again";
        MemBackendHeapFree(next, 24);
        for (void* block : kept)
            MemBackendHeapFree(block, 24);
    });
    other.join();
    if (problem != nullptr) return problem;
    MemBackendHeapFree(own, 300);
    void* next = MemBackendHeapAlloc(24, false);
    MemBackendHeapFree(next, 24);
    return next == handed ? nullptr : "the handed block did not come back to its heap";
}

// Blocks handed back while their heap's thread allocates and releases its
// own: the hand-over and the taking of the list race, and not one block is
// lost (the heap starts over when the last comes back). ThreadSanitizer
// (.ci/steps/20-tsan.sh) sees the race between them if either is not atomic.
static const char* ArenaHandedWhileBusy() {
    void* first = MemBackendHeapAlloc(24, false);
    std::vector<void*> handed;
    for (int count = 0; count < 2000; count++)
        handed.push_back(MemBackendHeapAlloc(40, false));
    std::thread other([&handed] {
        for (void* block : handed)
            MemBackendHeapFree(block, 40);
    });
    for (int round = 0; round < 20000; round++)
        MemBackendHeapFree(MemBackendHeapAlloc(200, false), 200);
    other.join();
    MemBackendHeapFree(first, 24);
    void* next = MemBackendHeapAlloc(24, false);
    MemBackendHeapFree(next, 24);
    return next == first ? nullptr : "a block handed back was lost";
}

// Many threads at once, each with a heap and a chunk of its own (more than
// the table of chunks holds at first): every block is its own, and each is
// released by the next thread, which finds its owner in that table.
static const char* ArenaManyThreads() {
    constexpr int threads = 150;
    std::vector<unsigned char*> blocks(threads, nullptr);
    std::vector<int> refused(threads, 0);
    std::atomic<int> made{0};
    std::atomic<int> released{0};
    std::vector<std::thread> workers;
    for (int index = 0; index < threads; index++) {
        workers.emplace_back([&, index] {
            blocks[index] = static_cast<unsigned char*>(MemBackendHeapAlloc(64, false));
            if (blocks[index] != nullptr) memset(blocks[index], index, 64);
            made++;
            while (made.load() < threads)
                std::this_thread::yield();
            unsigned char* other = blocks[(index + 1) % threads];
            for (int at = 0; other != nullptr && at < 64; at++) {
                if (other[at] != uint8_t((index + 1) % threads)) refused[index] = 2;
            }
            if (other != nullptr && !MemBackendHeapFree(other, 64)) refused[index] = 1;
            released++;
            while (released.load() < threads)  // no heap ends before all are released
                std::this_thread::yield();
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (int index = 0; index < threads; index++) {
        if (blocks[index] == nullptr) return "no block";
        if (refused[index] == 2) return "two threads' blocks overlap";
        if (refused[index] == 1) return "a release by another thread was refused";
    }
    return nullptr;
}

// A thread that only allocates gets back what another thread released of
// its blocks once its chunk runs dry, instead of mapping more.
static const char* ArenaHandedToAnAllocator() {
    void* handed = MemBackendHeapAlloc(30000, false);
    std::thread other([handed] { MemBackendHeapFree(handed, 30000); });
    other.join();
    std::vector<void*> blocks;
    bool back = false;
    for (int count = 0; count < 200 && !back; count++) {
        blocks.push_back(MemBackendHeapAlloc(30000, false));
        back = blocks.back() == handed;
    }
    for (void* block : blocks)
        MemBackendHeapFree(block, 30000);
    return back ? nullptr : "the block handed back never served its heap again";
}

// A thread may end while another holds one of its blocks; the release
// afterwards is taken, and the memory stays the holder's until then.
static const char* ArenaOwnerEndsFirst() {
    unsigned char* kept = nullptr;
    std::thread owner([&kept] {
        kept = static_cast<unsigned char*>(MemBackendHeapAlloc(100, false));
        if (kept != nullptr) memset(kept, 0x5A, 100);
    });
    owner.join();
    if (kept == nullptr) return "no block";
    for (int at = 0; at < 100; at++) {
        if (kept[at] != 0x5A) return "the block changed when its thread ended";
    }
    return MemBackendHeapFree(kept, 100) ? nullptr : "the release was refused";
}

// The address space of the process, from /proc/self/status (0 where unread).
static long ArenaAddressSpaceKiB() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "VmSize:", 7) == 0) kib = strtol(line + 7, nullptr, 10);
    }
    fclose(status);
    return kib;
}

// A thread that ends with nothing live gives its heap's chunks back, and the
// heap's record serves the next thread: threads one after another hold the
// address space of one (each new heap would map a chunk of a MiB or more).
static const char* ArenaEndedThreadsGiveBack() {
    auto once = [] {
        void* block = MemBackendHeapAlloc(100, false);
        if (block != nullptr) MemBackendHeapFree(block, 100);
    };
    std::thread(once).join();  // the C library keeps the stack for the next thread
    long before = ArenaAddressSpaceKiB();
    if (before == 0) return "no address space to read";
    for (int thread = 0; thread < 32; thread++)
        std::thread(once).join();
    return ArenaAddressSpaceKiB() - before < 4096 ? nullptr : "threads that ended kept their heaps";
}

// Big blocks freed while others live serve the next big requests: one
// alone, two neighbours merged (whichever goes first), and one that ends
// where the heap stands gives that space back for a bigger one.
static const char* ArenaReusesBigBlocks() {
    const uint32_t kib = 1024;
    const char* problem = nullptr;
    ARENA_BLOCK keep = ArenaTake(16);
    ARENA_BLOCK first = ArenaTake(256 * kib);
    ARENA_BLOCK second = ArenaTake(256 * kib);
    ARENA_BLOCK after = ArenaTake(100);
    ArenaGive(first);
    ARENA_BLOCK alone = ArenaTake(200 * kib);
    if (alone.at != first.at) problem = "a freed big block was not reused";
    ArenaGive(alone);
    ArenaGive(second);  // after its neighbour below
    ARENA_BLOCK merged = ArenaTake(512 * kib);
    if (problem == nullptr && merged.at != first.at) problem = "neighbours freed low first were not merged";
    ArenaGive(merged);
    ARENA_BLOCK low = ArenaTake(256 * kib);
    ARENA_BLOCK high = ArenaTake(256 * kib);
    ArenaGive(high);
    ArenaGive(low);  // before its neighbour above
    merged = ArenaTake(512 * kib);
    if (problem == nullptr && merged.at != low.at) problem = "neighbours freed high first were not merged";
    ArenaGive(merged);
    ArenaGive(after);
    ARENA_BLOCK top = ArenaTake(2048 * kib);  // longer than any free extent: at the top
    ArenaGive(top);
    ARENA_BLOCK bigger = ArenaTake(3072 * kib);
    if (problem == nullptr && bigger.at != top.at) problem = "the space at the top was not given back";
    ArenaGive(bigger);
    ArenaGive(keep);
    return problem;
}

// A file that needs a new chunk leaves the pages of the old one that an
// earlier, bigger file touched and this one did not: they go back to the
// system, so that a run does not hold both files' memory.
static const char* ArenaLeavesUntouchedPages() {
    std::vector<ARENA_BLOCK> blocks;
    unsigned char* farthest = nullptr;
    for (int file = 0; file < 2; file++) {  // the second lays out in one chunk
        for (int count = 0; count < 2000; count++) {
            blocks.push_back(ArenaTake(2000));
            memset(blocks.back().at, 1, blocks.back().actual);
        }
        farthest = blocks.back().at;
        for (size_t index = blocks.size(); index-- > 0;)
            ArenaGive(blocks[index]);
        blocks.clear();
    }
    ARENA_BLOCK small = ArenaTake(2000);
    ARENA_BLOCK big = ArenaTake(uint32_t(64) << 20);  // not where the file before had room
    uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    unsigned char resident = 1;
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(farthest) & ~(page - 1));
    bool asked = mincore(start, page, &resident) == 0;
    ArenaGive(big);
    ArenaGive(small);
    if (!asked) return "mincore failed";
    return (resident & 1) == 0 ? nullptr : "a page the file before touched is still resident";
}

// Files of one size, one after another, take the same blocks every time
// (the first may differ: its small blocks come first, and the heap grows
// into one chunk after it).
static const char* ArenaSameBlocksPerFile() {
    const uint32_t sizes[] = {
        48, 200, 3000, 70000, uint32_t(3) << 20, uint32_t(6) << 20, 48, uint32_t(5) << 20};
    std::vector<unsigned char*> first;
    for (int file = 0; file < 4; file++) {
        std::vector<ARENA_BLOCK> blocks;
        for (uint32_t bytes : sizes) {
            for (int copy = 0; copy < (bytes < 4096 ? 500 : 1); copy++) {
                blocks.push_back(ArenaTake(bytes));
                if (blocks.back().at == nullptr) return "no block";
            }
        }
        std::vector<unsigned char*> addresses;
        for (const ARENA_BLOCK& block : blocks)
            addresses.push_back(block.at);
        for (size_t index = blocks.size(); index-- > 0;)
            ArenaGive(blocks[index]);
        if (file == 1) first = addresses;
        if (file > 1 && addresses != first) return "a file of the same size took other blocks";
    }
    return nullptr;
}

// Sizes whose rounding would pass 32 bits are refused; the largest
// size that rounds within 32 bits is a whole block or none (where size_t has
// 32 bits, the chunk for it cannot be addressed).
static const char* ArenaRefusesWrappingSizes() {
    uint32_t actual = 0;
    if (MemBackendHeapAlloc(0xFFFFFFFFu, false) != nullptr) return "a heap block of 2^32 - 1 bytes";
    if (MemBackendPageAlloc(0xFFFFF001u, &actual) != nullptr) return "a page block rounded past 32 bits";
    unsigned char* largest = static_cast<unsigned char*>(MemBackendPageAlloc(0xFFFFF000u, &actual));
    if (largest == nullptr) return nullptr;
    if (actual != 0xFFFFF000u) return "the largest block reports another size";
    largest[0] = 1;  // both ends are there
    largest[0xFFFFEFFFu] = 1;
    MemBackendPageFree(largest, 0xFFFFF000u, actual);
    return nullptr;
}

// A block of no heap of ours is refused, not taken in.
static const char* ArenaRefusesForeignBlocks() {
    alignas(16) unsigned char foreign[64] = {};
    return MemBackendHeapFree(foreign, sizeof foreign) ? "took a block it never made" : nullptr;
}

struct ARENA_ROW {
    const char* name;
    const char* (*run)();
};

static const ARENA_ROW ARENA_ROWS[] = {
    {"usable_sizes", ArenaUsableSizes},
    {"starts_over_when_the_last_block_returns", ArenaStartsOver},  // files
    {"no_start_over_while_a_block_lives", ArenaKeepsLiveBlocks},
    {"same_blocks_file_after_file", ArenaSameBlocksPerFile},
    {"big_blocks_reused_within_a_file", ArenaReusesBigBlocks},
    {"untouched_pages_given_back", ArenaLeavesUntouchedPages},
    {"release_from_another_thread", ArenaHandedBack},  // threads
    {"release_from_a_thread_with_a_heap", ArenaHandedByAHeap},
    {"handed_back_while_its_thread_works", ArenaHandedWhileBusy},
    {"many_threads_at_once", ArenaManyThreads},
    {"handed_back_to_a_thread_that_only_allocates", ArenaHandedToAnAllocator},
    {"owner_ends_before_the_release", ArenaOwnerEndsFirst},
    {"ended_threads_give_their_heaps_back", ArenaEndedThreadsGiveBack},
    {"sizes_past_32_bits", ArenaRefusesWrappingSizes},  // limits
    {"foreign_block", ArenaRefusesForeignBlocks},
};

TEST(MemArena, OwnBehaviour) {
    for (const ARENA_ROW& row : ARENA_ROWS) {
        SCOPED_TRACE(row.name);
        const char* problem = ArenaOnThread(row.run);
        EXPECT_EQ(problem, nullptr) << problem;
    }
}
