// file.cpp - whole-file helpers.
#include "tools/file.h"

#include "platform/platform.h"

bool FileGetSize(const char* path, uint32_t* size) {
    uint64_t bytes = 0;
    if (!PlatformFileSize(path, &bytes)) return false;
    if (size == nullptr) return true;
    if (bytes > 0xFFFFFFFFu) return false;  // sizes are 32-bit
    *size = uint32_t(bytes);
    return true;
}

bool FileReadAll(const char* path, void* buffer, uint32_t count) {
    return PlatformFileRead(path, buffer, count);
}

bool FileWriteAll(const char* path, const void* data, uint32_t count) {
    return PlatformFileReplace(path, data, count);
}
