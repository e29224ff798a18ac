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

struct TOOL_RUN {
    int count;
    char** arguments;
    TOOL_PASS pass;
    uint32_t flags;
    JSON_RESULT status;
};

static void ToolRunPass(void* context) {
    TOOL_RUN* run = static_cast<TOOL_RUN*>(context);
    run->status = run->pass(run->count, run->arguments, run->flags);
}

int ToolMain(int count, char** arguments, TOOL_PASS pass, uint32_t flags) {
    TOOL_RUN run = {count, arguments, pass, flags, 0};
    ToolRunPasses(ToolRunPass, &run);
    return ToolExitStatus(run.status);
}
