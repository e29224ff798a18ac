// platform_win32.cpp - the platform layer on 32-bit Windows: files, code-page
// conversion, blocks and atomics, on the kernel32 services themselves.
// Paths go to the ANSI (A) functions exactly as the argument vector gave them.
#include <process.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"

// ---------------------------------------------------------------- files

// Whether `path` names anything a directory search finds: the size query of
// the system. A wildcard names no file: no search may stand in for the path.
static bool PlatformPathExists(const char* path) {
    for (const char* at = path; *at != '\0'; at++) {
        if (*at == '*' || *at == '?') return false;
    }
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(path, &entry);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

// Every sharing allowed: another process may still read, write, rename or
// delete the file while it is open here; what it does shows in the file's
// identity, size and times, which the read and the save check.
static const DWORD PLATFORM_SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static int64_t PlatformTime(const FILETIME& time) {
    return int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// What the open `handle` is. The change time comes from the basic
// information, where the system has it; else the last write stands for it.
//   attributes  out: the attribute word, when not null.
static bool PlatformInfoOf(HANDLE handle, PLATFORM_FILE_INFO* info, DWORD* attributes = nullptr) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) return false;
    if (attributes != nullptr) *attributes = information.dwFileAttributes;
    info->device = information.dwVolumeSerialNumber;
    info->inode = (uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    info->size = (uint64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    info->modified = PlatformTime(information.ftLastWriteTime);
    FILE_BASIC_INFO basic;
    info->changed = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
                        ? int64_t(basic.ChangeTime.QuadPart)
                        : info->modified;
    info->regular = GetFileType(handle) == FILE_TYPE_DISK &&
                    (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    info->readOnly = (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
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

PLATFORM_OPEN PlatformFileOpen(const char* path, bool forReplace, PLATFORM_FILE* file) {
    if (PlatformFaultHit(PLATFORM_FAULT_OPEN)) return PLATFORM_OPEN_REFUSED;
    // A directory cannot be opened this way, so it fails here. A wildcard is
    // no name: nothing may open in its place.
    bool wildcard = strpbrk(path, "*?") != nullptr;
    HANDLE handle = wildcard ? INVALID_HANDLE_VALUE
                             : CreateFileA(path, GENERIC_READ, PLATFORM_SHARE_ALL, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Only a failure asks again: whether the path names anything at all.
        return PlatformPathExists(path) ? PLATFORM_OPEN_REFUSED : PLATFORM_OPEN_MISSING;
    }
    PLATFORM_FILE opened = {reinterpret_cast<intptr_t>(handle), -1, nullptr, {}};
    if (!PlatformInfoOf(handle, &opened.loaded)) {
        CloseHandle(handle);
        return PLATFORM_OPEN_REFUSED;
    }
    PlatformHookRun(PLATFORM_HOOK_RESOLVING);
    // The entry to replace, resolved once, from the open file itself. What is
    // not a regular file is refused by the save, whatever its entry.
    char target[MAX_PATH];
    if (forReplace && PlatformFinalPath(handle, target)) {
        opened.name = static_cast<char*>(malloc(strlen(target) + 1));
        if (opened.name != nullptr) memcpy(opened.name, target, strlen(target) + 1);
    }
    *file = opened;
    PlatformHookRun(PLATFORM_HOOK_OPENED);
    return PLATFORM_OPEN_DONE;
}

// The read loop of PlatformFileRead and PlatformFileReadAt: with `at`, from
// that offset on, the file's position left alone.
static bool PlatformReadLoop(PLATFORM_FILE* file, const uint64_t* offset, void* buffer, uint32_t count,
                             uint32_t* got) {
    HANDLE handle = reinterpret_cast<HANDLE>(file->handle);
    char* at = static_cast<char*>(buffer);
    uint32_t left = count;
    // One call even for 0 bytes, so the reads are counted as on every target.
    do {
        if (PlatformFaultHit(PLATFORM_FAULT_READ)) return false;
        DWORD read = 0;
        OVERLAPPED position = {};
        if (offset != nullptr) {
            uint64_t from = *offset + (count - left);
            position.Offset = DWORD(from);
            position.OffsetHigh = DWORD(from >> 32);
        }
        if (!ReadFile(handle, at, PlatformFaultTransfer(PLATFORM_FAULT_SHORT_READ, left), &read,
                      offset != nullptr ? &position : nullptr)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;  // a read at an offset past the end
            return false;
        }
        if (read == 0) break;  // the end of the file
        at += read;
        left -= read;
    } while (left > 0);
    *got = count - left;
    return true;
}

bool PlatformFileRead(PLATFORM_FILE* file, void* buffer, uint32_t count, uint32_t* got) {
    return PlatformReadLoop(file, nullptr, buffer, count, got);
}

bool PlatformFileReadAt(PLATFORM_FILE* file, uint64_t offset, void* buffer, uint32_t count, uint32_t* got) {
    return file->handle != -1 && PlatformReadLoop(file, &offset, buffer, count, got);
}

bool PlatformFileStatus(PLATFORM_FILE* file, PLATFORM_FILE_INFO* info) {
    return PlatformInfoOf(reinterpret_cast<HANDLE>(file->handle), info);
}

bool PlatformEntryStatus(PLATFORM_FILE* file, PLATFORM_FILE_INFO* info) {
    if (file->name == nullptr) return false;
    // The entry itself: a link swapped in is a link, reported as no regular file.
    HANDLE entry = CreateFileA(file->name, FILE_READ_ATTRIBUTES, PLATFORM_SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entry == INVALID_HANDLE_VALUE) return false;
    DWORD attributes = 0;
    bool known = PlatformInfoOf(entry, info, &attributes);
    CloseHandle(entry);
    if (known && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) info->regular = false;
    return known;
}

bool PlatformEntryMayWrite(PLATFORM_FILE* file) {
    if (file->name == nullptr) return false;
    // Opened for writing, the file answers whether the caller may write it.
    // The open changes nothing.
    HANDLE probe = CreateFileA(file->name, GENERIC_WRITE, PLATFORM_SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    return true;
}

bool PlatformEntryReplaceable(PLATFORM_FILE* file) {
    // No flag here forbids a new file in a folder; the attempt tells.
    return file->name != nullptr;
}

// The token's information of `kind` (TokenUser, TokenOwner, TokenPrivileges).
//   information  out: a LocalAlloc block owned by the caller, released with
//                LocalFree. Written only on success.
static bool PlatformTokenQuery(HANDLE token, TOKEN_INFORMATION_CLASS kind, void** information) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size == 0) return false;
    void* block = LocalAlloc(LMEM_FIXED, size);
    if (block == nullptr) return false;
    if (!GetTokenInformation(token, kind, block, size, &size)) {
        LocalFree(block);
        return false;
    }
    *information = block;
    return true;
}

// Whether `owner` may be given to a file by this process: it is the token's
// user or its default owner, or the process may restore files (which sets
// any owner).
static bool PlatformMayGiveOwner(PSID owner) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    bool may = false;
    void* information = nullptr;
    if (PlatformTokenQuery(token, TokenUser, &information)) {
        may = EqualSid(owner, static_cast<TOKEN_USER*>(information)->User.Sid) != FALSE;
        LocalFree(information);
    }
    if (!may && PlatformTokenQuery(token, TokenOwner, &information)) {
        may = EqualSid(owner, static_cast<TOKEN_OWNER*>(information)->Owner) != FALSE;
        LocalFree(information);
    }
    LUID restore;
    if (!may && LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &restore) &&
        PlatformTokenQuery(token, TokenPrivileges, &information)) {
        const TOKEN_PRIVILEGES* privileges = static_cast<TOKEN_PRIVILEGES*>(information);
        for (DWORD i = 0; i < privileges->PrivilegeCount && !may; i++) {
            const LUID_AND_ATTRIBUTES& privilege = privileges->Privileges[i];
            may = privilege.Luid.LowPart == restore.LowPart && privilege.Luid.HighPart == restore.HighPart &&
                  (privilege.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
        LocalFree(information);
    }
    CloseHandle(token);
    return may;
}

bool PlatformFileOwnerCarriable(PLATFORM_FILE* file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A volume without security descriptors (FAT) has no owner to carry.
    if (GetSecurityInfo(reinterpret_cast<HANDLE>(file->handle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                        &owner, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return true;
    }
    bool may = owner == nullptr || PlatformMayGiveOwner(owner);
    LocalFree(descriptor);
    return may;
}

void PlatformFileClose(PLATFORM_FILE* file) {
    if (file->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file->handle));
    free(file->name);
    file->handle = -1;
    file->directory = -1;
    file->name = nullptr;
}

// ---------------------------------------------------------------- temporary files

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

// The original's security descriptor (owner, group, access list, and whether
// the list takes the folder's inheritable entries) onto the new file: a new
// file would otherwise take its folder's inheritable entries, which may grant
// more than the original did, and belong to whoever made it. The owner and
// the group are set only where they differ from the new file's own. False
// when any of them cannot be given; true when the original has none to give
// (a volume without security descriptors).
static bool PlatformCopySecurity(HANDLE from, HANDLE to) {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(from, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, &group, &access, nullptr, &descriptor) != ERROR_SUCCESS) {
        return true;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                    : UNPROTECTED_DACL_SECURITY_INFORMATION;
    bool ok = !PlatformFaultHit(PLATFORM_FAULT_ACCESS) &&
              SetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr, nullptr,
                              access, nullptr) == ERROR_SUCCESS;
    PSID ownOwner = nullptr;
    PSID ownGroup = nullptr;
    PSECURITY_DESCRIPTOR own = nullptr;
    ok = ok && !PlatformFaultHit(PLATFORM_FAULT_OWNER) &&
         GetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                         &ownOwner, &ownGroup, nullptr, nullptr, &own) == ERROR_SUCCESS;
    if (ok) {
        SECURITY_INFORMATION differing = 0;
        if (owner != nullptr && (ownOwner == nullptr || !EqualSid(owner, ownOwner)))
            differing |= OWNER_SECURITY_INFORMATION;
        if (group != nullptr && (ownGroup == nullptr || !EqualSid(group, ownGroup)))
            differing |= GROUP_SECURITY_INFORMATION;
        ok = differing == 0 ||
             SetSecurityInfo(to, SE_FILE_OBJECT, differing, owner, group, nullptr, nullptr) == ERROR_SUCCESS;
    }
    if (own != nullptr) LocalFree(own);
    LocalFree(descriptor);
    return ok;
}

bool PlatformTempCreate(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    if (file->name == nullptr) return false;
    DWORD attributes = GetFileAttributesA(file->name);
    DWORD kept = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes & PLATFORM_KEPT_ATTRIBUTES;
    if (kept == 0) kept = FILE_ATTRIBUTE_NORMAL;
    if (PlatformFaultHit(PLATFORM_FAULT_OPEN)) return false;
    HANDLE created = INVALID_HANDLE_VALUE;
    // A name already taken (a crashed run, another process) moves on to the
    // next. Shared for deleting only, so the console event handler can remove
    // it and nobody can read it before it has the original's access.
    for (uint32_t attempt = 0; attempt < 64 && created == INVALID_HANDLE_VALUE; attempt++) {
        if (!PlatformTempName(file->name, GetTickCount() + attempt, platformTempPath)) return false;
        created = CreateFileA(platformTempPath, GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | READ_CONTROL,
                              FILE_SHARE_DELETE, nullptr, CREATE_NEW, kept, nullptr);
        if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (created == INVALID_HANDLE_VALUE) return false;
    PlatformHookRun(PLATFORM_HOOK_CREATED);
    InterlockedExchange(&platformTempLive, 1);
    PLATFORM_TEMP made = {reinterpret_cast<intptr_t>(created)};
    // Before any byte: nobody may read it with other access than the original's.
    if (!PlatformCopySecurity(reinterpret_cast<HANDLE>(file->handle), created)) {
        PlatformTempRemove(file, &made);
        return false;
    }
    *temp = made;
    return true;
}

bool PlatformTempWrite(PLATFORM_TEMP* temp, const void* data, uint32_t count) {
    HANDLE handle = reinterpret_cast<HANDLE>(temp->handle);
    const char* at = static_cast<const char*>(data);
    uint32_t left = count;
    while (left > 0) {
        if (PlatformFaultHit(PLATFORM_FAULT_WRITE)) return false;
        DWORD written = 0;
        if (!WriteFile(handle, at, PlatformFaultTransfer(PLATFORM_FAULT_SHORT_WRITE, left), &written,
                       nullptr))
            return false;
        if (written == 0) return false;
        at += written;
        left -= written;
    }
    return true;
}

bool PlatformTempCarryAttributes(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    // The attributes came with the creation, the security descriptor right
    // after it (PlatformTempCreate), which fails when it cannot be given.
    (void)file;
    (void)temp;
    return true;
}

bool PlatformTempFlush(PLATFORM_TEMP* temp) {
    return !PlatformFaultHit(PLATFORM_FAULT_FLUSH) &&
           FlushFileBuffers(reinterpret_cast<HANDLE>(temp->handle));
}

bool PlatformTempReplace(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    bool closed = CloseHandle(reinterpret_cast<HANDLE>(temp->handle)) != FALSE;
    temp->handle = -1;
    if (!closed) return false;
    // The read handle is done with, and a file still open cannot always be
    // renamed over (Wine refuses it even to FILE_SHARE_DELETE).
    if (file->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file->handle));
    file->handle = -1;
    if (PlatformFaultHit(PLATFORM_FAULT_RENAME)) return false;
    // The attributes come with the new file; MOVEFILE_WRITE_THROUGH returns
    // once the rename is on the disk.
    if (!MoveFileExA(platformTempPath, file->name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return false;
    InterlockedExchange(&platformTempLive, 0);
    return true;
}

void PlatformTempRemove(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    (void)file;
    if (temp->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(temp->handle));
    temp->handle = -1;
    if (InterlockedCompareExchange(&platformTempLive, 0, 0) != 0) {
        DeleteFileA(platformTempPath);
        InterlockedExchange(&platformTempLive, 0);
    }
}

static BOOL WINAPI PlatformConsoleEvent(DWORD event) {
    (void)event;
    if (InterlockedCompareExchange(&platformTempLive, 0, 0) != 0) DeleteFileA(platformTempPath);
    return FALSE;  // the next handler, the system's own, ends the process
}

void PlatformGuardSignals() {
    SetConsoleCtrlHandler(PlatformConsoleEvent, TRUE);
}

void PlatformStandardStreams(bool* outputWasOpen) {
    // A console program's standard handles are the system's to give; one
    // missing is written to in vain, which the report's check then finds.
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    *outputWasOpen = output != nullptr && output != INVALID_HANDLE_VALUE;
}

void PlatformOutputWrite(const char* text, uint32_t count) {
    fwrite(text, 1, count, stdout);
}

bool PlatformOutputFlush() {
    return fflush(stdout) == 0 && !ferror(stdout);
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

void PlatformPagesPreferHuge(void* at, uint64_t bytes) {
    (void)at;  // large pages need a privilege and must be asked for at the allocation
    (void)bytes;
}

uint32_t PlatformPageSize() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
}

uint64_t PlatformHugePageSize() {
    return 0;  // large pages need a privilege
}

void* PlatformPagesMap(uint64_t bytes, uint64_t alignment) {
    // Reservations start on the allocation granularity, which serves every
    // alignment up to it.
    if (bytes == 0 || bytes > SIZE_MAX || alignment > PlatformAllocationGranularity()) return nullptr;
    return VirtualAlloc(nullptr, SIZE_T(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void PlatformPagesUnmap(void* at, uint64_t bytes) {
    (void)bytes;  // the system releases the whole reservation
    VirtualFree(at, 0, MEM_RELEASE);
}

void PlatformPagesDiscard(void* at, uint64_t bytes) {
    VirtualAlloc(at, SIZE_T(bytes), MEM_RESET, PAGE_READWRITE);
}

// ---------------------------------------------------------------- threads

void PlatformDebugBreak() {
    DebugBreak();
}

void PlatformYield() {
    SwitchToThread();
}

// A fiber-local slot with a callback, made by the first caller; the system
// runs the callback at a thread's end (and at the process's, which is
// harmless for what it is used for). The callback has the system's calling
// convention, so it calls the caller's function.
static int32_t platformThreadEndLock = 0;
static DWORD platformThreadEndSlot = FLS_OUT_OF_INDEXES;
static void (*platformThreadEndRun)(void* context) = nullptr;

static VOID WINAPI PlatformThreadEnded(PVOID context) {
    if (context != nullptr) platformThreadEndRun(context);
}

void PlatformThreadEndCall(void (*call)(void* context), void* context) {
    PlatformLockTake(&platformThreadEndLock);
    if (platformThreadEndSlot == FLS_OUT_OF_INDEXES) {
        platformThreadEndRun = call;
        platformThreadEndSlot = FlsAlloc(PlatformThreadEnded);
    }
    DWORD slot = platformThreadEndSlot;
    PlatformLockRelease(&platformThreadEndLock);
    if (slot != FLS_OUT_OF_INDEXES) FlsSetValue(slot, context);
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

uint64_t PlatformStackLeft() {
    // The thread's stack is one reservation; the system keeps a guard page
    // and a few more at its bottom for its own stack-overflow handling.
    volatile char here = 0;  // where the stack pointer stands
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(const_cast<char*>(&here), &region, sizeof region) != sizeof region) return 0;
    uintptr_t at = reinterpret_cast<uintptr_t>(&here);
    uintptr_t low = reinterpret_cast<uintptr_t>(region.AllocationBase) + 16 * 4096;
    return at > low ? at - low : 0;
}

uint64_t PlatformAddressSpaceLimit() {
    return UINT64_MAX;  // no limit a user sets, as ulimit -v does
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
