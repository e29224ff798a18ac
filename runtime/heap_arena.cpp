// heap_arena.cpp - the allocators' blocks from a heap of our own: the backend
// of the Linux programs, made for what they do with memory. A pass builds one
// tree per file, one block per value, and gives every block back before the
// next file; blocks are asked for and released by one thread.
//
// Build switches (CMakeLists.txt, JSON_SYSTEM_HEAP off, the default on Linux):
// none; the C library's malloc serves only the C library itself.
//
// Tuning (the constants below):
//   size classes          16-byte steps up to 1 KiB (MEM_BACKEND_TRY_MOST),
//                         then four per doubling up to MEM_ARENA_SMALL_MOST
//                         (32 KiB); larger
//                         blocks are "big", in steps of MEM_ARENA_BIG_STEP
//   first chunk           MEM_ARENA_FIRST_CHUNK of address space, touched only
//                         as it is handed out
//   growth                each new chunk at least as long as all before it;
//                         one made for a big block MEM_ARENA_PASS_TIMES as
//                         long as the block (room for the rest of its pass)
//   a big run             from the first request of MEM_ARENA_BIG_RUN on, new
//                         chunks of at least a huge page are aligned to it,
//                         made of whole huge pages and marked for them
//
// How it works. Each thread that allocates has a heap of its own (a record
// found through one thread-local pointer), so the fast paths take no lock and
// no atomic operation: an allocation pops the free list of its size class or
// bumps a pointer through the heap's current chunk (a mapping of the
// system's); a release pushes the block onto its class's free list, and a big
// block goes to the heap's list of free extents, by address and merged with
// its neighbours (or, when it ends where the bump pointer stands, gives that
// space back to the bump). The heap counts its live blocks; when the last one
// comes back (a file's pass is over), the whole heap starts over: free lists
// and extents are forgotten and the bump pointer returns to the start of the
// first chunk. So the next file's blocks take the same pages as the last
// one's, and a run over any number of files holds what its largest file
// needs. Where a file outgrew the first chunk and others were mapped, the
// restart maps one chunk as long as all of them together instead, so that a
// file of the same need next time is laid out in one piece; a chunk that
// blocks leave behind while the next one is in use gives its unused pages
// back to the system, so a bigger file after a smaller one does not hold
// both.
//
// A release from another thread (a block whose address lies in none of the
// releasing thread's chunks) finds the owner in a table of every heap's
// chunks, under a lock, and is handed to the owner with one compare-and-swap
// onto its list of blocks released elsewhere; the owner takes that list
// whole (one exchange) at its next release, and when its free lists and
// chunk run dry. A heap whose thread ends with nothing live gives its chunks
// back to the system and its record to the next thread that allocates; one
// with live blocks stays with its chunks until the process ends.
//
// Assumptions, each held where it is used: the page size is the system's
// (PlatformPageSize), and every chunk a multiple of it; the huge page size is
// the system's (PlatformHugePageSize, 0 where it has none: then no chunk is
// aligned or marked); blocks are 16-byte aligned, because chunks start on a
// page and every class and big step is a multiple of 16; a block of any class
// holds the two words of a release handed over from another thread (a
// pointer and a 32-bit size); sizes are 32-bit and every sum over them is
// made in 64 bits, so nothing wraps where size_t has 32 bits.
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "runtime/mem_backend.h"

constexpr uint32_t MEM_ARENA_QUANTUM = 16;
constexpr uint32_t MEM_ARENA_SMALL_MOST = uint32_t(32) << 10;
constexpr uint32_t MEM_ARENA_STEPS = MEM_BACKEND_TRY_MOST / MEM_ARENA_QUANTUM;  // one class per step
constexpr uint32_t MEM_ARENA_STEPS_BITS = uint32_t(__builtin_ctz(MEM_BACKEND_TRY_MOST));
static_assert(MEM_BACKEND_TRY_MOST == uint32_t(1) << MEM_ARENA_STEPS_BITS, "the steps end at a power of two");
// then 4 per doubling up to MEM_ARENA_SMALL_MOST
constexpr uint32_t MEM_ARENA_CLASSES =
    MEM_ARENA_STEPS + 4 * (uint32_t(__builtin_ctz(MEM_ARENA_SMALL_MOST)) - MEM_ARENA_STEPS_BITS);
constexpr uint32_t MEM_ARENA_GRANULARITY = 0x10000;  // as on the system the programs were first made for
static_assert(MEM_BACKEND_TRY_MOST < MEM_ARENA_GRANULARITY, "the fast paths serve local blocks only");
constexpr uint32_t MEM_ARENA_BIG_STEP = 4096;
constexpr uint64_t MEM_ARENA_FIRST_CHUNK = uint64_t(1) << 20;

