// platform_linux.cpp - the platform layer on Linux: files, blocks, atomics.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/platform.h"
#include "platform/platform_internal.h"

// ---------------------------------------------------------------- files

bool PlatformFileSize(const char* path, uint64_t* size) {
    struct stat status;
    if (stat(path, &status) != 0) return false;
    if (size != nullptr) *size = uint64_t(status.st_size);
    return true;
}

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

static void PlatformInfoOf(const struct stat& status, PLATFORM_FILE_INFO* info) {
    info->device = uint64_t(status.st_dev);
    info->inode = uint64_t(status.st_ino);
    info->size = uint64_t(status.st_size);
    info->modified = int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    info->regular = S_ISREG(status.st_mode);
}

// Whether `status` is the loaded file, unchanged: the same regular file, with
// the size and modification time it had.
static bool PlatformSameAsLoaded(const struct stat& status, const PLATFORM_FILE_INFO& loaded) {
    PLATFORM_FILE_INFO now;
    PlatformInfoOf(status, &now);
    return now.regular && now.device == loaded.device && now.inode == loaded.inode &&
           now.size == loaded.size && now.modified == loaded.modified;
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

bool PlatformFileOpen(const char* path, bool forReplace, PLATFORM_FILE* file) {
    int handle = PlatformOpenAt(AT_FDCWD, path, O_RDONLY | O_NOCTTY, 0);
    if (handle < 0) return false;
    struct stat status;
    if (fstat(handle, &status) != 0) {
        close(handle);
        return false;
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
    return true;
}

bool PlatformFileRead(PLATFORM_FILE* file, void* buffer, uint32_t count, uint32_t* got) {
    char* at = static_cast<char*>(buffer);
    uint32_t left = count;
    // A read of 0 bytes still tells a directory from a file.
    do {
        if (PlatformFaultHit(PLATFORM_FAULT_READ)) return false;
        uint32_t chunk =
            PlatformFaultTransfer(PLATFORM_FAULT_SHORT_READ, left < (1u << 30) ? left : (1u << 30));
        ssize_t read = ::read(int(file->handle), at, chunk);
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

bool PlatformFileStatus(PLATFORM_FILE* file, PLATFORM_FILE_INFO* info) {
    struct stat status;
    if (fstat(int(file->handle), &status) != 0) return false;
    PlatformInfoOf(status, info);
    return true;
}

void PlatformFileClose(PLATFORM_FILE* file) {
    if (file->handle >= 0) close(int(file->handle));
    if (file->directory >= 0) close(int(file->directory));
    free(file->name);
    file->handle = -1;
    file->directory = -1;
    file->name = nullptr;
}

// Writes all of `count` bytes, looping over short and interrupted writes.
static bool PlatformWriteAll(int file, const void* data, uint32_t count) {
    const char* at = static_cast<const char*>(data);
    uint32_t left = count;
    while (left > 0) {
        if (PlatformFaultHit(PLATFORM_FAULT_WRITE)) return false;
        uint32_t chunk =
            PlatformFaultTransfer(PLATFORM_FAULT_SHORT_WRITE, left < (1u << 30) ? left : (1u << 30));
        ssize_t got = write(file, at, chunk);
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

// Gives the temporary file every extended attribute of the original that the
// process can read (POSIX ACLs are the system.posix_acl_* ones). One that
// cannot be set there (security.*, trusted.* without the right) is left out:
// the bytes matter most.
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

// The temporary file of the replacement in progress, for the signal handler:
// the flag is set once the file is ours (created, not found there) and
// cleared once the name is gone, so the handler only ever removes our own
// file; a signal in the instant between the creation and the flag leaves it.
static int platformTempDirectory = -1;
static char platformTempName[256];
static sig_atomic_t platformTempLive = 0;

static void PlatformTempMark(bool live) {
    __atomic_store_n(&platformTempLive, live ? 1 : 0, __ATOMIC_SEQ_CST);
}

// ".<name>.XXXXXX" in platformTempName: the leading dot keeps it out of
// ordinary listings, the name is cut so the whole fits a name's limit, and
// the six characters change from attempt to attempt.
static void PlatformTempName(const char* name, uint32_t attempt) {
    static const char symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    size_t length = strlen(name);
    if (length > 200) length = 200;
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

bool PlatformFileReplace(PLATFORM_FILE* file, const void* data, uint32_t count, bool unchanged) {
    PlatformHookRun(PLATFORM_HOOK_REPLACE);
    if (!file->loaded.regular || file->name == nullptr) return false;
    int directory = int(file->directory);
    const char* name = file->name;
    // The entry must still be the loaded file, as it was loaded: no link
    // swapped in, nothing written to it since.
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !PlatformSameAsLoaded(status, file->loaded))
        return false;
    // Write granted to nobody is the read-only mark; root is refused too.
    if ((status.st_mode & 0222) == 0) return false;
    if (faccessat(directory, name, W_OK, AT_EACCESS) != 0) return false;
    if (unchanged) return true;

    int temp = -1;
    for (uint32_t attempt = 0; attempt < 100 && temp < 0; attempt++) {
        PlatformTempName(name, attempt);
        temp = PlatformOpenAt(directory, platformTempName, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (temp < 0 && errno != EEXIST) break;
    }
    if (temp < 0) return false;
    platformTempDirectory = directory;
    PlatformTempMark(true);
    bool ok = PlatformWriteAll(temp, data, count);
    if (ok) {
        // Owner first: changing it clears the set-id bits that fchmod then restores.
        if (fchown(temp, status.st_uid, status.st_gid) != 0 && fchown(temp, uid_t(-1), status.st_gid) != 0) {
            // Neither may be set by this process: the file takes ours.
        }
        ok = fchmod(temp, status.st_mode & 07777) == 0;
    }
    if (ok) PlatformCopyAttributes(int(file->handle), temp);
    if (ok && (PlatformFaultHit(PLATFORM_FAULT_FLUSH) || fsync(temp) != 0)) ok = false;
    if (ok) PlatformHookRun(PLATFORM_HOOK_WRITTEN);
    if (close(temp) != 0) ok = false;
    // Up to the rename, nothing may have changed the file since the load.
    if (ok && (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
               !PlatformSameAsLoaded(status, file->loaded))) {
        ok = false;
    }
    if (ok && (PlatformFaultHit(PLATFORM_FAULT_RENAME) ||
               renameat(directory, platformTempName, directory, name) != 0))
        ok = false;
    if (!ok) unlinkat(directory, platformTempName, 0);
    PlatformTempMark(false);
    // The rename itself reaches the disk with the directory (a directory
    // opened only as a place cannot be flushed; the rename stands anyway).
    if (ok) fsync(directory);
    return ok;
}

static void PlatformSignalEnd(int signal) {
    if (__atomic_load_n(&platformTempLive, __ATOMIC_SEQ_CST) != 0) {
        unlinkat(platformTempDirectory, platformTempName, 0);
    }
    // The handler was reset on entry (SA_RESETHAND): raised again, the signal
    // ends the process as it would have, once the handler returns.
    raise(signal);
}

void PlatformGuardSignals() {
    signal(SIGXFSZ, SIG_IGN);
    for (int which : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(which, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = PlatformSignalEnd;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(which, &action, nullptr);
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

struct PLATFORM_THREAD_START {
    void (*run)(void* context);
    void* context;
};

static void* PlatformThreadStart(void* start) {
    const PLATFORM_THREAD_START* thread = static_cast<const PLATFORM_THREAD_START*>(start);
    thread->run(thread->context);
    return nullptr;
}

bool PlatformRunOnStack(uint64_t bytes, void (*run)(void* context), void* context) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    PLATFORM_THREAD_START start = {run, context};
    pthread_t thread;
    // The stack is a mapping of its own, committed page by page as it is used.
    bool made = bytes <= SIZE_MAX && pthread_attr_setstacksize(&attributes, size_t(bytes)) == 0 &&
                pthread_create(&thread, &attributes, PlatformThreadStart, &start) == 0;
    pthread_attr_destroy(&attributes);
    if (!made) return false;
    pthread_join(thread, nullptr);
    return true;
}
