// start.cpp - what the three programs share around their passes.
#include "platform/platform.h"
#include "tools/tool.h"

int ToolExitStatus(JSON_RESULT status) { return PlatformExitCode(status); }
