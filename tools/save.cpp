// save.cpp - the rules of a safe replacement.
#include "tools/save.h"

#include <cstring>

#include "tools/file.h"

// Whether the entry still names the file that was loaded, unchanged.
static bool FileEntryUnchanged(PLATFORM_FILE* file) {
    PLATFORM_FILE_INFO now;
    return PlatformEntryStatus(file, &now) && FileSameAsLoaded(now, file->loaded);
}

// Whether the open file still holds exactly `loaded`: read again in pieces
// of PIECE bytes and compared. Another program can rewrite a file in place
// with as many bytes and within one tick of a coarse clock, which no time
// shows.
template <uint32_t PIECE>
__attribute__((noinline)) static bool FileStillHoldsIn(PLATFORM_FILE* file, const char* loaded,
                                                       uint32_t loadedSize) {
    char piece[PIECE];
    uint64_t at = 0;
    for (;;) {
        uint32_t got = 0;
        if (!PlatformFileReadAt(file, at, piece, sizeof piece, &got)) return false;
        if (at == 0) PlatformHookRun(PLATFORM_HOOK_REREAD);
        // A file that grew has more than was loaded: no byte past `loaded` is compared.
        if (got > loadedSize - at || memcmp(piece, loaded + at, got) != 0) return false;
        at += got;
        if (got < sizeof piece) return at == loadedSize;  // its end
    }
}

// A file that one small piece holds is compared in a small frame: the
// hardened stack's probes touch every page of a frame, 16 of them for the
// large piece, and most files are small.
static bool FileStillHolds(PLATFORM_FILE* file, const char* loaded, uint32_t loadedSize) {
    constexpr uint32_t small = 4096;
    if (loadedSize < small) return FileStillHoldsIn<small>(file, loaded, loadedSize);
    return FileStillHoldsIn<65536>(file, loaded, loadedSize);
}

bool FileCheckReplace(PLATFORM_FILE* file) {
    PlatformHookRun(PLATFORM_HOOK_REPLACE);
    PLATFORM_FILE_INFO now;
    if (!PlatformEntryStatus(file, &now) || !FileSameAsLoaded(now, file->loaded)) return false;
    // The read-only mark is refused even where the system would let an
    // administrator write past it.
    if (now.readOnly) return false;
    // A replacement owned by another user or group would change who may read it.
    return PlatformEntryMayWrite(file) && PlatformFileOwnerCarriable(file);
}

bool FileWriteAll(PLATFORM_FILE* file, const void* data, uint32_t count, const char* loaded,
                  uint32_t loadedSize) {
    if (!FileCheckReplace(file) || !PlatformEntryReplaceable(file)) return false;
    PLATFORM_TEMP temp = {-1};
    if (!PlatformTempCreate(file, &temp)) return false;
    bool ok = PlatformTempWrite(&temp, data, count) && PlatformTempCarryAttributes(file, &temp) &&
              PlatformTempFlush(&temp);
    if (ok) PlatformHookRun(PLATFORM_HOOK_WRITTEN);
    // The bytes are compared first, which takes as long as the file is big;
    // the last look at the entry (which names the open file itself, so its
    // status is that file's) comes after them, and the rename at once: the
    // instant in between is the same for every size.
    ok = ok && FileStillHolds(file, loaded, loadedSize) && FileEntryUnchanged(file) &&
         PlatformTempReplace(file, &temp);
    if (!ok) PlatformTempRemove(file, &temp);
    return ok;
}
