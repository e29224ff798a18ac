// conversion.cpp - the argument checks and the error word that the UTF-8
// conversions of every backend share.
#include "platform/platform_internal.h"

static thread_local uint32_t platformLastError = 0;

uint32_t PlatformLastError() {
    return platformLastError;
}

uint32_t PlatformFail(uint32_t error) {
    platformLastError = error;
    return 0;
}

uint32_t PlatformCheckConversion(uint32_t codePage, uint32_t flags, uint32_t required, const void* input,
                                 uint32_t count, const void* out, uint32_t capacity) {
    if (codePage != PLATFORM_CODE_PAGE_UTF8 || input == nullptr || count == 0 || count > 0x7FFFFFFFu ||
        capacity > 0x7FFFFFFFu || (out == nullptr) != (capacity == 0)) {
        return PLATFORM_ERROR_INVALID_PARAMETER;
    }
    if (flags != required) return PLATFORM_ERROR_INVALID_FLAGS;
    return 0;
}
