// platform_win32.cpp - the platform layer on 32-bit Windows: files, code-page
// conversion, blocks and atomics, on the kernel32 services themselves.
// Paths go to the ANSI (A) functions exactly as the argument vector gave them.
#include <windows.h>
#include <process.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"

// ---------------------------------------------------------------- files

bool PlatformFileSize(const char* path, uint64_t* size) {
    // A wildcard names no file: no search may stand in for the path.
    for (const char* at = path; *at != '\0'; at++) {
        if (*at == '*' || *at == '?') return false;
    }
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(path, &entry);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    uint64_t bytes = (uint64_t(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The entry describes a symbolic link itself; the file it names
        // has the size, and a link that names nothing is no file.
        HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION information;
        BOOL known = GetFileInformationByHandle(file, &information);
        CloseHandle(file);
        if (!known) return false;
        bytes = (uint64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    }
    if (size != nullptr) *size = bytes;
    return true;
}

bool PlatformFileRead(const char* path, void* buffer, uint32_t count) {
    if (PlatformFaultHit(PLATFORM_FAULT_OPEN)) return false;
    // A directory cannot be opened this way, so it fails here.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char* at = static_cast<char*>(buffer);
    uint32_t left = count;
    bool ok = true;
    // One call even for 0 bytes, so the reads are counted as on every target.
    do {
        if (PlatformFaultHit(PLATFORM_FAULT_READ)) {
            ok = false;
            break;
        }
        DWORD got = 0;
        if (!ReadFile(file, at, PlatformFaultTransfer(PLATFORM_FAULT_SHORT_READ, left), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) {
            ok = left == 0;  // the file ended early: it shrank
            break;
        }
        at += got;
        left -= got;
    } while (left > 0);
    CloseHandle(file);
    return ok;
}

// Writes all of `count` bytes, looping over short writes.
static bool PlatformWriteAll(HANDLE file, const void* data, uint32_t count) {
    const char* at = static_cast<const char*>(data);
    uint32_t left = count;
    while (left > 0) {
        if (PlatformFaultHit(PLATFORM_FAULT_WRITE)) return false;
        DWORD written = 0;
        if (!WriteFile(file, at, PlatformFaultTransfer(PLATFORM_FAULT_SHORT_WRITE, left), &written, nullptr))
            return false;
        if (written == 0) return false;
        at += written;
        left -= written;
    }
    return true;
}

// The temporary file's name beside `target`, "<folder>~<name>.<hex>.tmp",
// with the name cut short so the whole fits MAX_PATH; <hex> tells apart the
// attempts of this process and those of others.
//   temp  out: the name, MAX_PATH bytes owned by the caller.
static bool PlatformTempName(const char* target, uint32_t attempt, char* temp) {
    size_t length = lstrlenA(target);
    size_t folder = 0;  // bytes up to and including the last separator
    for (size_t i = 0; i < length; i++) {
        if (target[i] == '\\' || target[i] == '/' || (i == 1 && target[i] == ':')) folder = i + 1;
    }
    const size_t suffix = 1 + 1 + 8 + 4;  // "~", ".", the hex digits, ".tmp"
    if (folder + suffix + 1 >= MAX_PATH) return false;
    size_t name = length - folder;
    if (folder + suffix + name + 1 > MAX_PATH) name = MAX_PATH - 1 - suffix - folder;
    char* at = temp;
    CopyMemory(at, target, folder);
    at += folder;
    *at++ = '~';
    CopyMemory(at, target + folder, name);
    at += name;
    *at++ = '.';
    uint32_t tag = (GetCurrentProcessId() << 16) ^ attempt;
    for (int shift = 28; shift >= 0; shift -= 4)
        *at++ = "0123456789abcdef"[(tag >> shift) & 0xF];
    CopyMemory(at, ".tmp", 5);
    return true;
}

// The path of the file that the open `file` finally names, symbolic links
// followed, as the ANSI functions take it ("C:\...", "\\server\share\...").
//   target  out: MAX_PATH bytes owned by the caller. Written only on success.
static bool PlatformFinalPath(HANDLE file, char* target) {
    char final[MAX_PATH];
    DWORD length = GetFinalPathNameByHandleA(file, final, MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= MAX_PATH) return false;
    const char* at = final;
    if (strncmp(at, "\\\\?\\UNC\\", 8) == 0) {
        // "\\?\UNC\server\share" is "\\server\share"
        target[0] = '\\';
        lstrcpynA(target + 1, at + 7, MAX_PATH - 1);
        return true;
    }
    if (strncmp(at, "\\\\?\\", 4) == 0) at += 4;
    lstrcpynA(target, at, MAX_PATH);
    return true;
}

// The attributes that a file can be created with and that say something about
// it (hidden, system, archive and their like); the kind of the entry and the
// read-only mark are not among them.
static const DWORD PLATFORM_KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                              FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

bool PlatformFileReplace(const char* path, const void* data, uint32_t count) {
    // A read-only file is refused, also for administrators, and so is a path
    // whose attributes cannot be had.
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        return false;

    // Opened for writing, the file answers for itself: whether the caller may
    // write it, what it is, which attributes it has and where it finally lies,
    // when the path is a symbolic link. The open changes nothing.
    char target[MAX_PATH];
    {
        HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION information;
        bool known = GetFileInformationByHandle(file, &information) != FALSE;
        bool found = known && PlatformFinalPath(file, target);
        CloseHandle(file);
        if (!found) return false;
        attributes = information.dwFileAttributes;
        if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
            return false;
    }
    DWORD kept = attributes & PLATFORM_KEPT_ATTRIBUTES;
    if (kept == 0) kept = FILE_ATTRIBUTE_NORMAL;

    if (PlatformFaultHit(PLATFORM_FAULT_OPEN)) return false;
    char temp[MAX_PATH];
    HANDLE file = INVALID_HANDLE_VALUE;
    // A name already taken (a crashed run, another process) moves on to the next.
    for (uint32_t attempt = 0; attempt < 64 && file == INVALID_HANDLE_VALUE; attempt++) {
        if (!PlatformTempName(target, GetTickCount() + attempt, temp)) return false;
        file = CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, kept, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (file == INVALID_HANDLE_VALUE) return false;

    bool ok = PlatformWriteAll(file, data, count);
    if (ok && (PlatformFaultHit(PLATFORM_FAULT_FLUSH) || !FlushFileBuffers(file))) ok = false;
    if (!CloseHandle(file)) ok = false;
    // The rename replaces the file in one step: a reader sees the old bytes or
    // the new ones, never a mixture, and the attributes come with the new file.
    if (ok && (PlatformFaultHit(PLATFORM_FAULT_RENAME) ||
               !MoveFileExA(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))) {
        ok = false;
    }
    if (!ok) DeleteFileA(temp);
    return ok;
}

// ---------------------------------------------------------------- text

// The system checks the arguments too, but not all of them with the same
// codes on every version: the shared checks run first, so the contract is the
// same on every target.
uint32_t PlatformMultiByteToWide(uint32_t codePage, uint32_t flags, const char* bytes, uint32_t count,
                                 char16_t* out, uint32_t capacity) {
    uint32_t error =
        PlatformCheckConversion(codePage, flags, PLATFORM_MB_ERR_INVALID_CHARS, bytes, count, out, capacity);
    if (error != 0) return PlatformFail(error);
    // MB_ERR_INVALID_CHARS: ill-formed input fails with ERROR_NO_UNICODE_TRANSLATION.
    static_assert(PLATFORM_MB_ERR_INVALID_CHARS == MB_ERR_INVALID_CHARS, "the flag is the system's");
    static_assert(PLATFORM_ERROR_NO_UNICODE_TRANSLATION == ERROR_NO_UNICODE_TRANSLATION,
                  "the code is the system's");
    int units = MultiByteToWideChar(codePage, flags, bytes, int(count), reinterpret_cast<wchar_t*>(out),
                                    int(capacity));
    if (units <= 0) return PlatformFail(GetLastError());
    // Some converters (Wine's) that run out of room between the two halves of
    // a surrogate pair at the end of the input write the first half and report
    // success. No complete conversion of well-formed input ends in a high
    // surrogate.
    if (out != nullptr && uint32_t(units) == capacity && out[units - 1] >= 0xD800 &&
        out[units - 1] <= 0xDBFF) {
        return PlatformFail(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
    }
    return uint32_t(units);
}

uint32_t PlatformWideToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, uint32_t count,
                                 char* out, uint32_t capacity) {
    uint32_t error = PlatformCheckConversion(codePage, flags, 0, text, count, out, capacity);
    if (error != 0) return PlatformFail(error);
    // UTF-8 takes no default character.
    int bytes = WideCharToMultiByte(codePage, flags, reinterpret_cast<const wchar_t*>(text), int(count), out,
                                    int(capacity), nullptr, nullptr);
    if (bytes <= 0) return PlatformFail(GetLastError());
    return uint32_t(bytes);
}

// ---------------------------------------------------------------- memory

void* PlatformHeapAlloc(uint32_t bytes, bool zero) {
    if (PlatformFaultHit(PLATFORM_FAULT_HEAP)) return nullptr;
    return HeapAlloc(GetProcessHeap(), zero ? HEAP_ZERO_MEMORY : 0, bytes);
}

bool PlatformHeapFree(void* block) {
    return HeapFree(GetProcessHeap(), 0, block) != FALSE;
}

void* PlatformLocalAlloc(uint32_t bytes, uint32_t* actual) {
    if (PlatformFaultHit(PLATFORM_FAULT_HEAP)) return nullptr;
    HLOCAL block = LocalAlloc(LMEM_FIXED, bytes);
    if (block == nullptr) return nullptr;
    SIZE_T usable = LocalSize(block);
    *actual = usable > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(usable);
    return block;
}

void PlatformLocalFree(void* block) {
    LocalFree(block);
}

void* PlatformPageAlloc(uint32_t bytes, uint32_t* actual) {
    if (PlatformFaultHit(PLATFORM_FAULT_PAGE)) return nullptr;
    // Reserved and committed in one step, at an address of the system's choosing.
    void* block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) return nullptr;
    MEMORY_BASIC_INFORMATION region;
    SIZE_T length = bytes;  // whole pages at least, should the query fail
    if (VirtualQuery(block, &region, sizeof region) == sizeof region) length = region.RegionSize;
    *actual = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(length);
    return block;
}

void PlatformPageFree(void* block, uint32_t actual) {
    (void)actual;  // the system releases the whole reservation
    VirtualFree(block, 0, MEM_RELEASE);
}

uint32_t PlatformAllocationGranularity() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwAllocationGranularity;
}

// ---------------------------------------------------------------- threads

// LONG is the system's 32-bit word.
static_assert(sizeof(LONG) == sizeof(int32_t), "the Interlocked operations take 32-bit words");

int32_t PlatformAtomicAdd(int32_t* word, int32_t value) {
    return InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(word), value);
}

int32_t PlatformAtomicLoad(const int32_t* word) {
    // A compare-exchange of 0 with 0 reads the word with a full barrier and
    // never changes it.
    return InterlockedCompareExchange(
        const_cast<volatile LONG*>(reinterpret_cast<const volatile LONG*>(word)), 0, 0);
}

void PlatformAtomicStore(int32_t* word, int32_t value) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(word), value);
}

