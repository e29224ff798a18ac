// file.cpp - reading a whole file.
#include "tools/file.h"

#include <cstring>

#include "runtime/mem.h"

bool FileSameAsLoaded(const PLATFORM_FILE_INFO& now, const PLATFORM_FILE_INFO& loaded) {
    return now.regular && now.device == loaded.device && now.inode == loaded.inode &&
           now.size == loaded.size && now.modified == loaded.modified && now.changed == loaded.changed;
}

// A regular file of `expected` bytes, read up to that size: the block can
// never be overrun, whatever the file holds by then. Whether it grew, shrank
// or was written meanwhile, the system's status of the open file says
// (FileSameAsLoaded); a read that ends short with nothing moved is a file
// that reports a size it does not hold (sysfs).
static FILE_READ FileReadExactly(PLATFORM_FILE* file, uint32_t expected, char** block, uint32_t* size) {
    // Taken in 32 bits: a file of 0xFFFFFFFF bytes asks for 0 and is refused.
    char* bytes = static_cast<char*>(MemAlloc(expected + 1));
    if (bytes == nullptr) return FILE_READ_NO_MEMORY;
    uint32_t got = 0;
    PLATFORM_FILE_INFO now;
    if (!PlatformFileRead(file, bytes, expected, &got) || !PlatformFileStatus(file, &now) ||
        !FileSameAsLoaded(now, file->loaded)) {
        MemFreeAt(&bytes);
        return FILE_READ_FAILED;
    }
    *block = bytes;
    *size = got;
    return FILE_READ_DONE;
}

// Anything else: to its end, in a block that doubles (from 64 KiB) whenever it
// fills, up to the 32-bit limit of size + 1.
static FILE_READ FileReadToEnd(PLATFORM_FILE* file, char** block, uint32_t* size) {
    char* bytes = nullptr;
    uint32_t room = 0;  // the bytes the block holds before its NUL
    uint32_t used = 0;
    for (;;) {
        if (used == room) {
            if (room >= 0xFFFFFFFEu) {
                MemFreeAt(&bytes);
                return FILE_READ_NO_MEMORY;  // no block of size + 1 within 32 bits
            }
            uint64_t wanted = room < 0x8000u ? 0x10000u : uint64_t(room) * 2;
            if (wanted > 0xFFFFFFFEu) wanted = 0xFFFFFFFEu;
            char* grown = static_cast<char*>(MemAlloc(uint32_t(wanted) + 1));
            if (grown == nullptr) {
                MemFreeAt(&bytes);
                return FILE_READ_NO_MEMORY;
            }
            if (used > 0) memcpy(grown, bytes, used);
            MemFreeAt(&bytes);
            bytes = grown;
            room = uint32_t(wanted);
        }
        uint32_t got = 0;
        if (!PlatformFileRead(file, bytes + used, room - used, &got)) {
            MemFreeAt(&bytes);
            return FILE_READ_FAILED;
        }
        used += got;
        if (used < room) break;  // it ended before the block filled
    }
    *block = bytes;
    *size = used;
    return FILE_READ_DONE;
}

FILE_READ FileReadAll(PLATFORM_FILE* file, char** block, uint32_t* size) {
    // A size of 0 may be no size at all (a /proc file): read to the end.
    if (!file->loaded.regular || file->loaded.size == 0) return FileReadToEnd(file, block, size);
    return FileReadExactly(file, uint32_t(file->loaded.size), block, size);
}
