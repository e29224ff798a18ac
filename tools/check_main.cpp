// check_main.cpp - entry point of json-check.
#include "tools/tool.h"

struct CHECK_MAIN {
    int count;
    char** arguments;
    JSON_RESULT status;
};

static void CheckMainPass(void* context) {
    CHECK_MAIN* run = static_cast<CHECK_MAIN*>(context);
    run->status = CheckRun(run->count, run->arguments);
}

int main(int count, char** arguments) {
    CHECK_MAIN run = {count, arguments, 0};
    ToolRunPasses(CheckMainPass, &run);
    return ToolExitStatus(run.status);
}