void PlatformSpinPause() {
    YieldProcessor();
}

void PlatformDebugBreak() {
    DebugBreak();
}

// A Windows exit code has 32 bits: the run status itself.
int PlatformExitCode(int32_t status) {
    return int(status);
}

bool PlatformStackReserve(uint64_t bytes) {
    // The main thread's stack is reserved at start, as large as the program's
    // header asks (the link option --stack), and cannot grow past that. So the
    // answer is whether the header asks for enough.
    const char* image = reinterpret_cast<const char*>(GetModuleHandleA(nullptr));
    if (image == nullptr) return false;
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const IMAGE_NT_HEADERS* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    return uint64_t(headers->OptionalHeader.SizeOfStackReserve) >= bytes;
}

struct PLATFORM_THREAD_START {
    void (*run)(void* context);
    void* context;
};

static unsigned __stdcall PlatformThreadStart(void* start) {
    const PLATFORM_THREAD_START* thread = static_cast<const PLATFORM_THREAD_START*>(start);
    thread->run(thread->context);
    return 0;
}

bool PlatformRunOnStack(uint64_t bytes, void (*run)(void* context), void* context) {
    if (bytes > 0x7FFFFFFFu) return false;
    PLATFORM_THREAD_START start = {run, context};
    // Reserved, not committed: the pages are committed as the stack grows.
    // _beginthreadex, so the C run-time library is set up for the thread.
    uintptr_t thread = _beginthreadex(nullptr, unsigned(bytes), PlatformThreadStart, &start,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) return false;
    WaitForSingleObject(reinterpret_cast<HANDLE>(thread), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
}
