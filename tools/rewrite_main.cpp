// rewrite_main.cpp - entry point of json-pretty and json-compact, built once
// per layout with REWRITE_BUILD_FLAGS.
#include "platform/platform.h"
#include "tools/tool.h"

int main(int count, char** arguments) {
    PlatformStackReserve(TOOL_STACK_BYTES);
    return ToolExitStatus(RewriteRun(count, arguments, REWRITE_BUILD_FLAGS));
}
