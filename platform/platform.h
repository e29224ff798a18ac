// platform.h - the only door to the operating system.
// Each function does one OS job and reports it as a bool or a count; no
// messages, no retries beyond the short-transfer loops, no JSON knowledge.
// Blocks handed out here are released here, by the matching Free call.
// Everything above this layer sees only these project types.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------- files
// The primitives a safe replacement is made of. The rules that combine them
// (what is checked, when, and what a failure undoes) are the tools' own
// (tools/save.cpp); each call here does one job of the system's.

// What a file is, as the system reports it for an open handle or an entry.
struct PLATFORM_FILE_INFO {
    uint64_t device;  // with `inode`, which file this is
    uint64_t inode;
    uint64_t size;
    int64_t modified;  // the last change of its contents, in the system's finest unit
    int64_t changed;   // the last change of its contents or of what the system keeps
                       // about it (links, owner, permissions), in the same unit
    bool regular;      // a regular file (not a pipe, a device, a directory...)
    bool readOnly;     // marked read-only: write granted to nobody (Linux: no
                       // write permission bit; Windows: the read-only attribute)
};

// A file opened for reading, from the open to PlatformFileClose. When opened
// for a replacement it also holds, resolved once at the open, the directory
// that finally holds the file (symbolic links followed) and its name there;
// the replacement goes to that very entry, whatever links are swapped in later.
struct PLATFORM_FILE {
    intptr_t handle;            // the open file; -1 when closed
    intptr_t directory;         // the directory holding it; -1 when not resolved
    char* name;                 // its name in that directory (Windows: the whole path), or null
    PLATFORM_FILE_INFO loaded;  // as the open handle reported it at the open
};

// What PlatformFileOpen found.
enum PLATFORM_OPEN {
    PLATFORM_OPEN_DONE,     // the file is open
    PLATFORM_OPEN_MISSING,  // the path names nothing that can be reached
    PLATFORM_OPEN_REFUSED,  // it names something that cannot be opened for reading
};

// Opens the file at `path` for reading, following symbolic links as the
// system does (with its protections); a FIFO without a writer waits here. What
// it is (`loaded`: identity, size, times) comes from the open handle, the one
// query of a load.
//   file  out: the open file; written only on PLATFORM_OPEN_DONE, and then
//         the caller's until PlatformFileClose.
// With `forReplace`, also resolves the directory and name for a later
// replacement; a file whose entry cannot be resolved to the very file opened
// still opens, and only the replacement fails.
PLATFORM_OPEN PlatformFileOpen(const char* path, bool forReplace, PLATFORM_FILE* file);

// Reads up to `count` bytes at the file's position, looping over short reads
// and interrupted calls; fewer only where the file ends.
//   got  out: the bytes read; written only on success.
bool PlatformFileRead(PLATFORM_FILE* file, void* buffer, uint32_t count, uint32_t* got);

// Reads up to `count` bytes at `offset`, the file's position left alone; the
// same loop.
bool PlatformFileReadAt(PLATFORM_FILE* file, uint64_t offset, void* buffer, uint32_t count, uint32_t* got);

// What the open file is now.
//   info  out: written only on success.
bool PlatformFileStatus(PLATFORM_FILE* file, PLATFORM_FILE_INFO* info);

// What the entry resolved at the open holds now, the entry itself (a link
// swapped in is a link, not the file it names).
//   info  out: written only on success.
// False when it holds nothing, or the file was not opened for a replacement.
bool PlatformEntryStatus(PLATFORM_FILE* file, PLATFORM_FILE_INFO* info);

// Whether this process may write the file at the entry (the system's own
// check for it, with the process's rights).
bool PlatformEntryMayWrite(PLATFORM_FILE* file);

// Whether the system would let the entry be replaced at all: false when the
// directory or the file is marked so that nothing in it may be added,
// renamed or removed (Linux: the append-only or immutable flag), so that no
// temporary file need be made to find out, and false when those marks
// cannot be known.
bool PlatformEntryReplaceable(PLATFORM_FILE* file);

// Whether this process may give a new file of its own the owner and group
// of the open `file` (Linux: it is the file's owner and a member of its
// group, or holds the right to give files away; Windows: the file's owner
// is this process's user, or the process may restore files). A replacement
// that could not carry them would change who may read the file.
bool PlatformFileOwnerCarriable(PLATFORM_FILE* file);

