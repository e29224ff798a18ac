// start.cpp - what the three programs share around their passes.
#include "platform/platform.h"
#include "tools/tool.h"

int ToolExitStatus(JSON_RESULT status) {
    return PlatformExitCode(status);
}

// The smallest stack worth a thread: below it, the caller's own serves.
constexpr uint64_t TOOL_STACK_SMALLEST = uint64_t(1) << 20;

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
    // limit the environment sets. Where the system gives no thread with that
    // much (an address-space limit), a smaller one; where it gives no thread
    // at all (a limit on processes), the caller's own stack, grown as far as
    // the limits allow. The passes then nest no deeper than it holds.
    bool ran = false;
    for (uint64_t bytes = TOOL_STACK_BYTES; !ran && bytes >= TOOL_STACK_SMALLEST; bytes /= 4)
        ran = PlatformRunOnStack(bytes, ToolMainRun, &run);
    if (!ran) {
        PlatformStackReserve(TOOL_STACK_BYTES);
        ToolMainRun(&run);
    }
    if (!outputWasOpen || run.reportLost) return TOOL_EXIT_REPORT_LOST;
    return ToolExitStatus(run.status);
}
