// start.cpp - what the three programs share around their passes.
#include "platform/platform.h"
#include "tools/tool.h"

int ToolExitStatus(JSON_RESULT status) {
    return PlatformExitCode(status);
}

void ToolRunPasses(void (*pass)(void* context), void* context) {
    PlatformGuardSignals();
    if (PlatformRunOnStack(TOOL_STACK_BYTES, pass, context)) return;
    PlatformStackReserve(TOOL_STACK_BYTES);
    pass(context);
}
