// platform_linux.cpp - the platform layer on Linux: files, blocks, atomics.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <ucontext.h>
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
    PlatformHookRun(PLATFORM_HOOK_RESOLVING);
    int directory = -1;
    char* name = nullptr;
    // What is not a regular file is refused by the save, whatever its entry.
    if (forReplace && PlatformResolve(path, &directory, &name)) {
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
// renaming or removing (a directory) or replacing (a file).
//   locked  out: written only on success.
// False when that cannot be told. statx answers for any handle, one opened
// only as a place (a directory this process may search but not read)
// included; a file system that does not report the flags there is asked
// directly, which needs a handle opened for reading.
static bool PlatformLockKnown(int handle, bool* locked) {
    const uint64_t flags = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx status;
    if (statx(handle, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, 0, &status) != 0) return false;
    if ((status.stx_attributes_mask & flags) == flags) {
        *locked = (status.stx_attributes & flags) != 0;
        return true;
    }
    int word = 0;
    if (ioctl(handle, FS_IOC_GETFLAGS, &word) == 0) {
        *locked = (word & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
        return true;
    }
    if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL) return false;
    *locked = false;  // a file system without such flags
    return true;
}

bool PlatformEntryReplaceable(PLATFORM_FILE* file) {
    if (file->name == nullptr) return false;
    bool directoryLocked = true;
    bool fileLocked = true;
    return PlatformLockKnown(int(file->directory), &directoryLocked) && !directoryLocked &&
           PlatformLockKnown(int(file->handle), &fileLocked) && !fileLocked;
}

// Whether this process holds the right to give files away (CAP_CHOWN), as
// root normally does.
static bool PlatformMayGiveAway() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0;
}

