// start.cpp - what the three programs share around their passes.
#include "platform/platform.h"
#include "tools/tool.h"

int ToolExitStatus(JSON_RESULT status) {
    return PlatformExitCode(status);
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
    PlatformGuardSignals();
    // On a stack of its own, so that the nesting limit holds whatever stack
    // limit the environment sets; only where no such stack can be had on the
    // caller's own, grown as far as the limits allow.
    if (!PlatformRunOnStack(TOOL_STACK_BYTES, ToolRunPass, &run)) {
        PlatformStackReserve(TOOL_STACK_BYTES);
        ToolRunPass(&run);
    }
    return ToolExitStatus(run.status);
}
