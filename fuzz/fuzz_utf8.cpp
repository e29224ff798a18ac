// fuzz_utf8.cpp - fuzz target: the platform's UTF-8 <-> UTF-16 converters
// against the reference codecs of utf8_check.h.
#include <cstdio>

#include "fuzz/utf8_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string violation = FuzzUtf8Check(data, size);
    if (!violation.empty()) {
        fprintf(stderr, "UTF-8 violation: %s\n", violation.c_str());
        __builtin_trap();
    }
    return 0;
}
