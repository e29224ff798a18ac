// start.cpp - what the three programs share around their passes.
#include "platform/platform.h"
#include "tools/tool.h"

int ToolExitStatus(JSON_RESULT status) {
    return PlatformExitCode(status);
}

struct TOOL_MAIN_RUN {
    const TOOL_PROGRAM* program;
    int count;
    char** arguments;
    JSON_RESULT status;
    bool reportLost;
};

static void ToolMainRun(void* context) {
    TOOL_MAIN_RUN* run = static_cast<TOOL_MAIN_RUN*>(context);
    run->status = ToolRun(run->program, run->count, run->arguments, &run->reportLost);
}

int ToolMain(const TOOL_PROGRAM* program, int count, char** arguments) {
    bool outputWasOpen = true;
    PlatformStandardStreams(&outputWasOpen);
    PlatformGuardSignals();
    TOOL_MAIN_RUN run = {program, count, arguments, 0, false};
    // On a stack of its own, so that the nesting limit holds whatever stack
    // limit the environment sets; only where no such stack can be had on the
    // caller's own, grown as far as the limits allow.
    if (!PlatformRunOnStack(TOOL_STACK_BYTES, ToolMainRun, &run)) {
        PlatformStackReserve(TOOL_STACK_BYTES);
        ToolMainRun(&run);
    }
    if (!outputWasOpen || run.reportLost) return TOOL_EXIT_REPORT_LOST;
    return ToolExitStatus(run.status);
}
