// test_main.cpp - the suites' entry point: the same stack as the programs.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tools/tool.h"

int main(int count, char** arguments) {
    PlatformStackReserve(TOOL_STACK_BYTES);
    testing::InitGoogleTest(&count, arguments);
    return RUN_ALL_TESTS();
}
