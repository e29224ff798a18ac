// check_main.cpp - entry point of json-check.
#include "tools/tool.h"

// json-check takes no build flags.
static JSON_RESULT CheckMainPass(int count, char** arguments, uint32_t flags) {
    (void)flags;
    return CheckRun(count, arguments);
}

int main(int count, char** arguments) {
    return ToolMain(count, arguments, CheckMainPass, 0);
}
