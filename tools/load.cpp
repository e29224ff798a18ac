// load.cpp - the loading steps shared by the three programs.
#include <cstdio>
#include <cstring>

#include "runtime/mem.h"
#include "tools/file.h"
#include "tools/text.h"
#include "tools/tool.h"

bool ToolLoad(const char* path, const char* readMessage, PLATFORM_FILE* file, char** bytes, uint32_t* size,
              char16_t** text, bool* cut) {
    // Only the backslash separates components: dir/a.json prints itself.
    const char* separator = StrFindLastChar(path, '\\');
    printf("%s\n", separator != nullptr ? separator + 1 : path);

    uint32_t length = 0;
    if (!FileGetSize(path, &length)) {
        fputs("\tFile not found.\n", stdout);
        return false;
    }
    // Taken in 32 bits: a file of 0xFFFFFFFF bytes asks for 0 and is refused.
    char* block = static_cast<char*>(MemAlloc(length + 1));
    if (block == nullptr) {
        fputs("\tOut of memory.\n", stdout);
        return false;
    }
    PLATFORM_FILE opened = {-1, -1, nullptr, {}};
    bool read = FileReadAll(path, file != nullptr, &opened, &block, &length);
    if (read) block[length] = '\0';
    // The text ends at the first NUL byte, where the file may not.
    uint32_t prefix = read ? uint32_t(strlen(block)) : 0;
    char16_t* wide = nullptr;
    bool decoded = read && TextDecode(PLATFORM_CODE_PAGE_UTF8, block, prefix, &wide);
    if (!decoded) {
        fputs(read ? "\tEncoding error.\n" : readMessage, stdout);
        MemFreeAt(&block);
        PlatformFileClose(&opened);
        return false;
    }
    if (file != nullptr) {
        *file = opened;
    } else {
        PlatformFileClose(&opened);
    }
    *bytes = block;
    *size = length;
    *text = wide;
    *cut = prefix != length;
    return true;
}

JSON_RESULT ToolParse(const char16_t* text, bool cut, JSON_VALUE** root) {
    JSON_VALUE* tree = nullptr;
    JSON_RESULT result = JsonParse(text, &tree);
    if (result < 0) return result;
    if (cut) {
        JsonFree(&tree);
        return JSON_ERROR_EOF_EXPECTED;
    }
    *root = tree;
    return result;
}
