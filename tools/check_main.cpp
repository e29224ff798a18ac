// check_main.cpp - entry point of json-check.
#include "platform/platform.h"
#include "tools/tool.h"

int main(int count, char** arguments) {
    PlatformStackReserve(TOOL_STACK_BYTES);
    return ToolExitStatus(CheckRun(count, arguments));
}
