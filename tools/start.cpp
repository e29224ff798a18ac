// start.cpp - what the three programs share around their passes.
#include "platform/platform.h"
#include "tools/tool.h"

int ToolExitStatus(JSON_RESULT status) {
    return PlatformExitCode(status);
}

// The smallest stack worth switching to: below it, the caller's own serves.
constexpr uint64_t TOOL_STACK_SMALLEST = uint64_t(128) << 10;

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
    // Only a save has a temporary file for a signal to remove.
    if (program->rewrites) PlatformGuardSignals();
    TOOL_MAIN_RUN run = {program, count, arguments, 0, false};
    // On a stack of its own, so that the nesting limit holds whatever stack
    // limit the environment sets. Under an address-space limit it takes its
    // share at most, and where the system gives no stack that large, a
    // smaller one; where it gives none at all, the caller's own, as far as it
    // is mapped already. The passes then nest no deeper than it holds.
    uint64_t bytes = TOOL_STACK_BYTES;
    uint64_t share = PlatformAddressSpaceLimit() / TOOL_STACK_SHARE;
    if (bytes > share) bytes = share;
    bool ran = false;
    for (; !ran && bytes >= TOOL_STACK_SMALLEST; bytes /= 2)
        ran = PlatformRunOnStack(bytes, ToolMainRun, &run);
    if (!ran) ToolMainRun(&run);
    if (!outputWasOpen || run.reportLost) return TOOL_EXIT_REPORT_LOST;
    return ToolExitStatus(run.status);
}