bool PlatformFileOwnerCarriable(PLATFORM_FILE* file) {
    struct stat status;
    if (fstat(int(file->handle), &status) != 0) return false;
    if (PlatformMayGiveAway()) return true;
    // Without it, a new file is ours, and may be given only a group of ours.
    if (status.st_uid != geteuid()) return false;
    if (status.st_gid == getegid()) return true;
    int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    gid_t* groups = static_cast<gid_t*>(malloc(sizeof(gid_t) * size_t(count)));
    if (groups == nullptr) return false;
    count = getgroups(count, groups);
    bool member = false;
    for (int i = 0; i < count && !member; i++)
        member = groups[i] == status.st_gid;
    free(groups);
    return member;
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

// The extended attribute that holds a file's access ACL.
static const char PLATFORM_ACCESS_ACL[] = "system.posix_acl_access";

// The temporary file of the replacement in progress, for the signal handler:
// the flag is set once the file is ours (created, not found there) and
// cleared once the name is gone. Both changes are made with the handled
// signals blocked, together with the creation and the rename or removal they
// belong to, so a signal never finds the file made and not yet marked, or
// marked and already renamed.
static int platformTempDirectory = -1;
static char platformTempName[256];
static sig_atomic_t platformTempLive = 0;

// A signal set as the kernel takes it (rt_sigprocmask, rt_sigaction): one bit
// per signal, in words of the kernel's size. The C library's sigset_t is
// larger, and its calls leave out the signals it keeps for itself (32 and 33),
// which a save must block and handle like any other.
constexpr int PLATFORM_SIGNALS = NSIG - 1;  // the highest signal number
constexpr int PLATFORM_SIGNAL_WORD_BITS = int(sizeof(unsigned long)) * 8;
struct PLATFORM_SIGNAL_SET {
    unsigned long words[(PLATFORM_SIGNALS + PLATFORM_SIGNAL_WORD_BITS - 1) / PLATFORM_SIGNAL_WORD_BITS];
};

static void PlatformSignalAdd(PLATFORM_SIGNAL_SET* set, int which) {
    set->words[(which - 1) / PLATFORM_SIGNAL_WORD_BITS] |= 1ul << ((which - 1) % PLATFORM_SIGNAL_WORD_BITS);
}

// The calling thread's mask changed by `how` (SIG_BLOCK, SIG_SETMASK) with `set`.
//   previous  out: the mask before, when not null.
static void PlatformSignalMask(int how, const PLATFORM_SIGNAL_SET* set, PLATFORM_SIGNAL_SET* previous) {
    syscall(SYS_rt_sigprocmask, how, set, previous, sizeof set->words);
}

// The signals whose default action ends the process, which PlatformGuardSignals
// handles (the set that the windows above block).
static PLATFORM_SIGNAL_SET platformHandledSignals;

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
    PLATFORM_SIGNAL_SET previous;
    PlatformSignalMask(SIG_BLOCK, &platformHandledSignals, &previous);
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
    PlatformSignalMask(SIG_SETMASK, &previous, nullptr);
    if (created < 0) return false;
    // A default ACL of the directory gave the new file an access ACL of its
    // own; it goes before any byte is written, and the original's access
    // (its ACL, if it has one) comes with PlatformTempCarryAttributes.
    if (PlatformFaultHit(PLATFORM_FAULT_ACCESS) ||
        (fremovexattr(created, PLATFORM_ACCESS_ACL) != 0 && errno != ENODATA && errno != ENOTSUP &&
         errno != EOPNOTSUPP)) {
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
// (security.*, trusted.* without the right) is left out, but for the access
// ACL: without it the file would have other access. False when that one
// cannot be given, or the names cannot be had.
static bool PlatformCopyAttributes(int from, int to) {
    ssize_t length = flistxattr(from, nullptr, 0);
    if (length <= 0) return true;  // none, or none on this file system
    char* names = static_cast<char*>(malloc(size_t(length)));
    if (names == nullptr) return false;
    length = flistxattr(from, names, size_t(length));  // may have changed meanwhile: taken as it is now
    char* value = nullptr;
    bool ok = length >= 0;
    for (ssize_t at = 0; ok && at < length; at += ssize_t(strlen(names + at)) + 1) {
        const char* name = names + at;
        bool access = strcmp(name, PLATFORM_ACCESS_ACL) == 0;
        ssize_t size = fgetxattr(from, name, nullptr, 0);
        char* grown = size < 0 ? nullptr : static_cast<char*>(realloc(value, size_t(size) + 1));
        if (grown != nullptr) {
            value = grown;
            size = fgetxattr(from, name, value, size_t(size));
        }
        bool set = grown != nullptr && size >= 0 && (!access || !PlatformFaultHit(PLATFORM_FAULT_ACCESS)) &&
                   fsetxattr(to, name, value, size_t(size), 0) == 0;
        if (access && !set) ok = false;
    }
    free(value);
    free(names);
    return ok;
}

bool PlatformTempCarryAttributes(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    struct stat status;
    if (fstat(int(file->handle), &status) != 0) return false;
    int to = int(temp->handle);
    // Owner first: changing it clears the set-id bits that fchmod then restores.
    if (PlatformFaultHit(PLATFORM_FAULT_OWNER) || fchown(to, status.st_uid, status.st_gid) != 0) return false;
    if (PlatformFaultHit(PLATFORM_FAULT_ACCESS) || fchmod(to, status.st_mode & 07777) != 0) return false;
    // After the bits, so that an ACL's mask is the original's.
    return PlatformCopyAttributes(int(file->handle), to);
}

bool PlatformTempFlush(PLATFORM_TEMP* temp) {
    return !PlatformFaultHit(PLATFORM_FAULT_FLUSH) && fsync(int(temp->handle)) == 0;
}

bool PlatformTempReplace(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    int directory = int(file->directory);
    bool closed = close(int(temp->handle)) == 0;
    temp->handle = -1;
    if (!closed || PlatformFaultHit(PLATFORM_FAULT_RENAME)) return false;
    PLATFORM_SIGNAL_SET previous;
    PlatformSignalMask(SIG_BLOCK, &platformHandledSignals, &previous);
    bool renamed = renameat(directory, platformTempName, directory, file->name) == 0;
    if (renamed) PlatformTempMark(false);
    PlatformSignalMask(SIG_SETMASK, &previous, nullptr);
    if (!renamed) return false;
    // The rename itself reaches the disk with the directory (a directory
    // opened only as a place cannot be flushed; the rename stands anyway).
    fsync(directory);
    return true;
}

void PlatformTempRemove(PLATFORM_FILE* file, PLATFORM_TEMP* temp) {
    if (temp->handle >= 0) close(int(temp->handle));
    temp->handle = -1;
    PLATFORM_SIGNAL_SET previous;
    PlatformSignalMask(SIG_BLOCK, &platformHandledSignals, &previous);
    if (__atomic_load_n(&platformTempLive, __ATOMIC_SEQ_CST) != 0) {
        unlinkat(int(file->directory), platformTempName, 0);
        PlatformTempMark(false);
    }
    PlatformSignalMask(SIG_SETMASK, &previous, nullptr);
}

// ---------------------------------------------------------------- signals

// Room for the signal handler when the stack itself has run out. Never
// touched unless a handler runs there.
static char platformSignalStack[65536];

static void PlatformSignalEnd(int signal) {
    if (__atomic_load_n(&platformTempLive, __ATOMIC_SEQ_CST) != 0) {
        unlinkat(platformTempDirectory, platformTempName, 0);
    }
    // The handler was reset on entry (SA_RESETHAND): sent again, the signal
    // ends the process as it would have, once the handler returns (a fault
    // happens again when its instruction runs again). Straight to the kernel,
    // since the C library refuses to send the signals it keeps.
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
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

// A signal's action as the kernel keeps it (struct sigaction of the
// rt_sigaction call), held as bytes: its layout is each architecture's own,
// and the guard only copies one that the C library made.
struct PLATFORM_KERNEL_ACTION {
    alignas(16) unsigned char bytes[256];
};

static bool PlatformKernelAction(int which, const PLATFORM_KERNEL_ACTION* action,
                                 PLATFORM_KERNEL_ACTION* before) {
    return syscall(SYS_rt_sigaction, which, action, before, sizeof platformHandledSignals.words) == 0;
}

// Where the handler's address lies in a kernel action that holds it; the
// size of the record when it is not there.
static size_t PlatformHandlerOffset(const PLATFORM_KERNEL_ACTION& action) {
    void (*handler)(int) = PlatformSignalEnd;
    for (size_t at = 0; at + sizeof handler <= sizeof action.bytes; at += sizeof handler) {
        if (memcmp(action.bytes + at, &handler, sizeof handler) == 0) return at;
    }
    return sizeof action.bytes;
}

void PlatformGuardSignals() {
    signal(SIGXFSZ, SIG_IGN);
    stack_t alternate = {};
    alternate.ss_sp = platformSignalStack;
    alternate.ss_size = sizeof platformSignalStack;
    sigaltstack(&alternate, nullptr);
    platformHandledSignals = {};
    struct sigaction action = {};
    action.sa_handler = PlatformSignalEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    // One call per signal sets the handler and tells what was there before;
    // one the caller ignores (nohup, a background job) gets SIG_IGN back. The
    // signals are blocked meanwhile: one that comes in between waits, and is
    // dropped when SIG_IGN is put back, as it would have been.
    PLATFORM_SIGNAL_SET all;
    memset(&all, 0xFF, sizeof all);
    PLATFORM_SIGNAL_SET previous;
    PlatformSignalMask(SIG_BLOCK, &all, &previous);
    // The handler as the kernel holds it, copied from the first signal the C
    // library set it for, for the signals that the library keeps for itself
    // (32 and 33 in glibc, for its threads) and refuses a handler: unhandled,
    // they would end the process and leave a temporary file.
    PLATFORM_KERNEL_ACTION ours = {};
    size_t handlerAt = sizeof ours.bytes;
    for (int which = 1; which <= PLATFORM_SIGNALS; which++) {
        if (!PlatformSignalEnds(which)) continue;
#ifdef PLATFORM_SANITIZED
        if (PlatformSignalIsFault(which)) continue;
#else
        (void)PlatformSignalIsFault;
#endif
        struct sigaction before;
        if (sigaction(which, &action, &before) == 0) {
            if (before.sa_handler == SIG_IGN) {
                sigaction(which, &before, nullptr);
                continue;
            }
            if (handlerAt == sizeof ours.bytes && PlatformKernelAction(which, nullptr, &ours))
                handlerAt = PlatformHandlerOffset(ours);
        } else {
            // Only where the default action stands: one the library handles
            // (33 in glibc, for its set-id calls) or the caller ignores does
            // not end the process, and stays as it is.
            PLATFORM_KERNEL_ACTION now;
            if (handlerAt == sizeof ours.bytes || !PlatformKernelAction(which, nullptr, &now)) continue;
            void (*handler)(int) = SIG_IGN;
            memcpy(&handler, now.bytes + handlerAt, sizeof handler);
            if (handler != SIG_DFL || !PlatformKernelAction(which, &ours, nullptr)) continue;
        }
        PlatformSignalAdd(&platformHandledSignals, which);
    }
    PlatformSignalMask(SIG_SETMASK, &previous, nullptr);
}

// Standard output's buffer, in the program's own storage, and what is known
// of the descriptor.
static char platformOutputBuffer[BUFSIZ];
static uint32_t platformOutputUsed = 0;
static bool platformOutputTerminal = false;
static bool platformOutputFailed = false;

void PlatformStandardStreams(bool* outputWasOpen) {
    *outputWasOpen = fcntl(STDOUT_FILENO, F_GETFD) != -1;
    platformOutputTerminal = isatty(STDOUT_FILENO) != 0;
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; descriptor++) {
        if (fcntl(descriptor, F_GETFD) != -1) continue;
        // open() gives the lowest free descriptor: this one.
        int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != descriptor) close(opened);
    }
}

// Every byte of `bytes`, however many writes it takes; a write refused
// (full device, closed pipe with SIGPIPE ignored, ...) marks the output
// failed, as it sets a stream's error indicator.
static void PlatformOutputSend(const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t wrote = write(STDOUT_FILENO, bytes, count);
        if (wrote <= 0) {
            platformOutputFailed = true;
            return;
        }
        bytes += wrote;
        count -= size_t(wrote);
    }
}