// The request from which a run counts as big: a file of about 32 KiB, whose
// pass holds some 150 KiB or more (its text is twice its bytes, its tree
// more). Measured on a virtual machine where a fresh 4 KiB page costs about
// 14 us: the forty or more pages of such a pass cost more than a first huge
// page (json-check on a 127 KB file: 332 faults on 4 KiB pages, 100 with a
// huge page, as many as yajl's json_verify takes).
constexpr uint32_t MEM_ARENA_BIG_RUN = uint32_t(32) << 10;

// A chunk made for a big block has room for this many such blocks.
constexpr uint64_t MEM_ARENA_PASS_TIMES = 8;

// Chunks per heap: each new one is at least as long as all before it where
// the address space allows, so this many cover it; past them a request fails.
constexpr uint32_t MEM_ARENA_CHUNKS = 64;
// The rows of the table of all heaps' chunks held in static storage; more
// are mapped, twice as many each time, when threads hold more chunks.
constexpr uint32_t MEM_ARENA_TABLE_FIRST = 64;

// A mapping that a heap bumps through.
struct MEM_ARENA_CHUNK {
    unsigned char* base;
    uint64_t length;
    uint64_t used;     // bytes handed out from the start, up to the bump pointer
    uint64_t touched;  // the most it ever handed out: what may be resident
};

// A free big extent, kept in its own first bytes.
struct MEM_ARENA_EXTENT {
    MEM_ARENA_EXTENT* next;  // the next free extent by address
    uint64_t length;
};

// A block released by another thread, kept in its own first bytes until its
// owner takes it.
struct MEM_ARENA_HANDED {
    void* next;
    uint32_t bytes;  // as the block was asked for
};

struct MEM_ARENA_HEAP {
    void* freeLists[MEM_ARENA_CLASSES];  // each block's first word links the next
    unsigned char* bumpAt;               // the current chunk's next free byte
    unsigned char* bumpEnd;              // and its end
    unsigned char* fastBase;             // the chunk whose blocks the release fast path takes:
    uintptr_t fastLength;                // the current one, or the one the last slow release found
    uint64_t live;                       // blocks handed out and not yet back
    uint32_t current;                    // the chunk bumped through
    uint32_t chunkCount;
    MEM_ARENA_CHUNK chunks[MEM_ARENA_CHUNKS];
    MEM_ARENA_EXTENT* extents;  // free big extents, by address
    void* handed;               // blocks released by other threads (PlatformAtomicPush)
    bool bigRun;                // new chunks take huge pages
    MEM_ARENA_HEAP* nextIdle;   // in the list of heaps that no thread has
};

// Every heap's chunks, and the heaps that no thread has, under one lock.
struct MEM_ARENA_TABLE_ROW {
    unsigned char* base;
    uint64_t length;
    MEM_ARENA_HEAP* heap;
};
static int32_t memArenaTableLock = 0;
static uint32_t memArenaTableCount = 0;
static uint32_t memArenaTableCapacity = MEM_ARENA_TABLE_FIRST;
static MEM_ARENA_TABLE_ROW memArenaTableFirst[MEM_ARENA_TABLE_FIRST];
static MEM_ARENA_TABLE_ROW* memArenaTable = memArenaTableFirst;
static MEM_ARENA_HEAP* memArenaIdle = nullptr;

// The heap of a thread that has none yet: never written, with no block, no
// chunk and an empty fast range, so that the fast paths find nothing in it
// without a test of their own.
static MEM_ARENA_HEAP memArenaNone;

// The calling thread's heap; memArenaNone until it allocates.
static thread_local MEM_ARENA_HEAP* memArenaHeap = &memArenaNone;

// ---------------------------------------------------------------- sizes

// The block size of each class.
struct MEM_ARENA_SIZES {
    uint32_t bytes[MEM_ARENA_CLASSES];
};
static constexpr MEM_ARENA_SIZES MemArenaMakeSizes() {
    MEM_ARENA_SIZES sizes = {};
    for (uint32_t index = 0; index < MEM_ARENA_CLASSES; index++) {
        if (index < MEM_ARENA_STEPS) {
            sizes.bytes[index] = (index + 1) * MEM_ARENA_QUANTUM;
        } else {
            uint32_t below = MEM_ARENA_STEPS_BITS + (index - MEM_ARENA_STEPS) / 4;
            sizes.bytes[index] =
                (uint32_t(1) << below) + ((index - MEM_ARENA_STEPS) % 4 + 1) * (uint32_t(1) << (below - 2));
        }
    }
    return sizes;
}
static constexpr MEM_ARENA_SIZES memArenaSizes = MemArenaMakeSizes();
static_assert(memArenaSizes.bytes[MEM_ARENA_CLASSES - 1] == MEM_ARENA_SMALL_MOST,
              "the classes end at 32 KiB");
