// test_mem_page.cpp - what only the page-backed guarded allocator promises:
// the split between local and page blocks at the granularity, the header
// words actual and total, MemAllocRaw, the failure handler's answers and the
// flags that stop at a breakpoint. What both allocators promise is tested by
// test_mem_contract.cpp and test_mem_threads.cpp, which this file describes
// the allocator to (memContractAllocator).
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "runtime/mem_page.h"
#include "tests/test_mem_contract.h"
#include "tests/test_support.h"

static const uint32_t GRANULARITY = 0x10000;

static MEM_PAGE_STATE PageSnapshot() {
    MEM_PAGE_STATE state;
    MemPageStatistics(&state);
    return state;
}

// Every counter and sum (the lock word and cached granularity aside).
static void ExpectSameStatistics(const MEM_PAGE_STATE& before, const MEM_PAGE_STATE& after) {
    EXPECT_EQ(after.bytesInUse, before.bytesInUse);
    EXPECT_EQ(after.peakBytesInUse, before.peakBytesInUse);
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_EQ(after.pageAllocations, before.pageAllocations);
    EXPECT_EQ(after.badTrailers, before.badTrailers);
    EXPECT_EQ(after.badHeaders, before.badHeaders);
    EXPECT_EQ(after.blocksInUse, before.blocksInUse);
    EXPECT_EQ(after.bytesReleased, before.bytesReleased);
    EXPECT_EQ(after.bytesAllocated, before.bytesAllocated);
}

// The header words in front of a caller's pointer.
static uint32_t PageWord(const void* pointer, int offset) {
    return MemContractReadWord(static_cast<const unsigned char*>(pointer) + offset);
}
static uint32_t PageActual(const void* pointer) {
    return PageWord(pointer, -12);
}
static uint32_t PageTotal(const void* pointer) {
    return PageWord(pointer, -8);
}

// ---------------------------------------------------------------- for the contract's tables

static uint32_t PageCountedBytes(const void* block, uint32_t size) {
    (void)size;
    return PageActual(block);  // the usable size, guard words and slack included
}

static const char* PageCheckOwnWords(const void* block, uint32_t size) {
    uint32_t total = size + MEM_PAGE_OVERHEAD;
    if (PageTotal(block) != total) return "total word changed";
    // The system block also holds the four alignment bytes.
    if (PageActual(block) < total + MEM_PAGE_ALIGN_PAD) return "actual size below the system request";
    if (MemIsPageBlock(block) != (total >= GRANULARITY)) return "page test disagrees with the size";
    return nullptr;
}

static void PageOwnCounts(uint64_t counts[MEM_OWN_COUNTERS]) {
    counts[MEM_OWN_PAGE_BLOCKS] = PageSnapshot().pageAllocations;
}

static const char* PageWatchOwn() {
    MEM_PAGE_STATE state = PageSnapshot();
    if (state.lock != 0) return "the copy carries the lock word";
    if (state.granularity != GRANULARITY || state.flags != 0 || state.handlerContext != 0) {
        return "the configuration words changed";
    }
    return nullptr;
}

const MEM_CONTRACT_ALLOCATOR memContractAllocator = {
    "page-backed",
    MEM_CONTRACT_PAGE_BACKED,
    alignof(std::max_align_t),  // as malloc's: 16 bytes on x86-64, 8 on 32-bit Windows
    MEM_PAGE_OVERHEAD + MEM_PAGE_ALIGN_PAD,
    GRANULARITY - MEM_PAGE_OVERHEAD,
    PageCountedBytes,
    PageCheckOwnWords,
    nullptr,  // no block is ever moved
    PageOwnCounts,
    {false, false, false, false, true},
    PageWatchOwn,
};
static_assert(GRANULARITY - MEM_PAGE_OVERHEAD == MEM_CONTRACT_PAGE_FROM,
              "the tables' sizes straddle the split");

// ---------------------------------------------------------------- its own

