// platform_linux.cpp - the platform layer on Linux: files, blocks, atomics.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>

#include "platform/platform.h"
#include "platform/platform_internal.h"

// ---------------------------------------------------------------- files

bool PlatformFileSize(const char* path, uint64_t* size) {
    struct stat status;
    if (stat(path, &status) != 0) return false;
    if (size != nullptr) *size = uint64_t(status.st_size);
    return true;
}

static int PlatformOpen(const char* path, int flags, mode_t mode) {
    if (PlatformFaultHit(PLATFORM_FAULT_OPEN)) return -1;
    int file;
    do {
        file = open(path, flags | O_CLOEXEC, mode);
    } while (file < 0 && errno == EINTR);
    return file;
}

bool PlatformFileRead(const char* path, void* buffer, uint32_t count) {
    int file = PlatformOpen(path, O_RDONLY, 0);
    if (file < 0) return false;
    posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
    char* at = static_cast<char*>(buffer);
    uint32_t left = count;
    bool ok = true;
    // A read of 0 bytes still tells a directory from a file.
    do {
        if (PlatformFaultHit(PLATFORM_FAULT_READ)) {
            ok = false;
            break;
        }
        uint32_t chunk = PlatformFaultTransfer(PLATFORM_FAULT_SHORT_READ, left < (1u << 30) ? left : (1u << 30));
        ssize_t got = read(file, at, chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (got == 0) {
            ok = left == 0;  // the file ended early: it shrank
            break;
        }
        at += got;
        left -= uint32_t(got);
    } while (left > 0);
    close(file);
    return ok;
}

// Writes all of `count` bytes, looping over short and interrupted writes.
static bool PlatformWriteAll(int file, const void* data, uint32_t count) {
    const char* at = static_cast<const char*>(data);
    uint32_t left = count;
    while (left > 0) {
        if (PlatformFaultHit(PLATFORM_FAULT_WRITE)) return false;
        uint32_t chunk = PlatformFaultTransfer(PLATFORM_FAULT_SHORT_WRITE, left < (1u << 30) ? left : (1u << 30));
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

// Follows symbolic links from `path` to the file they finally name, so the
// rewrite replaces that file and leaves the links as they are.
//   target  out: a malloc'd path, released with free. Written only on success.
static bool PlatformFollowLinks(const char* path, char** target) {
    char* current = strdup(path);
    if (current == nullptr) return false;
    for (int hops = 0; hops < 40; hops++) {
        struct stat status;
        if (lstat(current, &status) != 0) break;
        if (!S_ISLNK(status.st_mode)) {
            *target = current;
            return true;
        }
        char link[4096];
        ssize_t length = readlink(current, link, sizeof link - 1);
        if (length < 0) break;
        link[length] = '\0';
        char* next;
        const char* slash = strrchr(current, '/');
        if (link[0] == '/' || slash == nullptr) {
            next = strdup(link);
        } else {  // relative to the directory that holds the link
            size_t directory = size_t(slash - current) + 1;
            next = static_cast<char*>(malloc(directory + size_t(length) + 1));
            if (next != nullptr) {
                memcpy(next, current, directory);
                memcpy(next + directory, link, size_t(length) + 1);
            }
        }
        free(current);
        current = next;
        if (current == nullptr) return false;
    }
    free(current);
    return false;
}

// Makes "<dir>/.<name>.XXXXXX" beside `target`; the leading dot keeps the
// temporary file out of ordinary listings.
//   temp  out: a malloc'd template, released with free.
static bool PlatformTempName(const char* target, char** temp) {
    const char* slash = strrchr(target, '/');
    size_t directory = slash == nullptr ? 0 : size_t(slash - target) + 1;
    const char* name = target + directory;
    size_t nameLength = strlen(name);
    if (nameLength > 200) nameLength = 200;  // the temporary name must fit NAME_MAX
    char* result = static_cast<char*>(malloc(directory + nameLength + 10));
    if (result == nullptr) return false;
    memcpy(result, target, directory);
    result[directory] = '.';
    memcpy(result + directory + 1, name, nameLength);
    memcpy(result + directory + 1 + nameLength, ".XXXXXX", 8);
    *temp = result;
    return true;
}

bool PlatformFileReplace(const char* path, const void* data, uint32_t count) {
    char* target = nullptr;
    if (!PlatformFollowLinks(path, &target)) return false;
    bool ok = false;
    char* temp = nullptr;
    int file = -1;
    struct stat status;
    if (stat(target, &status) != 0 || !S_ISREG(status.st_mode)) goto done;
    // Write granted to nobody is the read-only mark; root is refused too.
    if ((status.st_mode & 0222) == 0) goto done;
    if (faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) goto done;
    if (!PlatformTempName(target, &temp)) goto done;
    if (PlatformFaultHit(PLATFORM_FAULT_OPEN)) {
        free(temp);
        temp = nullptr;
        goto done;
    }
    file = mkostemp(temp, O_CLOEXEC);
    if (file < 0) {
        free(temp);
        temp = nullptr;
        goto done;
    }
    if (!PlatformWriteAll(file, data, count)) goto done;
    // Owner first: changing it clears the set-id bits that fchmod then restores.
    if (fchown(file, status.st_uid, status.st_gid) != 0) {
        if (fchown(file, uid_t(-1), status.st_gid) != 0) {
            // Neither may be set by this process: the file takes ours.
        }
    }
    if (fchmod(file, status.st_mode & 07777) != 0) goto done;
    if (PlatformFaultHit(PLATFORM_FAULT_FLUSH) || fsync(file) != 0) goto done;
    {
        int closed = close(file);
        file = -1;
        if (closed != 0) goto done;
    }
    if (PlatformFaultHit(PLATFORM_FAULT_RENAME) || rename(temp, target) != 0) goto done;
    ok = true;
    {
        // The rename itself reaches the disk with the directory.
        const char* slash = strrchr(target, '/');
        int directory = -1;
        if (slash == nullptr) {
            directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            char* name = strndup(target, size_t(slash - target) + 1);
            if (name != nullptr) directory = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            free(name);
        }
        if (directory >= 0) {
            fsync(directory);
            close(directory);
        }
    }
done:
    if (file >= 0) close(file);
    if (temp != nullptr) {
        if (!ok) unlink(temp);
        free(temp);
    }
    free(target);
    return ok;
}

// ---------------------------------------------------------------- memory

// The C heap keeps what it was given: no trimming and no separate mappings
// for big blocks. A container's pointer storage is reallocated again and
// again as it grows; returned to the system each time, every reallocation
// would fault in fresh pages (quadratic in the element count), where kept it
// reuses the same pages.
static bool PlatformHeapTune() {
    mallopt(M_TRIM_THRESHOLD, 0x7FFFFFFF);
    mallopt(M_MMAP_MAX, 0);
    return true;
}

static inline void PlatformHeapReady() {
    static bool tuned = PlatformHeapTune();
    (void)tuned;
}

void* PlatformHeapAlloc(uint32_t bytes, bool zero) {
    PlatformHeapReady();
    if (PlatformFaultHit(PLATFORM_FAULT_HEAP)) return nullptr;
    void* block = zero ? calloc(1, bytes) : malloc(bytes);
    // A big block (a file's bytes, its UTF-16 text) is written whole: the
    // huge pages inside it take one fault where small ones take hundreds.
    const uintptr_t huge = uintptr_t(2) << 20;
    if (block != nullptr && bytes >= 2 * huge) {
        uintptr_t start = (reinterpret_cast<uintptr_t>(block) + huge - 1) & ~(huge - 1);
        uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(huge - 1);
        if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
    return block;
}

bool PlatformHeapFree(void* block) {
    free(block);
    return true;
}

void* PlatformLocalAlloc(uint32_t bytes, uint32_t* actual) {
    PlatformHeapReady();
    if (PlatformFaultHit(PLATFORM_FAULT_HEAP)) return nullptr;
    void* block = malloc(bytes);
    if (block == nullptr) return nullptr;
    size_t usable = malloc_usable_size(block);
    *actual = usable > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(usable);
    return block;
}

void PlatformLocalFree(void* block) {
    free(block);
}

static uint32_t PlatformPageSize() {
    static uint32_t pageSize = 0;  // every writer stores the same value
    uint32_t size = __atomic_load_n(&pageSize, __ATOMIC_RELAXED);
    if (size == 0) {
        size = uint32_t(sysconf(_SC_PAGESIZE));
        __atomic_store_n(&pageSize, size, __ATOMIC_RELAXED);
    }
    return size;
}

// One released page block is kept for the next request. A growing container
// asks for a slightly bigger block at every step and releases the one before;
// with lengths rounded up to a power of two, the kept mapping usually fits
// the next request and is zeroed by hand, which costs far less than faulting
// in fresh pages. Its length is kept in its first eight bytes.
static char* platformPageSpare = nullptr;

static char* PlatformPageMap(uint64_t length) {
    const uint64_t huge = uint64_t(2) << 20;
    if (length < huge) {
        void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
    }
    // Big blocks are written whole: huge pages take one fault where small
    // ones take hundreds. They need a start on a huge-page boundary, so the
    // mapping is made larger and trimmed to one. Only a hint.
    void* wide = mmap(nullptr, length + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (wide == MAP_FAILED) return nullptr;
    char* first = static_cast<char*>(wide);
    char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(first) + huge - 1) & ~(huge - 1));
    if (start > first) munmap(first, size_t(start - first));
    munmap(start + length, size_t(first + length + huge - (start + length)));
    madvise(start, length, MADV_HUGEPAGE);
    return start;
}

static void PlatformPageUnmap(char* block) {
    uint64_t length;
    memcpy(&length, block, sizeof length);
    munmap(block, length);
}

void* PlatformPageAlloc(uint32_t bytes, uint32_t* actual) {
    if (PlatformFaultHit(PLATFORM_FAULT_PAGE)) return nullptr;
    uint64_t page = PlatformPageSize();
    uint64_t length = (uint64_t(bytes) + page - 1) / page * page;
    uint64_t rounded = std::bit_ceil(length);
    if (rounded <= 0xFFFFFFFFu) length = rounded;  // the length must fit the header word
    if (length > 0xFFFFFFFFu) return nullptr;
    char* spare = __atomic_exchange_n(&platformPageSpare, static_cast<char*>(nullptr), __ATOMIC_ACQ_REL);
    if (spare != nullptr) {
        uint64_t spareLength;
        memcpy(&spareLength, spare, sizeof spareLength);
        if (spareLength >= bytes && spareLength <= length) {
            memset(spare, 0, bytes);  // page blocks start as zero
            *actual = uint32_t(spareLength);
            return spare;
        }
        PlatformPageUnmap(spare);
    }
    char* block = PlatformPageMap(length);
    if (block == nullptr) return nullptr;
    *actual = uint32_t(length);
    return block;
}

void PlatformPageFree(void* block, uint32_t actual) {
    uint64_t length = actual;
    memcpy(block, &length, sizeof length);
    char* previous = __atomic_exchange_n(&platformPageSpare, static_cast<char*>(block), __ATOMIC_ACQ_REL);
    if (previous != nullptr) PlatformPageUnmap(previous);
}

uint32_t PlatformAllocationGranularity() {
    return 0x10000;
}

// ---------------------------------------------------------------- threads

int32_t PlatformAtomicAdd(int32_t* word, int32_t value) {
    return __atomic_fetch_add(word, value, __ATOMIC_SEQ_CST);
}

int32_t PlatformAtomicLoad(const int32_t* word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

void PlatformAtomicStore(int32_t* word, int32_t value) {
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}

void PlatformSpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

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
