// platform_internal.h - what the backends of the platform layer share: the
// fault seams and the conversions' argument checks and error word. Only
// platform/ and its tests include it.
#pragma once

#include "platform/platform.h"

// The bytes one transfer call moves of the `count` it is asked for: all of
// them, or about half when a short transfer of `kind` is armed for this call.
inline uint32_t PlatformFaultTransfer(PLATFORM_FAULT kind, uint32_t count) {
    return PlatformFaultHit(kind) && count > 1 ? count - count / 2 : count;
}

// The conversions' argument checks, one rule for every backend: UTF-8 only,
// a non-empty input, counts and capacities that fit the system's 31 bits, an
// output buffer exactly when a capacity is given, and `flags` exactly the
// direction's `required` flags. Returns 0 when the call may go on, else the
// error code to report.
uint32_t PlatformCheckConversion(uint32_t codePage, uint32_t flags, uint32_t required, const void* input,
                                 uint32_t count, const void* out, uint32_t capacity);

// Gives the processor up to another thread that is ready to run, if any.
void PlatformYield();

// Records `error` as the last error of this thread and returns 0, the
// conversions' answer for a failure.
uint32_t PlatformFail(uint32_t error);

#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
// Whether the processor and the system run AVX2 code (asked once): the
// conversions' 32-byte paths (Linux's own; Windows converts with the system).
bool PlatformCpuHasAvx2();
#endif
