// rewrite_main.cpp - entry point of json-pretty and json-compact, built once
// per layout with REWRITE_BUILD_FLAGS.
#include "tools/tool.h"

int main(int count, char** arguments) {
    return ToolMain(count, arguments, RewriteRun, REWRITE_BUILD_FLAGS);
}
