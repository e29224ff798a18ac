// platform_win32.cpp - the platform layer on 32-bit Windows: files, code-page
// conversion, blocks and atomics, on the kernel32 services themselves.
// Paths go to the ANSI (A) functions exactly as the argument vector gave them.
#include <process.h>
#include <windows.h>

#include <cstdlib>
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

// Every sharing allowed: another process may still read, write, rename or
// delete the file while it is open here; what it does shows in the file's
// identity, size and time, which the read and the save check.
static const DWORD PLATFORM_SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static void PlatformInfoOf(const BY_HANDLE_FILE_INFORMATION& information, DWORD type,
                           PLATFORM_FILE_INFO* info) {
    info->device = information.dwVolumeSerialNumber;
    info->inode = (uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    info->size = (uint64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    info->modified = int64_t((uint64_t(information.ftLastWriteTime.dwHighDateTime) << 32) |
                             information.ftLastWriteTime.dwLowDateTime);
    info->regular = type == FILE_TYPE_DISK && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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

bool PlatformFileOpen(const char* path, bool forReplace, PLATFORM_FILE* file) {
    if (PlatformFaultHit(PLATFORM_FAULT_OPEN)) return false;
    // A directory cannot be opened this way, so it fails here.
    HANDLE handle = CreateFileA(path, GENERIC_READ, PLATFORM_SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        CloseHandle(handle);
        return false;
    }
    PLATFORM_FILE opened = {reinterpret_cast<intptr_t>(handle), -1, nullptr, {}};
    PlatformInfoOf(information, GetFileType(handle), &opened.loaded);
    // The entry to replace, resolved once, from the open file itself.
    char target[MAX_PATH];
    if (forReplace && opened.loaded.regular && PlatformFinalPath(handle, target)) {
        opened.name = static_cast<char*>(malloc(strlen(target) + 1));
        if (opened.name != nullptr) memcpy(opened.name, target, strlen(target) + 1);
    }
    *file = opened;
    PlatformHookRun(PLATFORM_HOOK_OPENED);
    return true;
}

bool PlatformFileRead(PLATFORM_FILE* file, void* buffer, uint32_t count, uint32_t* got) {
    HANDLE handle = reinterpret_cast<HANDLE>(file->handle);
    char* at = static_cast<char*>(buffer);
    uint32_t left = count;
    // One call even for 0 bytes, so the reads are counted as on every target.
    do {
        if (PlatformFaultHit(PLATFORM_FAULT_READ)) return false;
        DWORD read = 0;
        if (!ReadFile(handle, at, PlatformFaultTransfer(PLATFORM_FAULT_SHORT_READ, left), &read, nullptr)) {
            return false;
        }
        if (read == 0) break;  // the end of the file
        at += read;
        left -= read;
    } while (left > 0);
    *got = count - left;
    return true;
}

bool PlatformFileStatus(PLATFORM_FILE* file, PLATFORM_FILE_INFO* info) {
    HANDLE handle = reinterpret_cast<HANDLE>(file->handle);
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) return false;
    PlatformInfoOf(information, GetFileType(handle), info);
    return true;
}

void PlatformFileClose(PLATFORM_FILE* file) {
    if (file->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file->handle));
    free(file->name);
    file->handle = -1;
    file->directory = -1;
    file->name = nullptr;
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

// Whether the entry `target` is still the loaded file, as it was loaded: the
// same file (a link swapped in is another one), the same size and time.
//   attributes  out: its attribute word, on success.
static bool PlatformSameAsLoaded(const char* target, const PLATFORM_FILE_INFO& loaded, DWORD* attributes) {
    HANDLE entry = CreateFileA(target, FILE_READ_ATTRIBUTES, PLATFORM_SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entry == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information;
    bool known = GetFileInformationByHandle(entry, &information) != FALSE;
    DWORD type = GetFileType(entry);
    CloseHandle(entry);
    if (!known || (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    PLATFORM_FILE_INFO now;
    PlatformInfoOf(information, type, &now);
    *attributes = information.dwFileAttributes;
    return now.regular && now.device == loaded.device && now.inode == loaded.inode &&
           now.size == loaded.size && now.modified == loaded.modified;
}

// The attributes that a file can be created with and that say something about
// it (hidden, system, archive and their like); the kind of the entry and the
// read-only mark are not among them.
static const DWORD PLATFORM_KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                              FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// The temporary file of the replacement in progress, for the console event
// handler: the flag is set once the file is ours (created, not found there)
// and cleared once the name is gone, so the handler only ever removes our own
// file.
static char platformTempPath[MAX_PATH];
static volatile LONG platformTempLive = 0;

bool PlatformFileReplace(PLATFORM_FILE* file, const void* data, uint32_t count, bool unchanged) {
    PlatformHookRun(PLATFORM_HOOK_REPLACE);
    if (!file->loaded.regular || file->name == nullptr) return false;
    const char* target = file->name;
    DWORD attributes = 0;
    if (!PlatformSameAsLoaded(target, file->loaded, &attributes)) return false;
    // A read-only file is refused, also for administrators.
    if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        return false;
    {
        // Opened for writing, the file answers whether the caller may write
        // it. The open changes nothing.
        HANDLE probe = CreateFileA(target, GENERIC_WRITE, PLATFORM_SHARE_ALL, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) return false;
        CloseHandle(probe);
    }
    if (unchanged) return true;
    // The read handle is done with, and a file still open cannot always be
    // renamed over (Wine refuses it even to FILE_SHARE_DELETE).
    CloseHandle(reinterpret_cast<HANDLE>(file->handle));
    file->handle = -1;
    DWORD kept = attributes & PLATFORM_KEPT_ATTRIBUTES;
    if (kept == 0) kept = FILE_ATTRIBUTE_NORMAL;

    if (PlatformFaultHit(PLATFORM_FAULT_OPEN)) return false;
    HANDLE temp = INVALID_HANDLE_VALUE;
    // A name already taken (a crashed run, another process) moves on to the
    // next. Shared for deleting, so the console event handler can remove it.
    for (uint32_t attempt = 0; attempt < 64 && temp == INVALID_HANDLE_VALUE; attempt++) {
        if (!PlatformTempName(target, GetTickCount() + attempt, platformTempPath)) return false;
        temp = CreateFileA(platformTempPath, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, kept,
                           nullptr);
        if (temp == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (temp == INVALID_HANDLE_VALUE) return false;
    InterlockedExchange(&platformTempLive, 1);
    bool ok = PlatformWriteAll(temp, data, count);
    if (ok && (PlatformFaultHit(PLATFORM_FAULT_FLUSH) || !FlushFileBuffers(temp))) ok = false;
    if (ok) PlatformHookRun(PLATFORM_HOOK_WRITTEN);
    if (!CloseHandle(temp)) ok = false;
    // Up to the rename, nothing may have changed the file since the load.
    if (ok && !PlatformSameAsLoaded(target, file->loaded, &attributes)) ok = false;
    // The rename replaces the file in one step: a reader sees the old bytes or
    // the new ones, never a mixture, and the attributes come with the new file.
    if (ok && (PlatformFaultHit(PLATFORM_FAULT_RENAME) ||
               !MoveFileExA(platformTempPath, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))) {
        ok = false;
    }
    if (!ok) DeleteFileA(platformTempPath);
    InterlockedExchange(&platformTempLive, 0);
    return ok;
}

static BOOL WINAPI PlatformConsoleEvent(DWORD event) {
    (void)event;
    if (InterlockedCompareExchange(&platformTempLive, 0, 0) != 0) DeleteFileA(platformTempPath);
    return FALSE;  // the next handler, the system's own, ends the process
}

void PlatformGuardSignals() {
    SetConsoleCtrlHandler(PlatformConsoleEvent, TRUE);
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
    return HeapAlloc(GetProcessHeap(), zero ? HEAP_ZERO_MEMORY : 0, bytes);
}

bool PlatformHeapFree(void* block, uint32_t bytes) {
    (void)bytes;  // the heap knows its blocks' sizes
    return HeapFree(GetProcessHeap(), 0, block) != FALSE;
}

void* PlatformLocalAlloc(uint32_t bytes, uint32_t* actual) {
    HLOCAL block = LocalAlloc(LMEM_FIXED, bytes);
    if (block == nullptr) return nullptr;
    SIZE_T usable = LocalSize(block);
    *actual = usable > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(usable);
    return block;
}

void PlatformLocalFree(void* block, uint32_t actual) {
    (void)actual;  // LocalFree knows the block's size
    LocalFree(block);
}

void* PlatformPageAlloc(uint32_t bytes, uint32_t* actual) {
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
