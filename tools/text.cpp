// text.cpp - narrow strings and code-page conversion.
#include "tools/text.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/platform.h"
#include "runtime/mem.h"

const char* StrFindLastChar(const char* text, char byte) {
    const char* found = nullptr;
    for (const char* at = text; *at != '\0'; at++) {
        if (*at == byte) found = at;
    }
    return found;
}

bool TextDecode(uint32_t codePage, const char* bytes, uint32_t length, char16_t** wide) {
    if (length == 0xFFFFFFFFu) return false;  // the count with its NUL must fit 32 bits
    uint32_t count = length + 1;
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
    size_t length = strlen(bytes);
    if (length > 0xFFFFFFFFu) return false;
    return TextDecode(PLATFORM_CODE_PAGE_UTF8, bytes, uint32_t(length), wide);
}

// Reads whole aligned 16-byte blocks: an aligned block never crosses a page,
// so reading the rest of the one that holds the terminator is safe, though
// that rest lies past the text (the address sanitizer is told so).
__attribute__((no_sanitize_address)) uint32_t WideLength(const char16_t* wide) {
    const char16_t* at = wide;
#if defined(__SSE2__)
    while ((reinterpret_cast<uintptr_t>(at) & 15) != 0) {
        if (*at == u'\0') return uint32_t(at - wide);
        at++;
    }
    const __m128i zero = _mm_setzero_si128();
    for (;;) {
        int mask =
            _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(at)), zero));
        if (mask != 0) return uint32_t(at - wide) + (__builtin_ctz(unsigned(mask)) >> 1);
        at += 8;
    }
#else
    while (*at != u'\0')
        at++;
    return uint32_t(at - wide);
#endif
}

bool TextEncode(uint32_t codePage, uint32_t flags, const char16_t* wide, uint32_t units, char** bytes,
                uint32_t* length) {
    if (units == 0xFFFFFFFFu) return false;  // the count with its NUL must fit 32 bits
    uint32_t count = units + 1;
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
    if (length != nullptr) *length = size - 1;  // the text holds no NUL before its end
    return true;
}

bool Utf8Encode(const char16_t* wide, uint32_t units, char** bytes, uint32_t* length) {
    return TextEncode(PLATFORM_CODE_PAGE_UTF8, 0, wide, units, bytes, length);
}
