// heap_jemalloc.cpp - the allocators' blocks from jemalloc: the backend of the
// Linux programs.
//
// Build switches (CMakeLists.txt, JSON_SYSTEM_HEAP off, the default on Linux):
//   Debian's libjemalloc_pic.a linked in whole, with the C++ run-time
//   libraries (-static-libstdc++ -static-libgcc: Debian's shared jemalloc
//   needs libstdc++), so a run loads only the C library. jemalloc then also
//   serves malloc and free for the whole process.
//
// Tuning (MEM_JEMALLOC_TUNING below, applied after every other source of
// settings, so neither /etc/malloc.conf nor the environment can undo it):
//   metadata_thp:disabled         its memory and its own records on 4 KiB
//                                 pages (thp left at its default, which asks
//                                 nothing of the system): a small run touches
//                                 a few of them, where one 2 MiB page would
//                                 cost a fault and 2 MiB of zeroes each
//   dirty_decay_ms:-1             what is freed is kept for the next request
//   muzzy_decay_ms:-1             of the run: the second file reuses the
//                                 pages of the first
//   lg_extent_max_active_fit:63   and a kept extent of any size may serve a
//                                 smaller request: otherwise the extents that
//                                 the big blocks of a file coalesce into are
//                                 too big to be reused, and every file of a
//                                 run maps memory of its own
//   narenas:1                     one arena: the programs run one pass at a time
//   abort_conf:false              a setting it does not know never ends a run
//
// Huge pages (2 MiB) pay only where a run holds enough. Until a request
// of MEM_JEMALLOC_BIG_RUN bytes or more comes (the file's own block is its
// pass's first; its size is known from the open), everything comes from
// arena 0 on 4 KiB pages. That request moves the calling thread, for the rest
// of the run, to an arena of its own whose every mapping is asked on 2 MiB
// boundaries and in whole 2 MiB pages and marked for huge pages
// (MemJemallocHugeAlloc): its small blocks too then share 2 MiB pages, and
// a big block takes huge pages wherever it lies in a mapping. Blocks are
// asked for without an alignment of their own: an aligned request is served
// only by a kept extent larger than the block by the alignment, so freed big
// blocks of the same size were never reused and every file of a run mapped
// memory of its own. Releases name the size they were asked with (sdallocx),
// which spares jemalloc a lookup.
//
// The environment has no say: MALLOC_CONF is removed before jemalloc reads
// it (MemJemallocIgnoreEnvironment), so a run never prints jemalloc's
// complaints about it or stops on them.
#include <jemalloc/jemalloc.h>

#include <cstdlib>

#include "platform/platform.h"
#include "runtime/mem_backend.h"

extern "C" {
// Read by jemalloc when it starts, after the environment and /etc/malloc.conf.
extern const char* malloc_conf_2_conf_harder;
const char* malloc_conf_2_conf_harder =
    "metadata_thp:disabled,dirty_decay_ms:-1,muzzy_decay_ms:-1,lg_extent_max_active_fit:63,narenas:1,"
    "abort_conf:false";
}

// Runs before any other constructor of the program (and so before jemalloc's
// own, which starts it): the programs read no environment variable, and their
// allocator reads none either.
__attribute__((constructor(101))) static void MemJemallocIgnoreEnvironment() {
    unsetenv("MALLOC_CONF");
}

constexpr uint32_t MEM_JEMALLOC_HUGE_PAGE = uint32_t(2) << 20;
// Where MemJemallocClass stops: from here on, nallocx tells.
constexpr uint32_t MEM_JEMALLOC_CLASSES_UP_TO = uint32_t(1) << 20;

// The request from which a run counts as big: a file of about 32 KiB, whose
// pass holds some 150 KiB or more (its text is twice its bytes, its tree
// more). Measured on a virtual machine where a fresh 4 KiB page costs about
// 14 us: the forty or more pages of such a pass cost more than the first
// 2 MiB page and the arena together (a 65 KB file: 272 faults on 4 KiB
// pages, 194 this way).
constexpr uint32_t MEM_JEMALLOC_BIG_RUN = uint32_t(32) << 10;

// jemalloc's own hooks for the mappings of an arena, which the huge arena's
// hooks call: read once, when that arena is made.
static extent_hooks_t* memJemallocDefaultHooks = nullptr;

// The huge arena's mappings: jemalloc's own, on 2 MiB boundaries and in
// whole 2 MiB pages (the rest of the last page is mapped, never handed out,
// so only touched where jemalloc's extent reaches), then marked for huge
// pages. Its extents grow in steps that are no multiple of 2 MiB (2, 2.5,
// 3 MiB...): unaligned, each would leave 4 KiB pages at both ends. Marking is
// a hint; where the system refuses it, 4 KiB pages serve.
static void* MemJemallocHugeAlloc(extent_hooks_t* hooks, void* address, size_t size, size_t alignment,
                                  bool* zero, bool* commit, unsigned arena) {
    (void)hooks;
    size_t length = size;
    if (address == nullptr) {
        length = (size + MEM_JEMALLOC_HUGE_PAGE - 1) & ~size_t(MEM_JEMALLOC_HUGE_PAGE - 1);
        if (length < size) return nullptr;  // the rounding wrapped
        if (alignment < MEM_JEMALLOC_HUGE_PAGE) alignment = MEM_JEMALLOC_HUGE_PAGE;
    }
    void* mapping = memJemallocDefaultHooks->alloc(memJemallocDefaultHooks, address, length, alignment, zero,
                                                   commit, arena);
    if (mapping != nullptr) PlatformPagesPreferHuge(mapping, length);
    return mapping;
}

