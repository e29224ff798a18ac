// test_main.cpp - the suites' entry point: the tests run on a stack of their
// own as large as the programs' passes get (the command-line suite links only
// the platform layer, so this asks it directly).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
#include "tools/tool.h"

struct TEST_MAIN {
    int count;
    char** arguments;
    int status;
};

static void TestMainRun(void* context) {
    TEST_MAIN* run = static_cast<TEST_MAIN*>(context);
    testing::InitGoogleTest(&run->count, run->arguments);
    run->status = RUN_ALL_TESTS();
}

int main(int count, char** arguments) {
    TEST_MAIN run = {count, arguments, 1};
    // JSON_TEST_MAIN_STACK: on the process's own stack, for a test of that stack.
    if (std::getenv("JSON_TEST_MAIN_STACK") != nullptr ||
        !PlatformRunOnStack(TOOL_STACK_BYTES, TestMainRun, &run))
        TestMainRun(&run);
    return run.status;
}