static_assert(sizeof(MEM_ARENA_HANDED) <= MEM_ARENA_QUANTUM, "a handed block holds its two words");

// The class of a request of up to MEM_BACKEND_TRY_MOST bytes (1 or more): its
// size in 16-byte steps, rounded up, less one.
static constexpr uint32_t MemArenaStepClass(uint32_t bytes) {
    return (bytes + MEM_ARENA_QUANTUM - 1) / MEM_ARENA_QUANTUM - 1;
}

// The class of a request of up to MEM_ARENA_SMALL_MOST bytes.
static constexpr uint32_t MemArenaClass(uint32_t bytes) {
    if (bytes <= MEM_BACKEND_TRY_MOST) return bytes == 0 ? 0 : MemArenaStepClass(bytes);
    uint32_t below = 31 - uint32_t(__builtin_clz(bytes - 1));  // 2^below < bytes <= 2^(below + 1)
    return MEM_ARENA_STEPS + (below - MEM_ARENA_STEPS_BITS) * 4 +
           ((bytes - 1 - (uint32_t(1) << below)) >> (below - 2));
}

// Every request falls in the smallest class that holds it.
static constexpr bool MemArenaClassesHold() {
    for (uint32_t bytes = 1; bytes <= MEM_ARENA_SMALL_MOST; bytes++) {
        uint32_t index = MemArenaClass(bytes);
        if (memArenaSizes.bytes[index] < bytes || (index > 0 && memArenaSizes.bytes[index - 1] >= bytes))
            return false;
    }
    return true;
}
static_assert(MemArenaClassesHold(), "each request takes the smallest class that holds it");

// The length of a big block, in 64 bits: the step's rounding never wraps.
static inline uint64_t MemArenaBigLength(uint32_t bytes) {
    return (uint64_t(bytes) + MEM_ARENA_BIG_STEP - 1) & ~uint64_t(MEM_ARENA_BIG_STEP - 1);
}

// ---------------------------------------------------------------- the table

static void MemArenaTableLockTake() {
    PlatformLockTake(&memArenaTableLock);
}

static void MemArenaTableLockGive() {
    PlatformLockRelease(&memArenaTableLock);
}

// Registers a chunk of `heap`; false when the table is full and the system
// gives no memory for a bigger one.
static bool MemArenaTableAdd(unsigned char* base, uint64_t length, MEM_ARENA_HEAP* heap) {
    MemArenaTableLockTake();
    if (memArenaTableCount == memArenaTableCapacity) {
        // A system call under the lock, as rare as a thousand chunks: every
        // use of the table holds the lock, so none reads the old rows meanwhile.
        uint64_t bytes = uint64_t(memArenaTableCapacity) * 2 * sizeof(MEM_ARENA_TABLE_ROW);
        MEM_ARENA_TABLE_ROW* rows = static_cast<MEM_ARENA_TABLE_ROW*>(PlatformPagesMap(bytes, 0));
        if (rows == nullptr) {
            MemArenaTableLockGive();
            return false;
        }
        memcpy(rows, memArenaTable, memArenaTableCount * sizeof(MEM_ARENA_TABLE_ROW));
        if (memArenaTable != memArenaTableFirst)
            PlatformPagesUnmap(memArenaTable, uint64_t(memArenaTableCapacity) * sizeof(MEM_ARENA_TABLE_ROW));
        memArenaTable = rows;
        memArenaTableCapacity *= 2;
    }
    memArenaTable[memArenaTableCount++] = {base, length, heap};
    MemArenaTableLockGive();
    return true;
}

static void MemArenaTableRemove(unsigned char* base) {
    MemArenaTableLockTake();
    for (uint32_t row = 0; row < memArenaTableCount; row++) {
        if (memArenaTable[row].base == base) {
            memArenaTable[row] = memArenaTable[--memArenaTableCount];
            break;
        }
    }
    MemArenaTableLockGive();
}

// The heap whose chunk holds `block`; null for a block of none. The chunk
// stays while the block is live, whatever its heap does meanwhile.
static MEM_ARENA_HEAP* MemArenaTableOwner(const void* block) {
    uintptr_t at = reinterpret_cast<uintptr_t>(block);
    MEM_ARENA_HEAP* owner = nullptr;
    MemArenaTableLockTake();
    for (uint32_t row = 0; row < memArenaTableCount; row++) {
        const MEM_ARENA_TABLE_ROW& chunk = memArenaTable[row];
        if (at - reinterpret_cast<uintptr_t>(chunk.base) < chunk.length) {
            owner = chunk.heap;
            break;
        }
    }
    MemArenaTableLockGive();
    return owner;
}

