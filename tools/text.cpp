// text.cpp - narrow strings and code-page conversion.
#include "tools/text.h"

#include <cstring>

#include "platform/platform.h"
#include "runtime/mem.h"

const char* StrFindLastChar(const char* text, char byte) {
    const char* found = nullptr;
    for (const char* at = text; *at != '\0'; at++) {
        if (*at == byte) found = at;
    }
    return found;
}

bool TextDecode(uint32_t codePage, const char* bytes, char16_t** wide) {
    size_t length = strlen(bytes);
    if (length >= 0xFFFFFFFFu) return false;  // the count with its NUL must fit 32 bits
    uint32_t count = uint32_t(length) + 1;
    // Ill-formed input is refused: a rewrite must never replace what it cannot read.
    const uint32_t flags = PLATFORM_MB_ERR_INVALID_CHARS;
    uint32_t units = PlatformMultiByteToWide(codePage, flags, bytes, count, nullptr, 0);
    if (units == 0) return false;
    if (units > 0xFFFFFFFFu / 2) return false;  // the block's byte size must not wrap
    char16_t* block = static_cast<char16_t*>(MemAlloc(units * 2));
    if (block == nullptr) return false;
    if (PlatformMultiByteToWide(codePage, flags, bytes, count, block, units) == 0) {
        MemFreeAt(&block);
        return false;
    }
    *wide = block;
    return true;
}

bool Utf8Decode(const char* bytes, char16_t** wide) {
    return TextDecode(PLATFORM_CODE_PAGE_UTF8, bytes, wide);
}

uint32_t WideLength(const char16_t* wide) {
    const char16_t* at = wide;
    // Four units a step; never reads past the terminator.
    for (;;) {
        if (at[0] == u'\0') break;
        if (at[1] == u'\0') return uint32_t(at + 1 - wide);
        if (at[2] == u'\0') return uint32_t(at + 2 - wide);
        if (at[3] == u'\0') return uint32_t(at + 3 - wide);
        at += 4;
    }
    return uint32_t(at - wide);
}

bool TextEncode(uint32_t codePage, uint32_t flags, const char16_t* wide, char** bytes) {
    uint32_t length = WideLength(wide);
    if (length == 0xFFFFFFFFu) return false;  // the count with its NUL must fit 32 bits
    uint32_t count = length + 1;
    uint32_t size = PlatformWideToMultiByte(codePage, flags, wide, count, nullptr, 0);
    if (size == 0) {
        if (PlatformLastError() != PLATFORM_ERROR_INVALID_FLAGS) return false;
        flags = 0;
        size = PlatformWideToMultiByte(codePage, flags, wide, count, nullptr, 0);
        if (size == 0) return false;
    }
    char* block = static_cast<char*>(MemAlloc(size));
    if (block == nullptr) return false;
    if (PlatformWideToMultiByte(codePage, flags, wide, count, block, size) == 0) {
        MemFreeAt(&block);
        return false;
    }
    *bytes = block;
    return true;
}

bool Utf8Encode(const char16_t* wide, char** bytes) {
    return TextEncode(PLATFORM_CODE_PAGE_UTF8, 0, wide, bytes);
}
