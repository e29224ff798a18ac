// file.cpp - whole-file helpers.
#include "tools/file.h"

#include <cstring>

#include "runtime/mem.h"

bool FileGetSize(const char* path, uint32_t* size) {
    uint64_t bytes = 0;
    if (!PlatformFileSize(path, &bytes)) return false;
    if (size == nullptr) return true;
    if (bytes > 0xFFFFFFFFu) return false;  // sizes are 32-bit
    *size = uint32_t(bytes);
    return true;
}

// A regular file: exactly `size` bytes, then its end, and the size the open
// file reports after the read must still be that size.
static bool FileReadExactly(PLATFORM_FILE* file, char* block, uint32_t size) {
    uint32_t got = 0;
    if (!PlatformFileRead(file, block, size, &got) || got != size) return false;
    // One byte more, into the room kept for the NUL, must find the end.
    if (!PlatformFileRead(file, block + size, 1, &got) || got != 0) return false;
    PLATFORM_FILE_INFO now;
    return PlatformFileStatus(file, &now) && now.size == size && now.modified == file->loaded.modified;
}

// Anything else: to its end, in a block that doubles (from 64 KiB) whenever it
// fills, up to the 32-bit limit of size + 1.
static bool FileReadToEnd(PLATFORM_FILE* file, char** block, uint32_t* size) {
    uint32_t room = *size;  // the bytes the block holds before its NUL
    uint32_t used = 0;
    for (;;) {
        if (used == room) {
            if (room >= 0xFFFFFFFEu) return false;
            uint64_t wanted = room < 0x8000u ? 0x10000u : uint64_t(room) * 2;
            if (wanted > 0xFFFFFFFEu) wanted = 0xFFFFFFFEu;
            char* grown = static_cast<char*>(MemAlloc(uint32_t(wanted) + 1));
            if (grown == nullptr) return false;
            memcpy(grown, *block, used);
            MemFreeAt(block);
            *block = grown;
            room = uint32_t(wanted);
        }
        uint32_t got = 0;
        if (!PlatformFileRead(file, *block + used, room - used, &got)) return false;
        used += got;
        if (used < room) break;  // it ended before the block filled
    }
    *size = used;
    return true;
}

bool FileReadAll(const char* path, bool forReplace, PLATFORM_FILE* file, char** block, uint32_t* size) {
    if (!PlatformFileOpen(path, forReplace, file)) return false;
    if (!file->loaded.regular) return FileReadToEnd(file, block, size);
    if (file->loaded.size != *size) return false;  // it changed between the query and the open
    // A size of 0 may be no size at all (a /proc file): read to the end.
    return *size == 0 ? FileReadToEnd(file, block, size) : FileReadExactly(file, *block, *size);
}

bool FileWriteAll(PLATFORM_FILE* file, const void* data, uint32_t count, bool unchanged) {
    return PlatformFileReplace(file, data, count, unchanged);
}