// The block kind follows the total against the 64 KiB granularity; the header
// words, the page count and the release agree with it.
TEST(MemPage, LocalAndPageBlocks) {
    struct KIND_CASE {
        const char* name;
        uint32_t size;
        bool page;
    };
    static const KIND_CASE CASES[] = {
        {"one_byte", 1, false},
        {"below_granularity", GRANULARITY - 17, false},
        {"at_granularity", GRANULARITY - 16, true},
        {"several_pages", 3 * GRANULARITY + 5, true},
    };
    for (const KIND_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        MEM_PAGE_STATE before = PageSnapshot();
        void* block = MemAlloc(c.size);
        ASSERT_NE(block, nullptr);
        MEM_PAGE_STATE held = PageSnapshot();
        EXPECT_EQ(held.granularity, GRANULARITY);

        EXPECT_EQ(PageTotal(block), c.size + MEM_PAGE_OVERHEAD);
        EXPECT_EQ(PageWord(block, int(PageTotal(block)) - 16), MEM_TRAILER_MAGIC) << "at total - 4";
        uint32_t actual = PageActual(block);
        EXPECT_GE(actual, c.size + MEM_PAGE_OVERHEAD + MEM_PAGE_ALIGN_PAD);
        EXPECT_EQ(MemIsPageBlock(block), c.page);
        if (c.page && TestTargetWindows()) {
            EXPECT_EQ(actual % 4096, 0u);  // pages of its own there; a big heap block on Linux
        }

        EXPECT_EQ(held.pageAllocations - before.pageAllocations, c.page ? 1u : 0u);
        EXPECT_EQ(held.bytesInUse - before.bytesInUse, actual);
        EXPECT_EQ(held.bytesAllocated - before.bytesAllocated, actual);

        MemFree(&block);
        EXPECT_EQ(block, nullptr);
        MEM_PAGE_STATE after = PageSnapshot();
        EXPECT_EQ(after.bytesReleased - before.bytesReleased, actual);
        EXPECT_EQ(after.pageAllocations, held.pageAllocations);  // never decreases
    }
}

// A peak made by blocks of the fast path outlives them: it is taken when the
// first of them goes back, and read as what is in use while they are live.
// Enough blocks of 1000 bytes to pass the peak so far, where it is within
// 256 MiB of what is in use.
TEST(MemPage, NewPeakOutlivesItsBlocks) {
    MEM_PAGE_STATE before = PageSnapshot();
    uint64_t bytesNeeded = uint64_t(before.peakBytesInUse) - before.bytesInUse + 1;
    if (bytesNeeded > (uint64_t(256) << 20)) GTEST_SKIP() << "the peak so far is out of reach";
    std::vector<void*> blocks(size_t(bytesNeeded / 1000 + 1), nullptr);
    uint32_t peak = before.bytesInUse;
    for (void*& block : blocks) {
        block = MemAlloc(1000);
        ASSERT_NE(block, nullptr);
        peak += PageActual(block);
    }
    for (int round = 0; round < 2; round++) {
        // Round 0 while the blocks are live, round 1 after they went back.
        EXPECT_EQ(PageSnapshot().peakBytesInUse, peak) << "round " << round;
        if (round == 0) {
            for (void*& block : blocks)
                MemFreeAt(&block);
        }
    }
    EXPECT_EQ(PageSnapshot().bytesInUse, before.bytesInUse);
}

// Every failure of MemAllocRaw writes null to `out` and changes no statistic.
TEST(MemPage, AllocRawFailuresClearOut) {
    struct RAW_CASE {
        const char* name;
        uint32_t size;
        bool refused;  // by the system through the seam of its kind, else before asking
    };
    static const RAW_CASE CASES[] = {
        {"zero_bytes", 0, false},
        {"wrapping", 0u - MEM_PAGE_OVERHEAD - MEM_PAGE_ALIGN_PAD, false},
        {"refused_local", 100, true},
        {"refused_local_largest", GRANULARITY - 17, true},
        {"refused_page", GRANULARITY - 16, true},
    };
    for (const RAW_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        MEM_PAGE_STATE before = PageSnapshot();
        if (c.refused)
            PlatformFaultArm(
                c.size + MEM_PAGE_OVERHEAD < GRANULARITY ? PLATFORM_FAULT_HEAP : PLATFORM_FAULT_PAGE, 1);
        void* out = &before;
        EXPECT_FALSE(MemAllocRaw(c.size, &out));
        EXPECT_EQ(out, nullptr);
        PlatformFaultReset();
        ExpectSameStatistics(before, PageSnapshot());
    }
}

// ---------------------------------------------------------------- the failure handler