// ---------------------------------------------------------------- chunks

static uint64_t MemArenaHugePage() {
    // Read once: 0 not yet read, else the size plus one (so that "none" is 1).
    static int32_t lock = 0;
    static uint64_t known = 0;
    PlatformLockTake(&lock);
    if (known == 0) known = PlatformHugePageSize() + 1;
    uint64_t size = known - 1;
    PlatformLockRelease(&lock);
    return size;
}

static inline uint64_t MemArenaRoundUp(uint64_t bytes, uint64_t unit) {
    return (bytes + unit - 1) & ~(unit - 1);
}

// Makes `chunk` the one whose blocks the release fast path takes.
static void MemArenaFastRange(MEM_ARENA_HEAP* heap, uint32_t chunk) {
    heap->fastBase = heap->chunks[chunk].base;
    heap->fastLength = uintptr_t(heap->chunks[chunk].length);
}

// Maps a chunk of at least `bytes` (a page multiple), `wanted` when the
// system gives that much, and makes it current; the chunk that was current is
// left as it is. The first MEM_ARENA_QUANTUM bytes of a chunk are never
// handed out, so that no block ends where another chunk's first block starts
// (mappings may lie side by side): a free extent is never merged across two
// chunks, nor the bump pointer moved into another. False when the system
// gives nothing.
static bool MemArenaMapChunk(MEM_ARENA_HEAP* heap, uint64_t bytes, uint64_t wanted) {
    if (heap->chunkCount == MEM_ARENA_CHUNKS) return false;
    uint64_t huge = heap->bigRun ? MemArenaHugePage() : 0;
    unsigned char* base = nullptr;
    uint64_t length = 0;
    // Where the address space does not give `wanted` (a limit, 32 bits), half
    // as much, down to `bytes`: as few chunks as the space allows.
    uint64_t page = PlatformPageSize();
    uint64_t ask = wanted;
    for (;;) {
        // Huge pages only where the chunk holds one: its start on one, its
        // length whole ones, so that no part of it is left to small pages.
        uint64_t alignment = huge != 0 && ask >= huge ? huge : 0;
        length = alignment != 0 ? MemArenaRoundUp(ask, huge) : ask;
        base = static_cast<unsigned char*>(PlatformPagesMap(length, alignment));
        if (base != nullptr || ask == bytes) break;
        ask = ask / 2 > bytes ? MemArenaRoundUp(ask / 2, page) : bytes;
    }
    if (base == nullptr) return false;
    if (length >= huge && huge != 0 && uint64_t(reinterpret_cast<uintptr_t>(base)) % huge == 0)
        PlatformPagesPreferHuge(base, length);
    if (!MemArenaTableAdd(base, length, heap)) {
        PlatformPagesUnmap(base, length);
        return false;
    }
    heap->chunks[heap->chunkCount] = {base, length, MEM_ARENA_QUANTUM, 0};
    heap->current = heap->chunkCount++;
    MemArenaFastRange(heap, heap->current);
    heap->bumpAt = base + MEM_ARENA_QUANTUM;
    heap->bumpEnd = base + length;
    return true;
}

// Leaves the current chunk for the rest of the file. What it handed out
// before its last start over and not since may still be resident: those
// pages go back to the system, since this file will not touch them.
static void MemArenaRetireChunk(MEM_ARENA_HEAP* heap) {
    MEM_ARENA_CHUNK* chunk = &heap->chunks[heap->current];
    chunk->used = uint64_t(heap->bumpAt - chunk->base);
    uint64_t page = PlatformPageSize();
    uint64_t from = MemArenaRoundUp(chunk->used, page);
    if (chunk->touched > from) {
        PlatformPagesDiscard(chunk->base + from, MemArenaRoundUp(chunk->touched, page) - from);
        chunk->touched = from;
    }
}

// Gives every chunk back; the free lists and extents, which lie in them, go too.
static void MemArenaUnmapChunks(MEM_ARENA_HEAP* heap) {
    for (void*& list : heap->freeLists)
        list = nullptr;
    heap->extents = nullptr;
    for (uint32_t index = 0; index < heap->chunkCount; index++) {
        MemArenaTableRemove(heap->chunks[index].base);
        PlatformPagesUnmap(heap->chunks[index].base, heap->chunks[index].length);
    }
    heap->chunkCount = 0;
    heap->current = 0;
    heap->fastBase = nullptr;
    heap->fastLength = 0;
    heap->bumpAt = nullptr;
    heap->bumpEnd = nullptr;
}

