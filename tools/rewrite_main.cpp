// rewrite_main.cpp - entry point of json-pretty and json-compact, built once
// per layout with REWRITE_BUILD_FLAGS.
#include "tools/tool.h"

struct REWRITE_MAIN {
    int count;
    char** arguments;
    JSON_RESULT status;
};

static void RewriteMainPass(void* context) {
    REWRITE_MAIN* run = static_cast<REWRITE_MAIN*>(context);
    run->status = RewriteRun(run->count, run->arguments, REWRITE_BUILD_FLAGS);
}

int main(int count, char** arguments) {
    REWRITE_MAIN run = {count, arguments, 0};
    ToolRunPasses(RewriteMainPass, &run);
    return ToolExitStatus(run.status);
}
