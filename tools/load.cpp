// load.cpp - the loading steps shared by the three programs.
#include <cstdio>

#include "runtime/mem.h"
#include "tools/file.h"
#include "tools/text.h"
#include "tools/tool.h"

bool ToolLoad(const char* path, const char* readMessage, char** bytes, char16_t** text) {
    // Only the backslash separates components: dir/a.json prints itself.
    const char* separator = StrFindLastChar(path, '\\');
    printf("%s\n", separator != nullptr ? separator + 1 : path);

    uint32_t size = 0;
    if (!FileGetSize(path, &size)) {
        fputs("\tFile not found.\n", stdout);
        return false;
    }
    // Taken in 32 bits: a file of 0xFFFFFFFF bytes asks for 0 and is refused.
    char* block = static_cast<char*>(MemAlloc(size + 1));
    if (block == nullptr) {
        fputs("\tOut of memory.\n", stdout);
        return false;
    }
    if (!FileReadAll(path, block, size)) {
        fputs(readMessage, stdout);
        MemFreeAt(&block);
        return false;
    }
    block[size] = '\0';
    char16_t* wide = nullptr;
    if (!Utf8Decode(block, &wide)) {
        fputs("\tEncoding error.\n", stdout);
        MemFreeAt(&block);
        return false;
    }
    *bytes = block;
    *text = wide;
    return true;
}
