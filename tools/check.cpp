// check.cpp - the json-check pass.
#include <cstdio>

#include "runtime/mem.h"
#include "tools/tool.h"

JSON_RESULT CheckRun(int count, char** arguments) {
    JSON_RESULT status = 0;
    for (int i = 1; i < count; i++) {
        char* bytes = nullptr;
        uint32_t size = 0;
        char16_t* text = nullptr;
        bool cut = false;
        if (!ToolLoad(arguments[i], "\tI/O error.\n", nullptr, &bytes, &size, &text, &cut)) {
            fflush(stdout);  // each file's lines, as soon as they are complete
            continue;
        }
        JSON_VALUE* root = nullptr;
        JSON_RESULT result = ToolParse(text, cut, &root);
        if (result < 0) {
            printf("\t%s\n", JsonErrorName(result));
            status = result;
        } else {
            JsonFree(&root);
            status = 0;
        }
        MemFreeAt(&text);
        MemFreeAt(&bytes);
        fflush(stdout);
    }
    return status;
}