// What the handler under test answers, and what it and the raise hook saw.
struct HANDLER_RUN {
    uint32_t answer;
    PLATFORM_FAULT seam;
    uint32_t refusals;  // of the system, in a row: a retry is refused again until this many
    uint32_t calls;
    MEM_FAILURE_INFO info;  // of the last call
    uint32_t raised;
    uint32_t raisedStatus;
    uint32_t raisedNeeded;
};
static HANDLER_RUN handlerRun;

static uint32_t PageTestHandler(MEM_FAILURE_INFO* info) {
    handlerRun.calls++;
    handlerRun.info = *info;
    if (handlerRun.calls < handlerRun.refusals) PlatformFaultArm(handlerRun.seam, 1);
    return handlerRun.answer;
}

static void PageTestNoMemoryHook(uint32_t status, uint32_t needed) {
    handlerRun.raised++;
    handlerRun.raisedStatus = status;
    handlerRun.raisedNeeded = needed;
}

// The breakpoint is SIGTRAP on Linux: caught, it returns, and the allocator
// carries on as it would after a debugger let it go. On Windows it is the
// system's debugger trap, which ends a program that no debugger watches: the
// rows that stop are left out there.
#if defined(SIGTRAP) && !defined(_WIN32)
#define PAGE_TEST_CATCHES_STOPS 1
#endif

#ifdef PAGE_TEST_CATCHES_STOPS
static volatile std::sig_atomic_t pageTestTraps;
static void PageTestTrap(int signal) {
    (void)signal;
    pageTestTraps = pageTestTraps + 1;
}
#endif

// Each answer of a failure handler, for a local and a page block: which of
// fail, raise (the replaceable hook, here one that returns) and retry follows,
// and what the handler is told. A failed allocation changes no statistic.
TEST(MemPage, FailureHandlerAnswers) {
    struct HANDLER_CASE {
        const char* name;
        bool installed;  // the test's handler, else the one installed at start
        uint32_t answer;
        uint32_t flags;
        uint32_t refusals;
        bool block;  // a block in the end
        bool raises;
        bool stops;  // at a breakpoint
    };
    static const HANDLER_CASE CASES[] = {
        {"start_handler_fails_quietly", false, 0, 0, 1, false, false, false},
        {"start_handler_raises_when_flagged", false, 0, MEM_PAGE_RAISE_ON_DEFAULT, 1, false, true, false},
        {"default_fails_quietly", true, MEM_HANDLER_DEFAULT, 0, 1, false, false, false},
        {"default_raises_when_flagged", true, MEM_HANDLER_DEFAULT, MEM_PAGE_RAISE_ON_DEFAULT, 1, false, true,
         false},
        {"raise_then_fail", true, MEM_HANDLER_RAISE, 0, 1, false, true, false},
        {"fail_quietly_even_when_flagged", true, MEM_HANDLER_FAIL, MEM_PAGE_RAISE_ON_DEFAULT, 1, false, false,
         false},
        {"retry_once", true, MEM_HANDLER_RETRY, 0, 1, true, false, false},
        {"retry_while_refused", true, MEM_HANDLER_RETRY, MEM_PAGE_RAISE_ON_DEFAULT, 4, true, false, false},
        {"unknown_answer_stops", true, 4, 0, 1, false, false, true},
        {"largest_unknown_answer_stops", true, 0xFFFFFFFFu, MEM_PAGE_RAISE_ON_DEFAULT, 1, false, false, true},
    };
    const MEM_NO_MEMORY_HOOK startHook = memNoMemoryHook;
    for (const HANDLER_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
#ifdef PAGE_TEST_CATCHES_STOPS
        void (*startTrap)(int) = std::signal(SIGTRAP, PageTestTrap);
#else
        if (c.stops) {
            printf("[ skipped  ] %s: the breakpoint is the system's debugger trap here\n", c.name);
            continue;
        }
#endif
        for (uint32_t size : {uint32_t(100), GRANULARITY}) {
            SCOPED_TRACE(size);
            handlerRun = HANDLER_RUN{};
            handlerRun.answer = c.answer;
            handlerRun.seam =
                size + MEM_PAGE_OVERHEAD < GRANULARITY ? PLATFORM_FAULT_HEAP : PLATFORM_FAULT_PAGE;
            handlerRun.refusals = c.refusals;
#ifdef PAGE_TEST_CATCHES_STOPS
            pageTestTraps = 0;
#endif
            MemPageConfigure(c.installed ? PageTestHandler : nullptr, 0x5EED, c.flags);
            memNoMemoryHook = PageTestNoMemoryHook;
            MEM_PAGE_STATE before = PageSnapshot();
            PlatformFaultArm(handlerRun.seam, 1);
            void* out = &before;
            bool made = MemAllocRaw(size, &out);
            PlatformFaultReset();
            MemPageConfigure(nullptr, 0, 0);
            memNoMemoryHook = startHook;

            EXPECT_EQ(made, c.block);
            EXPECT_EQ(out != nullptr, c.block);
            EXPECT_EQ(handlerRun.raised, c.raises ? 1u : 0u);
            if (c.raises) {
                EXPECT_EQ(handlerRun.raisedStatus, MEM_STATUS_NO_MEMORY);
                EXPECT_EQ(handlerRun.raisedNeeded, size + MEM_PAGE_OVERHEAD);
            }
#ifdef PAGE_TEST_CATCHES_STOPS
            EXPECT_EQ(pageTestTraps, c.stops ? 1 : 0);
#endif
            if (c.installed) {
                EXPECT_EQ(handlerRun.calls, c.refusals);
                EXPECT_EQ(handlerRun.info.needed, size + MEM_PAGE_OVERHEAD);
                EXPECT_EQ(handlerRun.info.requested, size);
                EXPECT_EQ(handlerRun.info.inUse, before.bytesInUse);
                EXPECT_EQ(handlerRun.info.context, 0x5EEDu);
            }
            if (!c.block) {
                ExpectSameStatistics(before, PageSnapshot());
                continue;
            }
            EXPECT_EQ(PageTotal(out), size + MEM_PAGE_OVERHEAD);
            EXPECT_EQ(PageWord(out, int(size)), MEM_TRAILER_MAGIC);
            MEM_PAGE_STATE held = PageSnapshot();
            EXPECT_EQ(held.allocations - before.allocations, 1u);
            EXPECT_EQ(held.blocksInUse - before.blocksInUse, 1u);
            MemFree(&out);
        }
#ifdef PAGE_TEST_CATCHES_STOPS
        std::signal(SIGTRAP, startTrap);
#endif
    }
}