// jemalloc's hooks but for the mapping; filled in when the arena is made.
static extent_hooks_t memJemallocHugeHooks;

// 0: not yet asked; 1: the calling thread allocates from the huge arena;
// -1: no huge arena could be made (4 KiB pages serve on).
static int32_t memJemallocHugeState = 0;

// Moves the calling thread to the huge arena, made on the first call. The
// programs allocate from one thread; another thread that makes a big request
// moves too, and so shares the arena, as threads share arena 0.
__attribute__((noinline)) static void MemJemallocGoHuge() {
    static int32_t lock = 0;
    static unsigned hugeArena = 0;
    while (!PlatformLockTry(&lock))
        PlatformSpinPause();
    if (memJemallocHugeState == 0) {
        extent_hooks_t* defaults = nullptr;
        size_t length = sizeof defaults;
        size_t indexLength = sizeof hugeArena;
        extent_hooks_t* hooks = &memJemallocHugeHooks;
        bool made =
            mallctl("arena.0.extent_hooks", &defaults, &length, nullptr, 0) == 0 && defaults != nullptr;
        if (made) {
            memJemallocDefaultHooks = defaults;
            memJemallocHugeHooks = *defaults;
            memJemallocHugeHooks.alloc = MemJemallocHugeAlloc;
            made = mallctl("arenas.create", &hugeArena, &indexLength, &hooks, sizeof hooks) == 0;
        }
        PlatformAtomicStore(&memJemallocHugeState, made ? 1 : -1);
    }
    PlatformLockRelease(&lock);
    if (PlatformAtomicLoad(&memJemallocHugeState) == 1)
        mallctl("thread.arena", nullptr, nullptr, &hugeArena, sizeof hugeArena);
}

// Per thread: whether this thread was moved already (jemalloc keeps the
// choice per thread).
static thread_local bool memJemallocThreadHuge = false;

// A big request moves its thread to the huge arena first.
static inline void MemJemallocNote(uint32_t bytes) {
    if (bytes >= MEM_JEMALLOC_BIG_RUN && !memJemallocThreadHuge) {
        memJemallocThreadHuge = true;
        MemJemallocGoHuge();
    }
}

// The size class of a request below 1 MiB: jemalloc's classes on this
// system (16-byte quantum, four classes per doubling): 8, the multiples of 16
// up to 128, then four evenly spaced ones from each power of two to the next.
// Computed here because asking nallocx costs more than the allocation's own
// fast path.
static inline uint32_t MemJemallocClass(uint32_t bytes) {
    if (bytes <= 8) return 8;
    if (bytes <= 128) return (bytes + 15) & ~uint32_t(15);
    uint32_t below = 31 - uint32_t(__builtin_clz(bytes - 1));  // 2^below < bytes <= 2^(below + 1)
    uint32_t step = uint32_t(1) << (below - 2);
    return (bytes + step - 1) & ~(step - 1);
}

// The usable size of a block asked for with `bytes`, within 32 bits: computed
// from the size class, without looking the block up.
static inline uint32_t MemJemallocUsable(uint32_t bytes) {
    if (bytes < MEM_JEMALLOC_CLASSES_UP_TO) return MemJemallocClass(bytes);
    size_t usable = nallocx(bytes, 0);
    return usable > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(usable);
}

// Plain requests take malloc, jemalloc's fast path (a thread-cache pop);
// mallocx goes the general way on every call, flags or not.
static inline void* MemJemallocTake(uint32_t bytes) {
    MemJemallocNote(bytes);
    return malloc(bytes);
}

void* MemBackendHeapAlloc(uint32_t bytes, bool zero) {
    if (!zero) return MemJemallocTake(bytes);
    MemJemallocNote(bytes);
    return mallocx(bytes, MALLOCX_ZERO);
}

bool MemBackendHeapFree(void* block, uint32_t bytes) {
    sdallocx(block, bytes, 0);
    return true;
}

void* MemBackendLocalAlloc(uint32_t bytes, uint32_t* actual) {
    void* block = malloc(bytes);
    if (block == nullptr) return nullptr;
    *actual = MemJemallocUsable(bytes);
    return block;
}

void* MemBackendPageAlloc(uint32_t bytes, uint32_t* actual) {
    void* block = MemJemallocTake(bytes);
    if (block == nullptr) return nullptr;
    *actual = MemJemallocUsable(bytes);
    return block;
}

void MemBackendLocalFree(void* block, uint32_t bytes, uint32_t actual) {
    (void)actual;
    sdallocx(block, bytes, 0);
}

void MemBackendPageFree(void* block, uint32_t bytes, uint32_t actual) {
    (void)actual;
    sdallocx(block, bytes, 0);
}

uint32_t MemBackendGranularity() {
    return 0x10000;  // as on the system the programs were first made for
}