// Releases the handle, the directory and the name. Safe on a closed file.
void PlatformFileClose(PLATFORM_FILE* file);

// A temporary file beside a file's entry, from its creation to its rename
// over the entry or its removal.
struct PLATFORM_TEMP {
    intptr_t handle;  // -1 when closed
};

// Creates a new temporary file beside the entry of `file` (opened for a
// replacement), with a name no other file has (Linux ".NAME.XXXXXX",
// Windows "~NAME.XXXXXXXX.tmp"), readable and writable by its owner alone,
// and without any access it would inherit from its directory (a default ACL):
// it gets exactly the original's access later (PlatformTempCarryAttributes;
// on Windows the original's security descriptor comes here, before any byte).
// When that inherited access cannot be taken away, the file is removed again.
// From its creation to its rename or removal, the signals that end the
// process remove it (PlatformGuardSignals).
//   temp  out: written only on success; then PlatformTempReplace or
//         PlatformTempRemove must follow.
bool PlatformTempCreate(PLATFORM_FILE* file, PLATFORM_TEMP* temp);

// Writes all of `count` bytes at the temporary file's end, looping over short
// and interrupted writes.
bool PlatformTempWrite(PLATFORM_TEMP* temp, const void* data, uint32_t count);

// Gives the temporary file what the system keeps about the original besides
// its bytes: Linux its owner and group, its permission bits and every
// extended attribute the process can read (ACLs included); Windows its
// attributes (hidden, system, archive...), which came with its creation, and
// its security descriptor, which came right after it (PlatformTempCreate).
// False when the owner, the group or the access (the permission bits, the
// access ACL) cannot be given; any other attribute that cannot be set
// (security.*, trusted.* without the right) is left out.
bool PlatformTempCarryAttributes(PLATFORM_FILE* file, PLATFORM_TEMP* temp);

// Flushes the temporary file's bytes to the disk.
bool PlatformTempFlush(PLATFORM_TEMP* temp);

// Closes the temporary file and renames it over the entry of `file`, in one
// step; a reader sees the old file or the new one, never a mixture. The
// directory is flushed after. On failure the temporary file is still there
// for PlatformTempRemove.
bool PlatformTempReplace(PLATFORM_FILE* file, PLATFORM_TEMP* temp);

// Closes and removes the temporary file. Safe on one already renamed or removed.
void PlatformTempRemove(PLATFORM_FILE* file, PLATFORM_TEMP* temp);

// Makes the signals that end the process (SIGKILL aside, which nothing can
// catch; Windows: console control events) remove the temporary file of a
// replacement in progress, then end the process as they would have; a write
// past the file-size limit fails instead of ending it (SIGXFSZ ignored).
// Linux: every such signal number up to the highest, the real-time ones the
// C library keeps for itself (32, 33) included. Signals the caller ignores
// stay ignored. For a program that replaces files: one that makes none needs
// none of it.
void PlatformGuardSignals();

// Makes sure the standard descriptors (input, output, error) are open, so
// that no file this process opens takes their place; one found closed is
// opened on the null device. Call before anything is written: it also learns
// whether standard output is a terminal.
//   outputWasOpen  out: whether standard output was open before; always written.
void PlatformStandardStreams(bool* outputWasOpen);

// Standard output, the programs' report. Text collects in a buffer of static
// storage and goes out at PlatformOutputFlush, when the buffer is full, and
// on a terminal at the end of each line. Linux writes to the descriptor
// itself: the C library's streams would cost every start their set-up and
// memory. Windows keeps the C run-time's stream (and its line ends).
void PlatformOutputWrite(const char* text, uint32_t count);

// Writes out what has collected. False when some output could not be
// written, now or at an earlier write: such a failure stays, as a stream's
// error indicator does.
bool PlatformOutputFlush();

// ---------------------------------------------------------------- text

constexpr uint32_t PLATFORM_CODE_PAGE_UTF8 = 65001;

// Error codes of the conversions, as PlatformLastError reports them.
constexpr uint32_t PLATFORM_ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t PLATFORM_ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t PLATFORM_ERROR_INVALID_FLAGS = 1004;
constexpr uint32_t PLATFORM_ERROR_NO_UNICODE_TRANSLATION = 1113;

