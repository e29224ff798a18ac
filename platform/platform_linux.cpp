// platform_linux.cpp - the platform layer on Linux: files, blocks, atomics.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/platform.h"
#include "platform/platform_internal.h"

// ---------------------------------------------------------------- files

static int PlatformOpenAt(int directory, const char* path, int flags, mode_t mode) {
    if (PlatformFaultHit(PLATFORM_FAULT_OPEN)) {
        errno = EIO;
        return -1;
    }
    int file;
    do {
        file = openat(directory, path, flags | O_CLOEXEC, mode);
    } while (file < 0 && errno == EINTR);
    return file;
}

static int64_t PlatformNanoseconds(const struct timespec& time) {
    return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

static void PlatformInfoOf(const struct stat& status, PLATFORM_FILE_INFO* info) {
    info->device = uint64_t(status.st_dev);
    info->inode = uint64_t(status.st_ino);
    info->size = uint64_t(status.st_size);
    info->modified = PlatformNanoseconds(status.st_mtim);
    info->changed = PlatformNanoseconds(status.st_ctim);
    info->regular = S_ISREG(status.st_mode);
    info->readOnly = (status.st_mode & 0222) == 0;
}

// Opens the directory part of `path` (relative to `from`; "." when there is
// none), the system following any links in it, and copies the last component.
//   directory  out: the open directory; readable where that is allowed, so that
//              it can be flushed, else opened only as a place.
//   name       out: malloc'd. Both written only on success.
// False for a path that ends in '/' (it names a directory).
static bool PlatformSplitAt(int from, const char* path, int* directory, char** name) {
    const char* slash = strrchr(path, '/');
    const char* last = slash == nullptr ? path : slash + 1;
    if (*last == '\0') return false;
    char* folder = slash == nullptr ? strdup(".") : strndup(path, slash == path ? 1 : size_t(slash - path));
    char* entry = strdup(last);
    int opened = -1;
    if (folder != nullptr && entry != nullptr) {
        opened = openat(from, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (opened < 0 && errno == EACCES) opened = openat(from, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    free(folder);
    if (opened < 0) {
        free(entry);
        return false;
    }
    *directory = opened;
    *name = entry;
    return true;
}

// The system follows at most this many symbolic links in one path.
constexpr int PLATFORM_MAX_LINKS = 40;

// The directory entry that `path` finally names: the links of its directory
// part are followed by the system, those of its last component here, one
// after the other, as many as the system would follow.
static bool PlatformResolve(const char* path, int* directory, char** name) {
    int folder = -1;
    char* entry = nullptr;
    if (!PlatformSplitAt(AT_FDCWD, path, &folder, &entry)) return false;
    for (int links = 0;; links++) {
        struct stat status;
        if (fstatat(folder, entry, &status, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (!S_ISLNK(status.st_mode)) {
            *directory = folder;
            *name = entry;
            return true;
        }
        char target[4096];
        ssize_t length = links < PLATFORM_MAX_LINKS ? readlinkat(folder, entry, target, sizeof target) : -1;
        if (length <= 0 || size_t(length) >= sizeof target) break;
        target[length] = '\0';
        int next = -1;
        char* nextEntry = nullptr;
        bool split = PlatformSplitAt(folder, target, &next, &nextEntry);  // relative to the link's directory
        close(folder);
        free(entry);
        if (!split) return false;
        folder = next;
        entry = nextEntry;
    }
    close(folder);
    free(entry);
    return false;
}

PLATFORM_OPEN PlatformFileOpen(const char* path, bool forReplace, PLATFORM_FILE* file) {
    int handle = PlatformOpenAt(AT_FDCWD, path, O_RDONLY | O_NOCTTY, 0);
    if (handle < 0) {
        // Only a failure asks again: whether the path names anything at all.
        struct stat status;
        return errno != ENOENT && stat(path, &status) == 0 ? PLATFORM_OPEN_REFUSED : PLATFORM_OPEN_MISSING;
    }
    struct stat status;
    if (fstat(handle, &status) != 0) {
        close(handle);
        return PLATFORM_OPEN_REFUSED;
    }
    PLATFORM_FILE opened = {handle, -1, nullptr, {}};
    PlatformInfoOf(status, &opened.loaded);
    if (opened.loaded.regular) posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
    int directory = -1;
    char* name = nullptr;
    if (forReplace && opened.loaded.regular && PlatformResolve(path, &directory, &name)) {
        // Resolved by hand, so kept only when it is the very file the system
        // opened (with its protections against links in shared directories).
        struct stat entry;
        if (fstatat(directory, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_dev == status.st_dev &&
            entry.st_ino == status.st_ino) {
            opened.directory = directory;
            opened.name = name;
        } else {
            close(directory);
            free(name);
        }
    }
    *file = opened;
    PlatformHookRun(PLATFORM_HOOK_OPENED);
    return PLATFORM_OPEN_DONE;
}

// The read loop of PlatformFileRead and PlatformFileReadAt: `offset` < 0
// reads at the file's position.
static bool PlatformReadLoop(PLATFORM_FILE* file, int64_t offset, void* buffer, uint32_t count,
                             uint32_t* got) {
    char* at = static_cast<char*>(buffer);
    uint32_t left = count;
    // A read of 0 bytes still tells a directory from a file.
    do {
        if (PlatformFaultHit(PLATFORM_FAULT_READ)) return false;
        uint32_t chunk =
            PlatformFaultTransfer(PLATFORM_FAULT_SHORT_READ, left < (1u << 30) ? left : (1u << 30));
        ssize_t read = offset < 0 ? ::read(int(file->handle), at, chunk)
                                  : pread(int(file->handle), at, chunk, off_t(offset) + (count - left));
        if (read < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (read == 0) break;  // the end of the file
        at += read;
        left -= uint32_t(read);
    } while (left > 0);
    *got = count - left;
    return true;
}

bool PlatformFileRead(PLATFORM_FILE* file, void* buffer, uint32_t count, uint32_t* got) {
    return PlatformReadLoop(file, -1, buffer, count, got);
}

bool PlatformFileReadAt(PLATFORM_FILE* file, uint64_t offset, void* buffer, uint32_t count, uint32_t* got) {
    if (offset > uint64_t(INT64_MAX) - count) return false;
    return PlatformReadLoop(file, int64_t(offset), buffer, count, got);
}

bool PlatformFileStatus(PLATFORM_FILE* file, PLATFORM_FILE_INFO* info) {
    struct stat status;
    if (fstat(int(file->handle), &status) != 0) return false;
    PlatformInfoOf(status, info);
    return true;
}

bool PlatformEntryStatus(PLATFORM_FILE* file, PLATFORM_FILE_INFO* info) {
    if (file->name == nullptr) return false;
    struct stat status;
    if (fstatat(int(file->directory), file->name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    PlatformInfoOf(status, info);
    return true;
}

bool PlatformEntryMayWrite(PLATFORM_FILE* file) {
    return file->name != nullptr && faccessat(int(file->directory), file->name, W_OK, AT_EACCESS) == 0;
}

// Whether the inode behind `handle` carries a flag that forbids adding,
// renaming or removing (a directory) or replacing (a file). A handle that
// cannot say (a directory opened only as a place, a file system without
// such flags) carries none.
static bool PlatformLocked(int handle) {
    int flags = 0;
    if (ioctl(handle, FS_IOC_GETFLAGS, &flags) != 0) return false;
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

bool PlatformEntryReplaceable(PLATFORM_FILE* file) {
    if (file->name == nullptr) return false;
    return !PlatformLocked(int(file->directory)) && !PlatformLocked(int(file->handle));
}

void PlatformFileClose(PLATFORM_FILE* file) {
    if (file->handle >= 0) close(int(file->handle));
    if (file->directory >= 0) close(int(file->directory));
    free(file->name);
    file->handle = -1;
    file->directory = -1;
    file->name = nullptr;
}

// ---------------------------------------------------------------- temporary files

// The temporary file of the replacement in progress, for the signal handler:
// the flag is set once the file is ours (created, not found there) and
// cleared once the name is gone. Both changes are made with the handled
// signals blocked, together with the creation and the rename or removal they
// belong to, so a signal never finds the file made and not yet marked, or
// marked and already renamed.
static int platformTempDirectory = -1;
static char platformTempName[256];
static sig_atomic_t platformTempLive = 0;

// The signals whose default action ends the process, which PlatformGuardSignals
// handles (the set that the windows above block).
static sigset_t platformHandledSignals;

static void PlatformTempMark(bool live) {
    __atomic_store_n(&platformTempLive, live ? 1 : 0, __ATOMIC_SEQ_CST);
}

// ".<name>.XXXXXX" in platformTempName: the leading dot keeps it out of
// ordinary listings, the name is cut so the whole fits a name's limit of 255
// bytes, and the six characters change from attempt to attempt.
constexpr size_t PLATFORM_TEMP_NAME_KEPT = 200;

static void PlatformTempName(const char* name, uint32_t attempt) {
    static const char symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    size_t length = strlen(name);
    if (length > PLATFORM_TEMP_NAME_KEPT) length = PLATFORM_TEMP_NAME_KEPT;
    char* at = platformTempName;
    *at++ = '.';
    memcpy(at, name, length);
    at += length;
    *at++ = '.';
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t seed = (uint64_t(now.tv_nsec) << 20) ^ (uint64_t(getpid()) << 8) ^ attempt;
    for (int i = 0; i < 6; i++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        *at++ = symbols[(seed >> 33) % (sizeof symbols - 1)];
    }
    *at = '\0';
}

bool PlatformTempCreate(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    if (file->name == nullptr) return false;
    int directory = int(file->directory);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &platformHandledSignals, &previous);
    int created = -1;
    for (uint32_t attempt = 0; attempt < 100 && created < 0; attempt++) {
        PlatformTempName(file->name, attempt);
        created = PlatformOpenAt(directory, platformTempName, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (created < 0 && errno != EEXIST) break;
    }
    if (created >= 0) {
        PlatformHookRun(PLATFORM_HOOK_CREATED);
        platformTempDirectory = directory;
        PlatformTempMark(true);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (created < 0) return false;
    // A default ACL of the directory gave the new file an access ACL of its
    // own; it goes before any byte is written, and the original's access
    // (its ACL, if it has one) comes with PlatformTempCarryAttributes.
    if (fremovexattr(created, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP &&
        errno != EOPNOTSUPP) {
        PLATFORM_TEMP made = {created};
        PlatformTempRemove(file, &made);
        return false;
    }
    temp->handle = created;
    return true;
}

bool PlatformTempWrite(PLATFORM_TEMP* temp, const void* data, uint32_t count) {
    const char* at = static_cast<const char*>(data);
    uint32_t left = count;
    while (left > 0) {
        if (PlatformFaultHit(PLATFORM_FAULT_WRITE)) return false;
        uint32_t chunk =
            PlatformFaultTransfer(PLATFORM_FAULT_SHORT_WRITE, left < (1u << 30) ? left : (1u << 30));
        ssize_t got = write(int(temp->handle), at, chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        at += got;
        left -= uint32_t(got);
    }
    return true;
}

// Every extended attribute of the original that the process can read (POSIX
// ACLs are the system.posix_acl_* ones). One that cannot be set there
// (security.*, trusted.* without the right) is left out.
static void PlatformCopyAttributes(int from, int to) {
    ssize_t length = flistxattr(from, nullptr, 0);
    if (length <= 0) return;
    char* names = static_cast<char*>(malloc(size_t(length)));
    if (names == nullptr) return;
    length = flistxattr(from, names, size_t(length));  // may have changed meanwhile: taken as it is now
    char* value = nullptr;
    for (ssize_t at = 0; at < length; at += ssize_t(strlen(names + at)) + 1) {
        const char* name = names + at;
        ssize_t size = fgetxattr(from, name, nullptr, 0);
        if (size < 0) continue;
        char* grown = static_cast<char*>(realloc(value, size_t(size) + 1));
        if (grown == nullptr) continue;
        value = grown;
        size = fgetxattr(from, name, value, size_t(size));
        if (size >= 0) fsetxattr(to, name, value, size_t(size), 0);
    }
    free(value);
    free(names);
}

bool PlatformTempCarryAttributes(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    struct stat status;
    if (fstat(int(file->handle), &status) != 0) return false;
    int to = int(temp->handle);
    // Owner first: changing it clears the set-id bits that fchmod then restores.
    if (fchown(to, status.st_uid, status.st_gid) != 0 && fchown(to, uid_t(-1), status.st_gid) != 0) {
        // Neither may be set by this process: the file takes ours.
    }
    if (fchmod(to, status.st_mode & 07777) != 0) return false;
    // After the bits, so that an ACL's mask is the original's.
    PlatformCopyAttributes(int(file->handle), to);
    return true;
}

bool PlatformTempFlush(PLATFORM_TEMP* temp) {
    return !PlatformFaultHit(PLATFORM_FAULT_FLUSH) && fsync(int(temp->handle)) == 0;
}

bool PlatformTempReplace(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    int directory = int(file->directory);
    bool closed = close(int(temp->handle)) == 0;
    temp->handle = -1;
    if (!closed || PlatformFaultHit(PLATFORM_FAULT_RENAME)) return false;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &platformHandledSignals, &previous);
    bool renamed = renameat(directory, platformTempName, directory, file->name) == 0;
    if (renamed) PlatformTempMark(false);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!renamed) return false;
    // The rename itself reaches the disk with the directory (a directory
    // opened only as a place cannot be flushed; the rename stands anyway).
    fsync(directory);
    return true;
}

void PlatformTempRemove(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    if (temp->handle >= 0) close(int(temp->handle));
    temp->handle = -1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &platformHandledSignals, &previous);
    if (__atomic_load_n(&platformTempLive, __ATOMIC_SEQ_CST) != 0) {
        unlinkat(int(file->directory), platformTempName, 0);
        PlatformTempMark(false);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// ---------------------------------------------------------------- signals

// Room for the signal handler when the stack itself has run out, one per
// thread that may take the signals: the main thread and the pass thread.
// Never touched unless a handler runs there.
static char platformSignalStacks[2][65536];

//   previous  out: the alternate stack the thread had before, when not null.
static void PlatformSignalStack(int which, stack_t* previous) {
    stack_t alternate = {};
    alternate.ss_sp = platformSignalStacks[which];
    alternate.ss_size = sizeof platformSignalStacks[which];
    sigaltstack(&alternate, previous);
}

static void PlatformSignalEnd(int signal) {
    if (__atomic_load_n(&platformTempLive, __ATOMIC_SEQ_CST) != 0) {
        unlinkat(platformTempDirectory, platformTempName, 0);
    }
    // The handler was reset on entry (SA_RESETHAND): raised again, the signal
    // ends the process as it would have, once the handler returns (a fault
    // happens again when its instruction runs again).
    raise(signal);
}

// Whether the default action of `which` ends the process.
static bool PlatformSignalEnds(int which) {
    switch (which) {
        case SIGKILL:  // cannot be caught
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH:
        case SIGXFSZ:  // ignored instead: a write past the limit fails
            return false;
        default:
            return true;
    }
}

// Under a sanitizer the faults are its to report.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLATFORM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLATFORM_SANITIZED 1
#endif
#endif

static bool PlatformSignalIsFault(int which) {
    return which == SIGSEGV || which == SIGBUS || which == SIGILL || which == SIGFPE || which == SIGTRAP ||
           which == SIGSYS || which == SIGABRT;
}

void PlatformGuardSignals() {
    signal(SIGXFSZ, SIG_IGN);
    PlatformSignalStack(0, nullptr);
    sigemptyset(&platformHandledSignals);
    struct sigaction action = {};
    action.sa_handler = PlatformSignalEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    // One call per signal sets the handler and tells what was there before;
    // one the caller ignores (nohup, a background job) gets SIG_IGN back. The
    // signals are blocked meanwhile: one that comes in between waits, and is
    // dropped when SIG_IGN is put back, as it would have been.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    for (int which = 1; which < NSIG; which++) {
        if (!PlatformSignalEnds(which)) continue;
#ifdef PLATFORM_SANITIZED
        if (PlatformSignalIsFault(which)) continue;
#else
        (void)PlatformSignalIsFault;
#endif
        struct sigaction before;
        // One the system keeps for itself takes no handler.
        if (sigaction(which, &action, &before) != 0) continue;
        if (before.sa_handler == SIG_IGN) {
            sigaction(which, &before, nullptr);
            continue;
        }
        sigaddset(&platformHandledSignals, which);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Standard output's buffer, in the program's own storage: the C library would
// take one from the heap at the first line.
static char platformOutputBuffer[BUFSIZ];

void PlatformStandardStreams(bool* outputWasOpen) {
    *outputWasOpen = fcntl(STDOUT_FILENO, F_GETFD) != -1;
    // Line by line on a terminal, in blocks elsewhere, as the C library does.
    setvbuf(stdout, platformOutputBuffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF,
            sizeof platformOutputBuffer);
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; descriptor++) {
        if (fcntl(descriptor, F_GETFD) != -1) continue;
        // open() gives the lowest free descriptor: this one.
        int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != descriptor) close(opened);
    }
}

// ---------------------------------------------------------------- memory

// All three kinds of block from the C library's heap.

void* PlatformHeapAlloc(uint32_t bytes, bool zero) {
    return zero ? calloc(1, bytes) : malloc(bytes);
}

bool PlatformHeapFree(void* block, uint32_t bytes) {
    (void)bytes;
    free(block);
    return true;
}

// A heap block and its usable size, within 32 bits.
static void* PlatformSizedBlock(uint32_t bytes, uint32_t* actual) {
    void* block = malloc(bytes);
    if (block == nullptr) return nullptr;
    size_t usable = malloc_usable_size(block);
    *actual = usable > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(usable);
    return block;
}

void* PlatformLocalAlloc(uint32_t bytes, uint32_t* actual) {
    return PlatformSizedBlock(bytes, actual);
}

void PlatformLocalFree(void* block, uint32_t actual) {
    (void)actual;
    free(block);
}

void* PlatformPageAlloc(uint32_t bytes, uint32_t* actual) {
    return PlatformSizedBlock(bytes, actual);
}

void PlatformPageFree(void* block, uint32_t actual) {
    (void)actual;
    free(block);
}

uint32_t PlatformAllocationGranularity() {
    return 0x10000;
}

void PlatformPagesPreferHuge(void* at, uint64_t bytes) {
    madvise(at, size_t(bytes), MADV_HUGEPAGE);
}

uint32_t PlatformPageSize() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? uint32_t(size) : 4096;
}

uint64_t PlatformHugePageSize() {
    int file;
    do {
        file = open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC);
    } while (file < 0 && errno == EINTR);
    if (file < 0) return 0;
    char text[32];
    ssize_t got;
    do {
        got = read(file, text, sizeof text);
    } while (got < 0 && errno == EINTR);
    close(file);
    uint64_t size = 0;
    for (ssize_t at = 0; at < got && text[at] >= '0' && text[at] <= '9'; at++) {
        if (size > (UINT64_MAX - 9) / 10) return 0;  // no such page
        size = size * 10 + uint64_t(text[at] - '0');
    }
    // A huge page is a power of two above the page size, or none.
    if (size <= PlatformPageSize() || (size & (size - 1)) != 0) return 0;
    return size;
}

void* PlatformPagesMap(uint64_t bytes, uint64_t alignment) {
    uint64_t page = PlatformPageSize();
    if (alignment <= page) alignment = 0;
    // The alignment is had by mapping that much more and giving back both ends.
    if (bytes == 0 || bytes > uint64_t(SIZE_MAX) - alignment) return nullptr;
    size_t length = size_t(bytes + alignment);
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    if (alignment == 0) return mapping;
    uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
    uintptr_t aligned = (start + uintptr_t(alignment) - 1) & ~uintptr_t(alignment - 1);
    if (aligned > start) munmap(mapping, aligned - start);
    size_t after = size_t(start + length - (aligned + size_t(bytes)));
    if (after > 0) munmap(reinterpret_cast<void*>(aligned + size_t(bytes)), after);
    return reinterpret_cast<void*>(aligned);
}

void PlatformPagesUnmap(void* at, uint64_t bytes) {
    munmap(at, size_t(bytes));
}

void PlatformPagesDiscard(void* at, uint64_t bytes) {
    madvise(at, size_t(bytes), MADV_DONTNEED);
}

// ---------------------------------------------------------------- threads

void PlatformDebugBreak() {
    raise(SIGTRAP);
}

int PlatformExitCode(int32_t status) {
    return int(uint32_t(status) & 0xFF);
}

bool PlatformStackReserve(uint64_t bytes) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return false;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) return false;
    limit.rlim_cur = bytes;
    return setrlimit(RLIMIT_STACK, &limit) == 0;
}

// The lowest usable byte of the stack of a thread that PlatformRunOnStack
// made, for that thread; 0 on any other.
static thread_local uintptr_t platformStackLowest = 0;

uint64_t PlatformStackLeft() {
    volatile char here = 0;  // where the stack pointer stands
    uintptr_t at = reinterpret_cast<uintptr_t>(&here);
    uintptr_t low = platformStackLowest;
    if (low == 0) {
        // For the main thread the C library tells the lowest address the
        // stack may grow to from the stack limit and the mappings below it.
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
        void* lowest = nullptr;
        size_t size = 0;
        int known = pthread_attr_getstack(&attributes, &lowest, &size);
        pthread_attr_destroy(&attributes);
        if (known != 0) return 0;
        low = reinterpret_cast<uintptr_t>(lowest);
    }
    return at > low ? at - low : 0;
}

struct PLATFORM_THREAD_START {
    void (*run)(void* context);
    void* context;
    sigset_t mask;     // the caller's, which the thread takes on
    uintptr_t lowest;  // the stack's lowest usable byte
};

static void* PlatformThreadStart(void* start) {
    const PLATFORM_THREAD_START* thread = static_cast<const PLATFORM_THREAD_START*>(start);
    platformStackLowest = thread->lowest;
    pthread_sigmask(SIG_SETMASK, &thread->mask, nullptr);
    stack_t previous = {};
    PlatformSignalStack(1, &previous);
    thread->run(thread->context);
    // The thread ends with the alternate stack it began with: whoever set
    // that one (a sanitizer's run time) releases it when the thread ends, and
    // must not find this static one there.
    sigaltstack(&previous, nullptr);
    return nullptr;
}

// Below the stack, pages no access reaches: an overflow faults there, and the
// compiler's stack-clash probes, a page apart, cannot step over them.
constexpr size_t PLATFORM_STACK_GUARD = 64 << 10;

// Above the stack's `bytes`: the C library keeps the thread's own record and
// its thread-local storage at the top of a stack it is given.
constexpr size_t PLATFORM_STACK_RECORD = 64 << 10;

bool PlatformRunOnStack(uint64_t bytes, void (*run)(void* context), void* context) {
    if (bytes > SIZE_MAX - PLATFORM_STACK_GUARD - PLATFORM_STACK_RECORD) return false;
    size_t size = size_t(bytes) + PLATFORM_STACK_RECORD;
    size_t length = size + PLATFORM_STACK_GUARD;
    // The stack is a mapping of our own, reserved and not touched: the system
    // commits its pages as they are used, and its bounds are known here
    // (PlatformStackLeft), where the C library would have to be asked.
    void* mapping =
        mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    char* stack = static_cast<char*>(mapping) + PLATFORM_STACK_GUARD;
    pthread_attr_t attributes;
    if (mprotect(stack, size, PROT_READ | PROT_WRITE) != 0 || pthread_attr_init(&attributes) != 0) {
        munmap(mapping, length);
        return false;
    }
    PLATFORM_THREAD_START start = {run, context, {}, reinterpret_cast<uintptr_t>(stack)};
    // While the thread runs, the signals that end the process go to it alone:
    // the caller blocks them, and the thread unblocks them as they were.
    pthread_sigmask(SIG_BLOCK, &platformHandledSignals, &start.mask);
    pthread_t thread;
    bool made = pthread_attr_setstack(&attributes, stack, size) == 0 &&
                pthread_create(&thread, &attributes, PlatformThreadStart, &start) == 0;
    pthread_attr_destroy(&attributes);
    if (made) pthread_join(thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
    munmap(mapping, length);
    return made;
}
