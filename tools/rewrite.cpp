// rewrite.cpp - json-pretty and json-compact: the passes with a build and a save.
#include "tools/tool.h"

JSON_RESULT RewriteRun(int count, char** arguments, uint32_t flags) {
    const TOOL_PROGRAM rewrite = {true, flags, nullptr};
    bool lost = false;
    return ToolRun(&rewrite, count, arguments, &lost);
}