// The flag of PlatformMultiByteToWide, and the only flags it takes: input
// that is not well-formed is refused, never replaced.
constexpr uint32_t PLATFORM_MB_ERR_INVALID_CHARS = 8;

// Converts `count` bytes of `codePage` text to UTF-16. Measure-then-convert:
// with a null `out` and `capacity` 0 it returns the units needed, otherwise the
// units written. 0 means failure (see PlatformLastError). Only well-formed
// UTF-8 converts: an overlong form, an encoded surrogate, a value above
// U+10FFFF, a truncated sequence or a stray continuation byte fails with
// PLATFORM_ERROR_NO_UNICODE_TRANSLATION, when measuring as when converting.
// Supplementary characters become surrogate pairs. Only PLATFORM_CODE_PAGE_UTF8
// with flags PLATFORM_MB_ERR_INVALID_CHARS is supported.
uint32_t PlatformMultiByteToWide(uint32_t codePage, uint32_t flags, const char* bytes, uint32_t count,
                                 char16_t* out, uint32_t capacity);

// Converts `count` UTF-16 units to `codePage` bytes, with the same protocol.
// A well-formed surrogate pair becomes one four-byte sequence; an unpaired
// surrogate becomes U+FFFD. Flags other than 0 fail with
// PLATFORM_ERROR_INVALID_FLAGS, as the system converter does for UTF-8.
uint32_t PlatformWideToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, uint32_t count,
                                 char* out, uint32_t capacity);

// The error code of the last failed conversion on this thread.
uint32_t PlatformLastError();

// ---------------------------------------------------------------- memory

// The system's blocks, as the allocators' system backend (heap_system.cpp)
// takes them: the process heap, local blocks and page blocks (on Linux all
// three from the C library's heap). None is promised to be zero but where
// asked.

// Process heap: a block of at least `bytes`, zero-filled when asked; null when
// the heap has none. Aligned like malloc (16 bytes; 8 on 32-bit Windows).
void* PlatformHeapAlloc(uint32_t bytes, bool zero);
// Gives a heap block of `bytes` (as asked) back; false when the heap refuses it.
bool PlatformHeapFree(void* block, uint32_t bytes);

// Local blocks (below the allocation granularity).
//   actual  out: the usable size of the block, written only on success.
void* PlatformLocalAlloc(uint32_t bytes, uint32_t* actual);
// `actual` is the size that PlatformLocalAlloc reported.
void PlatformLocalFree(void* block, uint32_t actual);

// Page blocks (the allocation granularity and more): pages of their own on
// Windows, big blocks of the process heap on Linux.
//   actual  out: the usable length, written only on success.
void* PlatformPageAlloc(uint32_t bytes, uint32_t* actual);
// `actual` is the length that PlatformPageAlloc reported.
void PlatformPageFree(void* block, uint32_t actual);

// The allocation granularity: 64 KiB on every system, the size from which the
// page-backed allocator takes page blocks.
uint32_t PlatformAllocationGranularity();

// Asks the system to back the whole huge pages of a mapping (`bytes` from
// `at`) with huge pages as they are first touched: one fault and one page
// table entry where small pages take hundreds. A hint: nothing fails where the
// system has none (Windows here: large pages need a privilege).
void PlatformPagesPreferHuge(void* at, uint64_t bytes);

// Pages of the process's own, for the heap of ours (runtime/heap_arena.cpp).

// The size of a page, as the system reports it (4, 16 or 64 KiB...).
uint32_t PlatformPageSize();

// The size of a huge page where the system offers them for ordinary memory
// (Linux: transparent huge pages, the one file it reads); 0 where it does not
// or cannot tell.
uint64_t PlatformHugePageSize();

// A new mapping of `bytes` (a multiple of the page size), readable and
// writable, zero until first written, its start a multiple of `alignment` (a
// power of two; the page size or less asks for none). Null when the system
// refuses it (an address-space limit) or it cannot be addressed here.
void* PlatformPagesMap(uint64_t bytes, uint64_t alignment);

// Gives back a mapping of PlatformPagesMap (`bytes` as asked).
void PlatformPagesUnmap(void* at, uint64_t bytes);

// Lets the system take back the memory behind whole pages (`bytes` from `at`,
// page multiples) that are no longer needed: they stay mapped and read as
// zero when next touched. A hint: where it is not taken, they keep their bytes.
void PlatformPagesDiscard(void* at, uint64_t bytes);

