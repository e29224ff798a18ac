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

// Reads exactly `count` bytes from the start of the file at `path` into
// `buffer`. Loops over short reads and interrupted calls inside; false when the
// open or a read fails or the file ends before `count` bytes (it shrank).
// A directory fails at the read. No handle stays open.
bool PlatformFileRead(const char* path, void* buffer, uint32_t count);

// Replaces the contents of the file at `path` with `count` bytes, safely: the
// bytes go to a new temporary file in the same directory, which is flushed to
// disk and renamed over the file. A symbolic link is followed and stays a link.
// Permission bits carry over, owner and group where the process may set them.
// Refused (false, nothing touched) when the file is not a regular file, when
// its permission bits grant write to nobody, or when the caller may not write
// it. On any failure the original file is intact and no temporary file is left.
bool PlatformFileReplace(const char* path, const void* data, uint32_t count);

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

// Process heap: a block of at least `bytes`, zero-filled when asked; null when
// the heap has none. Aligned like malloc (16 bytes).
void* PlatformHeapAlloc(uint32_t bytes, bool zero);
// Gives a heap block back; false when the heap refuses it.
bool PlatformHeapFree(void* block);

// Local blocks (below the allocation granularity), from the C heap.
//   actual  out: the usable size of the block, written only on success.
void* PlatformLocalAlloc(uint32_t bytes, uint32_t* actual);
void PlatformLocalFree(void* block);

// Page blocks: whole pages of their own, committed, read-write and zero.
//   actual  out: the mapped length in whole pages, written only on success.
void* PlatformPageAlloc(uint32_t bytes, uint32_t* actual);
// `actual` is the length that PlatformPageAlloc reported.
void PlatformPageFree(void* block, uint32_t actual);

// The allocation granularity (64 KiB here, as on the original platform).
uint32_t PlatformAllocationGranularity();

// ---------------------------------------------------------------- threads

// Atomically adds `value` to `*word` and returns the value it had before.
int32_t PlatformAtomicAdd(int32_t* word, int32_t value);
// Atomic 32-bit read, for statistics read while other threads may write.
int32_t PlatformAtomicLoad(const int32_t* word);
// Atomic 32-bit write.
void PlatformAtomicStore(int32_t* word, int32_t value);
// The processor's spin-wait hint.
void PlatformSpinPause();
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
    PLATFORM_FAULT_HEAP,         // heap and local blocks
    PLATFORM_FAULT_PAGE,         // page blocks
    PLATFORM_FAULT_OPEN,         // opening a file, the temporary one included
    PLATFORM_FAULT_READ,         // one read call fails
    PLATFORM_FAULT_SHORT_READ,   // one read call comes up short
    PLATFORM_FAULT_WRITE,        // one write call fails
    PLATFORM_FAULT_SHORT_WRITE,  // one write call comes up short
    PLATFORM_FAULT_FLUSH,        // flushing the temporary file
    PLATFORM_FAULT_RENAME,       // renaming it over the file
    PLATFORM_FAULT_KINDS
};

// From now on, the `ordinal`-th request of `kind` fails (1 = the next one).
// Resets the count of that kind. 0 disarms the kind.
void PlatformFaultArm(PLATFORM_FAULT kind, uint32_t ordinal);
// How many requests of `kind` were made since it was last armed.
uint32_t PlatformFaultCount(PLATFORM_FAULT kind);
// Disarms every kind and clears the counts.
void PlatformFaultReset();
