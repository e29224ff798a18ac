// save.cpp - the rules of a safe replacement.
#include "tools/save.h"

#include <cstring>

// Whether `now` is the file as it was loaded: the same regular file, with the
// size and the times it had. The change time moves with any write, also one
// that restores the modification time afterwards (cp -p, touch -r, tar).
static bool FileSameAsLoaded(const PLATFORM_FILE_INFO& now, const PLATFORM_FILE_INFO& loaded) {
    return now.regular && now.device == loaded.device && now.inode == loaded.inode &&
           now.size == loaded.size && now.modified == loaded.modified && now.changed == loaded.changed;
}

// Whether the entry still names the file that was loaded, unchanged.
static bool FileEntryUnchanged(PLATFORM_FILE* file, PLATFORM_FILE_INFO* now) {
    return PlatformEntryStatus(file, now) && FileSameAsLoaded(*now, file->loaded);
}

// Whether the open file still holds exactly `loaded`: read again in pieces
// and compared. Another program can rewrite a file in place with as many
// bytes and within one tick of a coarse clock, which no time shows.
static bool FileStillHolds(PLATFORM_FILE* file, const char* loaded, uint32_t loadedSize) {
    char piece[65536];
    uint64_t at = 0;
    for (;;) {
        uint32_t got = 0;
        if (!PlatformFileReadAt(file, at, piece, sizeof piece, &got)) return false;
        if (got > loadedSize - at || memcmp(piece, loaded + at, got) != 0) return false;
        at += got;
        if (got < sizeof piece) return at == loadedSize;  // its end
    }
}

bool FileCheckReplace(PLATFORM_FILE* file) {
    PlatformHookRun(PLATFORM_HOOK_REPLACE);
    PLATFORM_FILE_INFO now;
    if (!file->loaded.regular || !FileEntryUnchanged(file, &now)) return false;
    // The read-only mark is refused even where the system would let an
    // administrator write past it.
    if (now.readOnly) return false;
    return PlatformEntryMayWrite(file);
}

bool FileWriteAll(PLATFORM_FILE* file, const void* data, uint32_t count, const char* loaded,
                  uint32_t loadedSize) {
    if (!FileCheckReplace(file) || !PlatformEntryReplaceable(file)) return false;
    PLATFORM_TEMP temp = {-1};
    if (!PlatformTempCreate(file, &temp)) return false;
    bool ok = PlatformTempWrite(&temp, data, count) && PlatformTempCarryAttributes(file, &temp) &&
              PlatformTempFlush(&temp);
    if (ok) PlatformHookRun(PLATFORM_HOOK_WRITTEN);
    // Up to the rename, nothing may have changed the file since the load.
    PLATFORM_FILE_INFO now;
    ok = ok && FileEntryUnchanged(file, &now) && FileStillHolds(file, loaded, loadedSize) &&
         PlatformTempReplace(file, &temp);
    if (!ok) PlatformTempRemove(file, &temp);
    return ok;
}
