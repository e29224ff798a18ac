// fuzz_pipeline.cpp - fuzz target: the whole library pipeline over any bytes
// (pipeline_check.h), on the page-backed allocator of the rewriters.
#include <cstdio>

#include "fuzz/pipeline_check.h"
#include "platform/platform.h"
#include "tools/tool.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser recurses once per nesting level, as deep as the programs allow.
    PlatformStackReserve(TOOL_STACK_BYTES);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FUZZ_PIPELINE_RESULT outcome = FuzzPipelineCheck(data, size);
    if (!outcome.violation.empty()) {
        fprintf(stderr, "pipeline violation: %s\n", outcome.violation.c_str());
        __builtin_trap();
    }
    return 0;
}
