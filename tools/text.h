// text.h - narrow strings and code-page conversion for the three programs.
// Every block these return belongs to the caller and is released with MemFree
// (MemFreeAt); a failing call releases what it allocated and stores nothing.
#pragma once

#include <cstdint>

// The last occurrence of `byte` in the NUL-terminated `text`, or null. The
// terminator is never compared, so the byte 0 gives null.
const char* StrFindLastChar(const char* text, char byte);

// Decodes the NUL-terminated `bytes` (terminator included) from `codePage`.
//   length  the count of bytes before the terminator, as the caller knows it.
//   wide    out: the new NUL-terminated UTF-16 text; only on success.
// Bytes that are not well-formed UTF-8 fail the decoding.
bool TextDecode(uint32_t codePage, const char* bytes, uint32_t length, char16_t** wide);
// TextDecode from UTF-8, the length found first.
bool Utf8Decode(const char* bytes, char16_t** wide);

// The length in units of a NUL-terminated UTF-16 text.
uint32_t WideLength(const char16_t* wide);

// Encodes the NUL-terminated `wide` (terminator included) to `codePage`. When
// the converter refuses the flags, the call is repeated once with flags 0.
//   units   the count of units before the terminator, as the caller knows it.
//   bytes   out: the new NUL-terminated bytes; only on success.
//   length  out: the count of bytes before the terminator, when not null.
bool TextEncode(uint32_t codePage, uint32_t flags, const char16_t* wide, uint32_t units, char** bytes,
                uint32_t* length);
bool Utf8Encode(const char16_t* wide, uint32_t units, char** bytes, uint32_t* length);