// The flags bits that stop at a breakpoint: a release of null, a release of a
// block whose header magic is damaged. Without them neither stops (the
// contract's tables make both releases with the flags clear).
TEST(MemPage, FlagsThatStop) {
#ifndef PAGE_TEST_CATCHES_STOPS
    GTEST_SKIP() << "the breakpoint is the system's debugger trap here";
#else
    struct STOP_CASE {
        const char* name;
        uint32_t flags;
        bool damagedHeader;  // else a release of null
    };
    static const STOP_CASE CASES[] = {
        {"null_release", MEM_PAGE_BREAK_ON_NULL_FREE, false},
        {"bad_header", MEM_PAGE_BREAK_ON_BAD_HEADER, true},
    };
    void (*startTrap)(int) = std::signal(SIGTRAP, PageTestTrap);
    for (const STOP_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        unsigned char* block = nullptr;
        if (c.damagedHeader) {
            block = static_cast<unsigned char*>(MemAlloc(8));
            ASSERT_NE(block, nullptr);
            block[-1] ^= 0x80;
        }
        MEM_PAGE_STATE before = PageSnapshot();
        pageTestTraps = 0;
        MemPageConfigure(nullptr, 0, c.flags);
        void* owner = block;
        MemFree(&owner);
        MemPageConfigure(nullptr, 0, 0);
        EXPECT_EQ(pageTestTraps, 1);
        EXPECT_EQ(owner, nullptr);
        MEM_PAGE_STATE after = PageSnapshot();
        EXPECT_EQ(after.badHeaders - before.badHeaders, c.damagedHeader ? 1u : 0u);
        EXPECT_EQ(after.blocksInUse, before.blocksInUse) << "a stop releases nothing";
        if (block != nullptr) {
            block[-1] ^= 0x80;
            MemFreeAt(&block);
        }
    }
    std::signal(SIGTRAP, startTrap);
#endif
}