// Every block is back: the heap starts over from the start of its first
// chunk, which is then its only one.
static void MemArenaStartOver(MEM_ARENA_HEAP* heap) {
    for (void*& list : heap->freeLists)
        list = nullptr;
    heap->extents = nullptr;
    if (heap->chunkCount == 0) return;
    heap->chunks[heap->current].used = uint64_t(heap->bumpAt - heap->chunks[heap->current].base);
    if (heap->chunkCount > 1) {
        // Several chunks, because a file outgrew the first: one as long as
        // all of them, so that such a file next time is laid out in one
        // piece. What they held goes back to the system first.
        uint64_t total = 0;
        for (uint32_t index = 0; index < heap->chunkCount; index++)
            total += heap->chunks[index].length;
        MemArenaUnmapChunks(heap);
        MemArenaMapChunk(heap, total, total);  // when refused, the next request maps what it needs
        return;
    }
    MEM_ARENA_CHUNK* chunk = &heap->chunks[0];
    if (chunk->used > chunk->touched) chunk->touched = chunk->used;
    chunk->used = MEM_ARENA_QUANTUM;
    heap->current = 0;
    MemArenaFastRange(heap, 0);
    heap->bumpAt = chunk->base + MEM_ARENA_QUANTUM;
    heap->bumpEnd = chunk->base + chunk->length;
}

// ---------------------------------------------------------------- big extents

// Takes a free extent of at least `length` (the smallest such), splitting off
// the rest; null when none is long enough.
static unsigned char* MemArenaExtentTake(MEM_ARENA_HEAP* heap, uint64_t length) {
    MEM_ARENA_EXTENT** best = nullptr;
    for (MEM_ARENA_EXTENT** link = &heap->extents; *link != nullptr; link = &(*link)->next) {
        if ((*link)->length >= length && (best == nullptr || (*link)->length < (*best)->length)) best = link;
    }
    if (best == nullptr) return nullptr;
    MEM_ARENA_EXTENT* extent = *best;
    unsigned char* block = reinterpret_cast<unsigned char*>(extent);
    if (extent->length == length) {
        *best = extent->next;
    } else {
        MEM_ARENA_EXTENT* rest = reinterpret_cast<MEM_ARENA_EXTENT*>(block + length);
        rest->next = extent->next;
        rest->length = extent->length - length;
        *best = rest;
    }
    return block;
}

// Gives a big block back: to the bump pointer when it ends there (with the
// free extent that then ends there), else to the extents, merged with a free
// neighbour on either side.
static void MemArenaExtentPut(MEM_ARENA_HEAP* heap, unsigned char* block, uint64_t length) {
    MEM_ARENA_EXTENT** link = &heap->extents;
    MEM_ARENA_EXTENT* before = nullptr;
    while (*link != nullptr && reinterpret_cast<unsigned char*>(*link) < block) {
        before = *link;
        link = &(*link)->next;
    }
    if (block + length == heap->bumpAt) {
        // What was handed out up to here may be resident: the retirement of
        // the chunk must know.
        MEM_ARENA_CHUNK* chunk = &heap->chunks[heap->current];
        uint64_t reached = uint64_t(heap->bumpAt - chunk->base);
        if (chunk->touched < reached) chunk->touched = reached;
        heap->bumpAt = block;
        // The extent just below now ends there too.
        if (before != nullptr && reinterpret_cast<unsigned char*>(before) + before->length == block) {
            heap->bumpAt = reinterpret_cast<unsigned char*>(before);
            MEM_ARENA_EXTENT** unlink = &heap->extents;
            while (*unlink != before)
                unlink = &(*unlink)->next;
            *unlink = before->next;
        }
        return;
    }
    MEM_ARENA_EXTENT* after = *link;
    MEM_ARENA_EXTENT* extent = reinterpret_cast<MEM_ARENA_EXTENT*>(block);
    extent->length = length;
    extent->next = after;
    if (after != nullptr && block + length == reinterpret_cast<unsigned char*>(after)) {
        extent->length += after->length;
        extent->next = after->next;
    }
    if (before != nullptr && reinterpret_cast<unsigned char*>(before) + before->length == block) {
        before->length += extent->length;
        before->next = extent->next;
        return;
    }
    *link = extent;
}

// ---------------------------------------------------------------- blocks

static inline bool MemArenaTakeHanded(MEM_ARENA_HEAP* heap);

