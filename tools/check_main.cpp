// check_main.cpp - entry point of json-check.
#include "tools/tool.h"

int main(int count, char** arguments) {
    return ToolMain(&TOOL_CHECK, count, arguments);
}
