// check.cpp - json-check: the passes without a build, failures named. A file
// of its own, so that only json-check links the names of the results.
#include "tools/tool.h"

const TOOL_PROGRAM TOOL_CHECK = {false, 0, JsonErrorName};

JSON_RESULT CheckRun(int count, char** arguments) {
    bool lost = false;
    return ToolRun(&TOOL_CHECK, count, arguments, &lost);
}