// Takes the memory of `length` bytes (a class size or a big length) when the
// fast path found none: blocks released elsewhere first, then a new chunk
// (the chunks before it are left for the rest of the file). `classIndex` is MEM_ARENA_CLASSES for a big
// block.
__attribute__((noinline)) static unsigned char* MemArenaTakeSlow(MEM_ARENA_HEAP* heap, uint32_t classIndex,
                                                                 uint64_t length) {
    if (MemArenaTakeHanded(heap)) {
        // They may have made the heap start over, or filled a free list.
        unsigned char* block = nullptr;
        if (classIndex < MEM_ARENA_CLASSES && heap->freeLists[classIndex] != nullptr) {
            block = static_cast<unsigned char*>(heap->freeLists[classIndex]);
            heap->freeLists[classIndex] = *reinterpret_cast<void**>(block);
            return block;
        }
        if (classIndex == MEM_ARENA_CLASSES) block = MemArenaExtentTake(heap, length);
        if (block != nullptr) return block;
    }
    if (length > uint64_t(heap->bumpEnd - heap->bumpAt)) {
        // A new chunk, at least as long as all before it: few chunks, and a
        // start over after a file that needed them all makes one of their
        // sum. For a big block, room for what a pass holds beside it (the
        // text, the tree, the built text: a few times the file's own block),
        // so that a file's pass mostly takes one chunk. Only what is touched
        // costs memory.
        uint64_t needed = MemArenaRoundUp(MEM_ARENA_QUANTUM + length, PlatformPageSize());
        uint64_t wanted = 0;
        for (uint32_t index = 0; index < heap->chunkCount; index++)
            wanted += heap->chunks[index].length;
        if (wanted < MEM_ARENA_FIRST_CHUNK) wanted = MEM_ARENA_FIRST_CHUNK;
        if (classIndex == MEM_ARENA_CLASSES && wanted < needed * MEM_ARENA_PASS_TIMES)
            wanted = needed * MEM_ARENA_PASS_TIMES;
        // In a big run, at least one huge page: the first fault of a pass
        // then maps 2 MiB (on x86) where small pages take one fault each.
        uint64_t huge = heap->bigRun ? MemArenaHugePage() : 0;
        if (wanted < huge) wanted = huge;
        if (wanted < needed) wanted = needed;
        if (heap->chunkCount > 0) MemArenaRetireChunk(heap);
        if (!MemArenaMapChunk(heap, needed, wanted)) return nullptr;
    }
    unsigned char* block = heap->bumpAt;
    heap->bumpAt += length;
    return block;
}

// A small block of class `classIndex`.
static inline unsigned char* MemArenaTakeSmall(MEM_ARENA_HEAP* heap, uint32_t classIndex) {
    void* block = heap->freeLists[classIndex];
    if (block != nullptr) {
        heap->freeLists[classIndex] = *static_cast<void**>(block);
        return static_cast<unsigned char*>(block);
    }
    uint32_t length = memArenaSizes.bytes[classIndex];
    if (length <= uint64_t(heap->bumpEnd - heap->bumpAt)) {
        unsigned char* bumped = heap->bumpAt;
        heap->bumpAt += length;
        return bumped;
    }
    return MemArenaTakeSlow(heap, classIndex, length);
}

static unsigned char* MemArenaTakeBig(MEM_ARENA_HEAP* heap, uint64_t length) {
    // The file's own block is its pass's first, so a big file makes a big
    // run before its pass touches anything.
    heap->bigRun = true;
    unsigned char* block = MemArenaExtentTake(heap, length);
    if (block != nullptr) return block;
    if (length <= uint64_t(heap->bumpEnd - heap->bumpAt)) {
        block = heap->bumpAt;
        heap->bumpAt += length;
        return block;
    }
    return MemArenaTakeSlow(heap, MEM_ARENA_CLASSES, length);
}

// Gives a block of this heap back.
static inline void MemArenaPut(MEM_ARENA_HEAP* heap, void* block, uint32_t bytes) {
    if (--heap->live == 0) {
        MemArenaStartOver(heap);
        return;
    }
    if (bytes <= MEM_ARENA_SMALL_MOST) {
        void** list = &heap->freeLists[MemArenaClass(bytes)];
        *static_cast<void**>(block) = *list;
        *list = block;
        return;
    }
    MemArenaExtentPut(heap, static_cast<unsigned char*>(block), MemArenaBigLength(bytes));
}

