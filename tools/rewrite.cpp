// rewrite.cpp - the pass of json-pretty and json-compact.
#include <cstdio>
#include <cstring>

#include "runtime/mem.h"
#include "tools/file.h"
#include "tools/text.h"
#include "tools/tool.h"

JSON_RESULT RewriteRun(int count, char** arguments, uint32_t flags) {
    JSON_RESULT status = 0;
    for (int i = 1; i < count; i++) {
        const char* path = arguments[i];
        PLATFORM_FILE file = {-1, -1, nullptr, {}};
        char* bytes = nullptr;
        uint32_t size = 0;
        char16_t* text = nullptr;
        bool cut = false;
        if (!ToolLoad(path, "\tLoad I/O error.\n", &file, &bytes, &size, &text, &cut)) {
            fflush(stdout);  // each file's lines, as soon as they are complete
            continue;
        }

        JSON_VALUE* root = nullptr;
        char16_t* built = nullptr;
        char* output = nullptr;
        uint32_t length = 0;
        JSON_RESULT result = ToolParse(text, cut, &root);
        if (result < 0) {
            fputs("\tErrorenous.\n", stdout);
            status = result;
        } else if ((result = JsonBuild(root, flags, &built)) < 0) {
            fputs("\tBuild error.\n", stdout);
            status = result;
        } else if (!Utf8Encode(built, &output, &length)) {
            fputs("\tWIDE -> UTF8 error.\n", stdout);
        } else {
            // A file already in the layout is left alone: same inode, same times.
            bool unchanged = length == size && memcmp(output, bytes, length) == 0;
            if (!FileWriteAll(&file, output, length, unchanged)) {
                fputs("\tSave I/O error.\n", stdout);
            } else {
                status = 0;
            }
        }
        // Released in the reverse of the order taken; unset ones are null.
        MemFreeAt(&output);
        MemFreeAt(&built);
        JsonFree(&root);
        MemFreeAt(&text);
        MemFreeAt(&bytes);
        PlatformFileClose(&file);
        fflush(stdout);
    }
    return status;
}
