// rewrite_main.cpp - entry point of json-pretty and json-compact, built once
// per layout with REWRITE_BUILD_FLAGS.
#include "tools/tool.h"

int main(int count, char** arguments) {
    const TOOL_PROGRAM rewrite = {true, REWRITE_BUILD_FLAGS, nullptr};
    return ToolMain(&rewrite, count, arguments);
}