// Puts the blocks of a list taken from `handed`.
__attribute__((noinline)) static void MemArenaPutHanded(MEM_ARENA_HEAP* heap, void* item) {
    while (item != nullptr) {
        MEM_ARENA_HANDED* handed = static_cast<MEM_ARENA_HANDED*>(item);
        item = handed->next;  // read first: the put may start the heap over
        MemArenaPut(heap, handed, handed->bytes);
    }
}

// Takes the blocks that other threads released into this heap; false when
// there were none (one plain load then).
static inline bool MemArenaTakeHanded(MEM_ARENA_HEAP* heap) {
    void* item = PlatformAtomicTakeAll(&heap->handed);
    if (item == nullptr) return false;
    MemArenaPutHanded(heap, item);
    return true;
}

// ---------------------------------------------------------------- threads

static void MemArenaThreadEnd(void* context);

// The heap of a thread that had none: an idle one (empty, see
// MemArenaThreadEnd), or a new one. Null when the system gives no memory for
// its record.
__attribute__((noinline)) static MEM_ARENA_HEAP* MemArenaAdopt() {
    MemArenaTableLockTake();
    MEM_ARENA_HEAP* heap = memArenaIdle;
    if (heap != nullptr) memArenaIdle = heap->nextIdle;
    MemArenaTableLockGive();
    if (heap == nullptr) {
        // Mapped memory is zero: every field starts empty.
        uint64_t length = MemArenaRoundUp(sizeof(MEM_ARENA_HEAP), PlatformPageSize());
        heap = static_cast<MEM_ARENA_HEAP*>(PlatformPagesMap(length, 0));
        if (heap == nullptr) return nullptr;
    }
    heap->nextIdle = nullptr;
    PlatformThreadEndCall(MemArenaThreadEnd, heap);
    memArenaHeap = heap;
    return heap;
}

// When a heap's thread ends with nothing live in it, its chunks go back to
// the system and its record waits, as good as new, for the next thread. One
// with live blocks stays as it is: the threads that hold them hand them back
// to it, and no thread allocates from it again.
static void MemArenaThreadEnd(void* context) {
    MEM_ARENA_HEAP* heap = static_cast<MEM_ARENA_HEAP*>(context);
    memArenaHeap = &memArenaNone;
    MemArenaTakeHanded(heap);
    if (heap->live != 0) return;
    MemArenaUnmapChunks(heap);
    heap->bigRun = false;
    MemArenaTableLockTake();
    heap->nextIdle = memArenaIdle;
    memArenaIdle = heap;
    MemArenaTableLockGive();
}

static inline MEM_ARENA_HEAP* MemArenaThreadHeap() {
    MEM_ARENA_HEAP* heap = memArenaHeap;
    return heap != &memArenaNone ? heap : MemArenaAdopt();
}

// Whether `block` lies in the chunk of the heap's fast range: one compare.
static inline bool MemArenaInFastRange(const MEM_ARENA_HEAP* heap, const void* block) {
    return reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(heap->fastBase) <
           heap->fastLength;
}

