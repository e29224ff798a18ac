// file.cpp - reading a whole file.
#include "tools/file.h"

#include <cstring>

#include "runtime/mem.h"

// Whether the file's size and times, as the system reports them now, are
// those it had at the open.
static bool FileUnchangedSinceOpen(PLATFORM_FILE* file) {
    PLATFORM_FILE_INFO now;
    return PlatformFileStatus(file, &now) && now.size == file->loaded.size &&
           now.modified == file->loaded.modified && now.changed == file->loaded.changed;
}

// A regular file of `expected` bytes: asked for one byte more than that, the
// read must stop at the end exactly there. Shorter is a file that shrank,
// unless nothing about it moved (a sysfs file reports a size it does not
// hold), and the times must not have moved while it was read.
static FILE_READ FileReadExactly(PLATFORM_FILE* file, uint32_t expected, char** block, uint32_t* size) {
    // Taken in 32 bits: a file of 0xFFFFFFFF bytes asks for 0 and is refused.
    char* bytes = static_cast<char*>(MemAlloc(expected + 1));
    if (bytes == nullptr) return FILE_READ_NO_MEMORY;
    uint32_t got = 0;
    if (!PlatformFileRead(file, bytes, expected + 1, &got) || got > expected ||
        !FileUnchangedSinceOpen(file)) {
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
