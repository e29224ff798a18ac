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
//   thp:always                    its memory backed by 2 MiB pages where the
//                                 system allows: one fault where 4 KiB pages
//                                 take 512
//   metadata_thp:auto             its own records too, once they are many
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
// Blocks of 1 MiB and more are asked for on 2 MiB boundaries and in whole
// 2 MiB pages (MemJemallocFlags, MemJemallocLength), so that the system can
// back all of them with huge pages; from 1 MiB on the rounding costs less
// than the faults it saves. Releases name the size they were asked with
// (sdallocx), which spares jemalloc a lookup.
//
// The environment has no say: MALLOC_CONF is removed before jemalloc reads
// it (MemJemallocIgnoreEnvironment), so a run never prints jemalloc's
// complaints about it or stops on them.
#include <jemalloc/jemalloc.h>

#include <cstdlib>

#include "runtime/mem_backend.h"

extern "C" {
// Read by jemalloc when it starts, after the environment and /etc/malloc.conf.
extern const char* malloc_conf_2_conf_harder;
const char* malloc_conf_2_conf_harder =
    "thp:always,metadata_thp:auto,dirty_decay_ms:-1,muzzy_decay_ms:-1,lg_extent_max_active_fit:63,"
    "narenas:1,abort_conf:false";
}

// Runs before any other constructor of the program (and so before jemalloc's
// own, which starts it): the programs read no environment variable, and their
// allocator reads none either.
__attribute__((constructor(101))) static void MemJemallocIgnoreEnvironment() {
    unsetenv("MALLOC_CONF");
}

constexpr uint32_t MEM_JEMALLOC_HUGE_PAGE = uint32_t(2) << 20;
constexpr uint32_t MEM_JEMALLOC_HUGE_FROM = uint32_t(1) << 20;

// Whether a request of `bytes` is placed on huge pages (the rounded length
// must still fit 32 bits).
static inline bool MemJemallocHuge(uint32_t bytes) {
    return bytes >= MEM_JEMALLOC_HUGE_FROM && bytes <= 0xFFFFFFFFu - MEM_JEMALLOC_HUGE_PAGE;
}

static inline int MemJemallocFlags(uint32_t bytes) {
    return MemJemallocHuge(bytes) ? MALLOCX_LG_ALIGN(21) : 0;
}

static inline size_t MemJemallocLength(uint32_t bytes) {
    if (!MemJemallocHuge(bytes)) return bytes;
    return (size_t(bytes) + MEM_JEMALLOC_HUGE_PAGE - 1) & ~size_t(MEM_JEMALLOC_HUGE_PAGE - 1);
}

// The usable size of a block asked for with `bytes`, within 32 bits: computed
// from the size class, without looking the block up.
static inline uint32_t MemJemallocUsable(uint32_t bytes) {
    size_t usable = nallocx(MemJemallocLength(bytes), MemJemallocFlags(bytes));
    return usable > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(usable);
}

void* MemBackendHeapAlloc(uint32_t bytes, bool zero) {
    return mallocx(MemJemallocLength(bytes), MemJemallocFlags(bytes) | (zero ? MALLOCX_ZERO : 0));
}

bool MemBackendHeapFree(void* block, uint32_t bytes) {
    sdallocx(block, MemJemallocLength(bytes), MemJemallocFlags(bytes));
    return true;
}

void* MemBackendLocalAlloc(uint32_t bytes, uint32_t* actual) {
    void* block = mallocx(bytes, 0);
    if (block == nullptr) return nullptr;
    *actual = MemJemallocUsable(bytes);
    return block;
}

void* MemBackendPageAlloc(uint32_t bytes, uint32_t* actual) {
    void* block = mallocx(MemJemallocLength(bytes), MemJemallocFlags(bytes));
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
    sdallocx(block, MemJemallocLength(bytes), MemJemallocFlags(bytes));
}

uint32_t MemBackendGranularity() {
    return 0x10000;  // as on the system the programs were first made for
}