// ---------------------------------------------------------------- threads

// The atomics are defined here, in the header, so that a statistics update
// costs one instruction rather than a call.

// Atomic 32-bit read, for statistics read while other threads may write.
inline int32_t PlatformAtomicLoad(const int32_t* word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}
// Atomic 32-bit write.
inline void PlatformAtomicStore(int32_t* word, int32_t value) {
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}
// Takes a lock word that is 0 when free: true when this call took it (one
// locked exchange), false when another holder has it.
inline bool PlatformLockTry(int32_t* word) {
    return __atomic_exchange_n(word, 1, __ATOMIC_ACQUIRE) == 0;
}
// The wait of PlatformLockTake for a lock that another holder has: reads the
// word until it looks free, with the processor's spin hint, and after a
// while gives the processor up between looks, so that a holder that lost its
// own (more threads than processors) gets it back; then tries again.
void PlatformLockWait(int32_t* word);
// Takes a lock word that is 0 when free: one locked exchange when it is.
// Never hold it across a system call.
inline void PlatformLockTake(int32_t* word) {
    if (!PlatformLockTry(word)) PlatformLockWait(word);
}
// Pushes onto a lock-free list whose head is `*head`: stores the old head
// through `link` (the new item's own link word) and makes `item` the head,
// one compare-and-swap, retried when another thread changed the head meanwhile.
// Release order: what the caller wrote into the item is seen by the taker.
inline void PlatformAtomicPush(void** head, void* item, void** link) {
    void* old = __atomic_load_n(head, __ATOMIC_RELAXED);
    do {
        *link = old;
    } while (!__atomic_compare_exchange_n(head, &old, item, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
}
// Takes the whole list whose head is `*head`, leaving it empty: one exchange
// with acquire order. Null when it is empty.
inline void* PlatformAtomicTakeAll(void** head) {
    if (__atomic_load_n(head, __ATOMIC_RELAXED) == nullptr) return nullptr;  // no locked instruction then
    return __atomic_exchange_n(head, nullptr, __ATOMIC_ACQUIRE);
}
// Whether the list whose head is `*head` is empty: one relaxed load, no
// locked instruction, for a fast path that leaves a full list to its slow one.
inline bool PlatformAtomicListEmpty(void* const* head) {
    return __atomic_load_n(head, __ATOMIC_RELAXED) == nullptr;
}
// Gives the lock word back: a plain store with release order.
inline void PlatformLockRelease(int32_t* word) {
    __atomic_store_n(word, 0, __ATOMIC_RELEASE);
}
// The processor's spin-wait hint, where it has one: it lets the other
// hardware thread of the core run, and saves power, while a waiter spins.
// s390x has no such instruction.
inline void PlatformSpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}
// Stops at a debugger breakpoint (a trap; ends the process without a debugger).
void PlatformDebugBreak();

// Has `call(context)` run when the calling thread ends, while its
// thread-local variables still hold; a later call from the same thread
// replaces the context. Not at the process's exit, whose memory goes with it.
// One `call` per process (the heap's): the first one given is the one run.
// Where the system has no room to record it, nothing runs.
void PlatformThreadEndCall(void (*call)(void* context), void* context);

// The process exit code for a 32-bit run status: its low 8 bits here, where
// an exit status has 8 bits.
int PlatformExitCode(int32_t status);

// Lets the main thread's stack grow to at least `bytes`, raising the soft limit
// where the hard limit allows. False when it cannot be had.
bool PlatformStackReserve(uint64_t bytes);

// The bytes of stack the calling thread has left below where it stands now,
// that it can use whatever the limits: on a stack of PlatformRunOnStack, what
// remains of it; on any other, what is mapped already (Linux: not where the
// stack limit would let it grow, since under an address-space limit that
// growth can fail). 0 when it cannot be told.
uint64_t PlatformStackLeft();

// The address space the process may take in all (Linux: ulimit -v), or
// UINT64_MAX when it has no such limit.
uint64_t PlatformAddressSpaceLimit();

// Runs `run(context)` on a stack of `bytes` of its own, and returns when it
// has. The stack is mapped whole at once, so that nothing can take its room
// later, and its pages come as they are used; the stack limits of the
// environment do not apply to it. Linux: the calling thread switches to it and
// back (no thread is made); Windows: a new thread, waited for. False when no
// such stack can be had; `run` then never ran.
bool PlatformRunOnStack(uint64_t bytes, void (*run)(void* context), void* context);

// ---------------------------------------------------------------- fault seams

// Requests that tests can make fail on purpose. Disarmed, a request costs one
// relaxed load. A short transfer is no failure: the call moves half of what
// was asked (at least one byte) and reports that count, as the system may, and
// the loop around it must carry on from there.
enum PLATFORM_FAULT {
    PLATFORM_FAULT_HEAP,         // heap and local blocks (asked by the allocators)
    PLATFORM_FAULT_PAGE,         // page blocks (asked by the allocators)
    PLATFORM_FAULT_OPEN,         // opening a file, the temporary one included
    PLATFORM_FAULT_READ,         // one read call fails
    PLATFORM_FAULT_SHORT_READ,   // one read call comes up short
    PLATFORM_FAULT_WRITE,        // one write call fails
    PLATFORM_FAULT_SHORT_WRITE,  // one write call comes up short
    PLATFORM_FAULT_FLUSH,        // flushing the temporary file
    PLATFORM_FAULT_RENAME,       // renaming it over the file
    PLATFORM_FAULT_ACCESS,       // the temporary file's access: the inherited one taken away,
                                 // the original's given (permission bits, access ACL, DACL)
    PLATFORM_FAULT_OWNER,        // giving the temporary file the original's owner and group
    PLATFORM_FAULT_KINDS
};

// Points between a file's steps where a test may act on the file (append to
// it, swap a link in) as another process could.
enum PLATFORM_HOOK {
    PLATFORM_HOOK_RESOLVING,  // PlatformFileOpen has the file open, before its entry is resolved
    PLATFORM_HOOK_OPENED,     // PlatformFileOpen has the file open, before any read
    PLATFORM_HOOK_REPLACE,    // the save starts, before any check
    PLATFORM_HOOK_CREATED,    // PlatformTempCreate has made the file, before it is marked for removal
    PLATFORM_HOOK_WRITTEN,    // the temporary file is written and flushed, before the file is read again
    PLATFORM_HOOK_REREAD,     // the save has read the file's first piece again, before the last look
    PLATFORM_HOOK_KINDS
};
typedef void (*PLATFORM_HOOK_CALL)(void* context);

// From now on, `call(context)` runs at `hook`; a null `call` removes it.
void PlatformHookSet(PLATFORM_HOOK hook, PLATFORM_HOOK_CALL call, void* context);
// Runs the test's call at `hook`, if one is set (the steps above the platform
// layer run theirs too).
void PlatformHookRun(PLATFORM_HOOK hook);

// The ordinal armed to fail per kind (0: off), and the slow path that counts.
extern int32_t platformFaultArmed[PLATFORM_FAULT_KINDS];
bool PlatformFaultCountHit(PLATFORM_FAULT kind);

// Whether a request of `kind` is armed to fail at all: one relaxed load and
// no count, for a fast path that leaves the counted request to its slow path.
inline bool PlatformFaultArmed(PLATFORM_FAULT kind) {
    return __atomic_load_n(&platformFaultArmed[kind], __ATOMIC_RELAXED) != 0;
}

// Counts one request of `kind`; true when this is the one armed to fail.
// Inline, so that a disarmed seam costs one relaxed load and no call.
inline bool PlatformFaultHit(PLATFORM_FAULT kind) {
    return __atomic_load_n(&platformFaultArmed[kind], __ATOMIC_RELAXED) != 0 && PlatformFaultCountHit(kind);
}

// From now on, the `ordinal`-th request of `kind` fails (1 = the next one).
// Resets the count of that kind. 0 disarms the kind.
void PlatformFaultArm(PLATFORM_FAULT kind, uint32_t ordinal);
// How many requests of `kind` were made since it was last armed.
uint32_t PlatformFaultCount(PLATFORM_FAULT kind);
// When the last request of `kind` came, as a number that grows by one with
// every request of an armed kind since the last PlatformFaultReset (0: none
// came): the order of the steps, for the tests.
uint32_t PlatformFaultLastTurn(PLATFORM_FAULT kind);
// Disarms every kind, clears the counts and removes every hook.
void PlatformFaultReset();
