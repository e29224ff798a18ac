// platform.h - the only door to the operating system.
// Each function does one OS job and reports it as a bool or a count; no
// messages, no retries beyond the short-transfer loops, no JSON knowledge.
// Blocks handed out here are released here, by the matching Free call.
// Everything above this layer sees only these project types.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------- files

// Size of the file at `path` (stat; symbolic links followed).
//   size  out: the size in bytes, written only on success.
// False when the path names nothing that can be queried.
bool PlatformFileSize(const char* path, uint64_t* size);

// What an open file is, as the system reports it for the open handle.
struct PLATFORM_FILE_INFO {
    uint64_t device;  // with `inode`, which file this is
    uint64_t inode;
    uint64_t size;
    int64_t modified;  // the time of the last change of its contents, in the system's finest unit
    bool regular;      // a regular file (not a pipe, a device, a directory...)
};

// A file opened for reading, from the open to PlatformFileClose. When opened
// for a replacement it also holds, resolved once at the open, the directory
// that finally holds the file (symbolic links followed) and its name there;
// the replacement goes to that very entry, whatever links are swapped in later.
struct PLATFORM_FILE {
    intptr_t handle;            // the open file; -1 when closed
    intptr_t directory;         // the directory holding it; -1 when not resolved
    char* name;                 // its name in that directory, or null
    PLATFORM_FILE_INFO loaded;  // as the open handle reported it
};

// Opens the file at `path` for reading, following symbolic links as the
// system does (with its protections); a FIFO without a writer waits here.
//   file  out: the open file and what it is; written only on success.
// With `forReplace`, also resolves the directory and name for a later
// PlatformFileReplace; a file whose entry cannot be resolved to the very file
// opened still opens, and only the replacement fails.
bool PlatformFileOpen(const char* path, bool forReplace, PLATFORM_FILE* file);

// Reads up to `count` bytes at the file's position, looping over short reads
// and interrupted calls; fewer only where the file ends.
//   got  out: the bytes read; written only on success.
bool PlatformFileRead(PLATFORM_FILE* file, void* buffer, uint32_t count, uint32_t* got);

// What the open file is now.
//   info  out: written only on success.
bool PlatformFileStatus(PLATFORM_FILE* file, PLATFORM_FILE_INFO* info);

// Releases the handle, the directory and the name. Safe on a closed file.
void PlatformFileClose(PLATFORM_FILE* file);

// Replaces the contents of the file opened by PlatformFileOpen(forReplace)
// with `count` bytes, safely: the bytes go to a new temporary file in the same
// directory, which gets the file's owner and group (where the process may set
// them), its permission bits and every extended attribute the process can
// read and set (ACLs included), is flushed to disk and renamed over the entry.
// Refused (false, nothing touched) when the file is not a regular file, when
// its permission bits grant write to nobody, when the caller may not write
// it, and when the entry no longer names the file that was loaded, unchanged
// in size and modification time. With `unchanged` (the bytes are the file's
// own), every check is made but nothing is written: the file keeps its inode,
// times and links. On any failure no temporary file is left.
bool PlatformFileReplace(PLATFORM_FILE* file, const void* data, uint32_t count, bool unchanged);

// Ignores SIGXFSZ, so that a write past the file-size limit fails (and the
// rewrite with it) instead of ending the process; on SIGINT, SIGTERM and
// SIGHUP (Windows: console control events) removes the temporary file of a
// replacement in progress, then lets the signal end the process as it would.
void PlatformGuardSignals();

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

// The allocation granularity (64 KiB here, as on the original platform).
uint32_t PlatformAllocationGranularity();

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
// Gives the lock word back: a plain store with release order.
inline void PlatformLockRelease(int32_t* word) {
    __atomic_store_n(word, 0, __ATOMIC_RELEASE);
}
// The processor's spin-wait hint.
inline void PlatformSpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
// Stops at a debugger breakpoint (a trap; ends the process without a debugger).
void PlatformDebugBreak();

// The process exit code for a 32-bit run status: its low 8 bits here, where
// an exit status has 8 bits.
int PlatformExitCode(int32_t status);

// Lets the main thread's stack grow to at least `bytes`, raising the soft limit
// where the hard limit allows. False when it cannot be had.
bool PlatformStackReserve(uint64_t bytes);

// Runs `run(context)` on a new thread with a stack of at least `bytes` of its
// own, and waits for it to end. The stack limits of the environment do not
// apply to it. False when no such thread can be made; `run` then never ran.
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
    PLATFORM_FAULT_KINDS
};

// Points between a file's steps where a test may act on the file (append to
// it, swap a link in) as another process could.
enum PLATFORM_HOOK {
    PLATFORM_HOOK_OPENED,   // PlatformFileOpen has the file open, before any read
    PLATFORM_HOOK_REPLACE,  // PlatformFileReplace is called, before any check
    PLATFORM_HOOK_WRITTEN,  // the temporary file is written, before the rename
    PLATFORM_HOOK_KINDS
};
typedef void (*PLATFORM_HOOK_CALL)(void* context);

// From now on, `call(context)` runs at `hook`; a null `call` removes it.
void PlatformHookSet(PLATFORM_HOOK hook, PLATFORM_HOOK_CALL call, void* context);

// The ordinal armed to fail per kind (0: off), and the slow path that counts.
extern int32_t platformFaultArmed[PLATFORM_FAULT_KINDS];
bool PlatformFaultCountHit(PLATFORM_FAULT kind);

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
// Disarms every kind, clears the counts and removes every hook.
void PlatformFaultReset();