void PlatformOutputWrite(const char* text, uint32_t count) {
    if (count > sizeof platformOutputBuffer - platformOutputUsed) {
        PlatformOutputSend(platformOutputBuffer, platformOutputUsed);
        platformOutputUsed = 0;
    }
    if (count > sizeof platformOutputBuffer) {
        PlatformOutputSend(text, count);  // too long to collect: as it is
    } else {
        memcpy(platformOutputBuffer + platformOutputUsed, text, count);
        platformOutputUsed += count;
    }
    // A terminal shows each line as it ends, before the file's pass.
    if (platformOutputTerminal && count > 0 && text[count - 1] == '\n') PlatformOutputFlush();
}

bool PlatformOutputFlush() {
    PlatformOutputSend(platformOutputBuffer, platformOutputUsed);
    platformOutputUsed = 0;
    return !platformOutputFailed;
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

void PlatformYield() {
    sched_yield();
}

// A thread-specific key with a destructor, made by the first caller: the C
// library runs it at a thread's end, but not for the thread that exits the
// process, and it needs none of the C++ run-time's exit machinery.
static int32_t platformThreadEndLock = 0;
static bool platformThreadEndMade = false;
static pthread_key_t platformThreadEndKey;

void PlatformThreadEndCall(void (*call)(void* context), void* context) {
    PlatformLockTake(&platformThreadEndLock);
    if (!platformThreadEndMade) platformThreadEndMade = pthread_key_create(&platformThreadEndKey, call) == 0;
    bool made = platformThreadEndMade;
    PlatformLockRelease(&platformThreadEndLock);
    if (made) pthread_setspecific(platformThreadEndKey, context);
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

// The lowest usable byte of the stack that PlatformRunOnStack switched the
// calling thread to; 0 while it stands on a stack of its own making.
static thread_local uintptr_t platformStackLowest = 0;

uint64_t PlatformStackLeft() {
    volatile char here = 0;  // where the stack pointer stands
    uintptr_t at = reinterpret_cast<uintptr_t>(&here);
    uintptr_t low = platformStackLowest;
    if (low == 0) {
        // Any other stack counts down to its lowest mapped page, and not to
        // where the stack limit would let it grow: a growth can fail under an
        // address-space limit (ulimit -v) once the heap has taken the room,
        // and the process would die of it. The pages mapped already are its own.
        uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        unsigned char resident = 0;
        low = at & ~(page - 1);
        while (low >= page && mincore(reinterpret_cast<void*>(low - page), page, &resident) == 0)
            low -= page;
    }
    return at > low ? at - low : 0;
}

uint64_t PlatformAddressSpaceLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return uint64_t(limit.rlim_cur);
}

// The sanitizers are told of each switch, so that they know which stack a
// frame is on (and that the caller's frames are still there).
#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_SWITCH_ADDRESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_SWITCH_ADDRESS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PLATFORM_SWITCH_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_SWITCH_THREAD 1
#endif
#endif
#ifdef PLATFORM_SWITCH_ADDRESS
extern "C" void __sanitizer_start_switch_fiber(void** fakeStack, const void* bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fakeStack, const void** bottom, size_t* size);
#endif
#ifdef PLATFORM_SWITCH_THREAD
extern "C" void* __tsan_get_current_fiber();
extern "C" void* __tsan_create_fiber(unsigned flags);
extern "C" void __tsan_destroy_fiber(void* fiber);
extern "C" void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif

// One run on a stack of its own, from the switch there to the switch back.
struct PLATFORM_STACK_RUN {
    void (*run)(void* context);
    void* context;
    char* stack;  // the lowest usable byte
    size_t size;
    ucontext_t back;  // where the caller resumes
    ucontext_t on;    // the start on the new stack
    void* fakeStack;  // the address sanitizer's record of the caller's stack
    const void* backBottom;
    size_t backSize;
    void* backFiber;  // the thread sanitizer's fibers
    void* fiber;
};

// The run in progress on this thread, for its entry (makecontext passes no pointer).
static thread_local PLATFORM_STACK_RUN* platformStackRun = nullptr;

static void PlatformStackEntry() {
    PLATFORM_STACK_RUN* run = platformStackRun;
#ifdef PLATFORM_SWITCH_ADDRESS
    __sanitizer_finish_switch_fiber(nullptr, &run->backBottom, &run->backSize);
#endif
    uintptr_t outer = platformStackLowest;
    platformStackLowest = reinterpret_cast<uintptr_t>(run->stack);
    run->run(run->context);
    platformStackLowest = outer;
#ifdef PLATFORM_SWITCH_ADDRESS
    __sanitizer_start_switch_fiber(nullptr, run->backBottom, run->backSize);  // this stack ends here
#endif
#ifdef PLATFORM_SWITCH_THREAD
    __tsan_switch_to_fiber(run->backFiber, 0);
#endif
    // Returning resumes `back` (uc_link).
}

// Switches to `run`'s stack and comes back when its run has ended. A function
// of its own, never inlined, as small as can be: getcontext returns twice,
// and nothing of this frame but `run` and `started` is needed after the
// second return.
__attribute__((noinline)) static void PlatformStackSwitch(PLATFORM_STACK_RUN* run) {
#ifdef PLATFORM_SWITCH_THREAD
    run->backFiber = __tsan_get_current_fiber();
    run->fiber = __tsan_create_fiber(0);
#endif
    volatile bool started = false;
    getcontext(&run->back);
    if (!started) {
        started = true;
#ifdef PLATFORM_SWITCH_ADDRESS
        __sanitizer_start_switch_fiber(&run->fakeStack, run->stack, run->size);
#endif
#ifdef PLATFORM_SWITCH_THREAD
        __tsan_switch_to_fiber(run->fiber, 0);
#endif
        setcontext(&run->on);
    }
#ifdef PLATFORM_SWITCH_ADDRESS
    __sanitizer_finish_switch_fiber(run->fakeStack, nullptr, nullptr);
#endif
#ifdef PLATFORM_SWITCH_THREAD
    __tsan_destroy_fiber(run->fiber);
#endif
}

// Below the stack, pages no access reaches: an overflow faults there, and the
// compiler's stack-clash probes, a page apart, cannot step over them.
constexpr size_t PLATFORM_STACK_GUARD = 64 << 10;

bool PlatformRunOnStack(uint64_t bytes, void (*run)(void* context), void* context) {
    if (bytes > SIZE_MAX - PLATFORM_STACK_GUARD) return false;
    size_t size = size_t(bytes);
    size_t length = size + PLATFORM_STACK_GUARD;
    // A mapping of our own, its bounds known here (PlatformStackLeft), the
    // whole of it counted against the limits at once: what runs on it can
    // never find the address space gone. Its pages come as they are used.
    void* mapping = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    char* stack = static_cast<char*>(mapping) + PLATFORM_STACK_GUARD;
    if (mprotect(stack, size, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapping, length);
        return false;
    }
    // The same thread switches to it and back: no thread to make (cheaper,
    // and it works under a limit on processes), and every signal finds the
    // run where it is.
    PLATFORM_STACK_RUN switched = {};
    switched.run = run;
    switched.context = context;
    switched.stack = stack;
    switched.size = size;
    bool made = getcontext(&switched.on) == 0;
    if (made) {
        switched.on.uc_stack.ss_sp = stack;
        switched.on.uc_stack.ss_size = size;
        switched.on.uc_link = &switched.back;
        makecontext(&switched.on, PlatformStackEntry, 0);
        PLATFORM_STACK_RUN* outer = platformStackRun;
        platformStackRun = &switched;
        PlatformStackSwitch(&switched);
        platformStackRun = outer;
    }
    munmap(mapping, length);
    return made;
}