// Whether `block` lies in one of the heap's chunks; that chunk becomes the
// fast range, since the blocks released next are mostly its neighbours.
static bool MemArenaOwns(MEM_ARENA_HEAP* heap, const void* block) {
    if (MemArenaInFastRange(heap, block)) return true;
    uintptr_t at = reinterpret_cast<uintptr_t>(block);
    for (uint32_t index = 0; index < heap->chunkCount; index++) {
        if (at - reinterpret_cast<uintptr_t>(heap->chunks[index].base) < heap->chunks[index].length) {
            MemArenaFastRange(heap, index);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- the backend

// The fast path of an allocation: a small block from its class's free list
// or the bump pointer of a heap the thread already has. Null, with nothing
// done, where it takes more (a first block, a big one, a new chunk, blocks
// handed back by other threads): no call is made, so that the allocator above
// inlines it without saving registers around it.
static inline void* MemArenaTryAlloc(uint32_t bytes, uint32_t* usable) {
    // A thread with no heap yet has memArenaNone, whose lists and chunk are
    // empty: it fails below like a heap that has run dry.
    MEM_ARENA_HEAP* heap = memArenaHeap;
    if (bytes > MEM_BACKEND_TRY_MOST) return nullptr;
    uint32_t classIndex = MemArenaStepClass(bytes);
    uint32_t length = (classIndex + 1) * MEM_ARENA_QUANTUM;
    void* block = heap->freeLists[classIndex];
    if (block != nullptr) {
        heap->freeLists[classIndex] = *static_cast<void**>(block);
    } else {
        if (length > uint64_t(heap->bumpEnd - heap->bumpAt)) return nullptr;
        block = heap->bumpAt;
        heap->bumpAt += length;
    }
    heap->live += 1;
    *usable = length;  // kept only by the page-backed allocator
    return block;
}

// A block of `bytes`; its usable size through `usable`. Null when the system
// has no memory.
__attribute__((noinline)) static void* MemArenaAllocSlow(uint32_t bytes, uint32_t* usable) {
    MEM_ARENA_HEAP* heap = MemArenaThreadHeap();
    if (heap == nullptr) return nullptr;
    unsigned char* block;
    if (bytes <= MEM_ARENA_SMALL_MOST) {
        uint32_t classIndex = MemArenaClass(bytes);
        block = MemArenaTakeSmall(heap, classIndex);
        *usable = memArenaSizes.bytes[classIndex];
    } else {
        uint64_t length = MemArenaBigLength(bytes);
        if (length > 0xFFFFFFFFu) return nullptr;  // its usable size must be a 32-bit count
        block = MemArenaTakeBig(heap, length);
        *usable = uint32_t(length);
    }
    if (block == nullptr) return nullptr;
    heap->live += 1;
    return block;
}

static inline void* MemArenaAlloc(uint32_t bytes, uint32_t* usable) {
    void* block = MemArenaTryAlloc(bytes, usable);
    return block != nullptr ? block : MemArenaAllocSlow(bytes, usable);
}

// The fast path of a release: a small block of the thread's own heap onto
// its class's free list, when it is not the heap's
// last live block (which starts the heap over) and no blocks handed back by
// other threads wait (they go first). False, with nothing done, otherwise;
// no call is made.
static inline bool MemArenaTryFree(void* block, uint32_t bytes) {
    // memArenaNone's fast range is empty.
    MEM_ARENA_HEAP* heap = memArenaHeap;
    if (!MemArenaInFastRange(heap, block) || bytes > MEM_BACKEND_TRY_MOST ||
        !PlatformAtomicListEmpty(&heap->handed))
        return false;
    if (--heap->live == 0) {
        heap->live = 1;  // the last block: the full call starts the heap over
        return false;
    }
    void** list = &heap->freeLists[MemArenaStepClass(bytes)];
    *static_cast<void**>(block) = *list;
    *list = block;
    return true;
}

// Gives back a block of `bytes`, as asked. False for a block of no heap.
__attribute__((noinline)) static bool MemArenaFreeSlow(void* block, uint32_t bytes) {
    MEM_ARENA_HEAP* heap = memArenaHeap;
    if (MemArenaOwns(heap, block)) {
        // Blocks handed back by other threads first, so that the heap
        // starts over when the last of all comes back.
        MemArenaTakeHanded(heap);
        MemArenaPut(heap, block, bytes);
        return true;
    }
    MEM_ARENA_HEAP* owner = MemArenaTableOwner(block);
    if (owner == nullptr) return false;
    MEM_ARENA_HANDED* handed = static_cast<MEM_ARENA_HANDED*>(block);
    handed->bytes = bytes;
    PlatformAtomicPush(&owner->handed, handed, &handed->next);
    return true;
}

static inline bool MemArenaFree(void* block, uint32_t bytes) {
    return MemArenaTryFree(block, bytes) || MemArenaFreeSlow(block, bytes);
}

void* MemBackendTryAlloc(uint32_t bytes, uint32_t* actual) {
    return MemArenaTryAlloc(bytes, actual);
}

bool MemBackendTryFree(void* block, uint32_t bytes) {
    return MemArenaTryFree(block, bytes);
}

void* MemBackendHeapAlloc(uint32_t bytes, bool zero) {
    uint32_t usable = 0;
    void* block = MemArenaAlloc(bytes, &usable);
    // A reused block holds what it held; fresh pages are zero, but which are
    // fresh is not worth tracking for a request the programs never make.
    if (zero && block != nullptr) memset(block, 0, bytes);
    return block;
}

bool MemBackendHeapFree(void* block, uint32_t bytes) {
    return MemArenaFree(block, bytes);
}

void* MemBackendLocalAlloc(uint32_t bytes, uint32_t* actual) {
    return MemArenaAlloc(bytes, actual);
}

void* MemBackendPageAlloc(uint32_t bytes, uint32_t* actual) {
    return MemArenaAlloc(bytes, actual);
}

void MemBackendLocalFree(void* block, uint32_t bytes, uint32_t actual) {
    (void)actual;
    MemArenaFree(block, bytes);
}

void MemBackendPageFree(void* block, uint32_t bytes, uint32_t actual) {
    (void)actual;
    MemArenaFree(block, bytes);
}

uint32_t MemBackendGranularity() {
    return MEM_ARENA_GRANULARITY;
}
