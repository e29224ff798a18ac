// json_internal.h - the routines behind JsonParse and JsonBuild, for the
// library's own files and its tests. Positions point into the caller's text;
// every parse routine sets `*end` to where it stopped (see each routine).
#pragma once

#include "json/json.h"

// ---------------------------------------------------------------- values

JSON_RESULT JsonMakeNull(JSON_VALUE** value);
JSON_RESULT JsonMakeBoolean(uint8_t flag, JSON_VALUE** value);
// A new record typed JSON_TYPE_NULL with its payload unset; it owns nothing
// until its creator writes the payload and the type.
JSON_RESULT JsonAllocValue(JSON_VALUE** value);

// A parser-made string of `length` units (plus the terminator), uninitialised.
//   string  out: the units; owned by the caller, released with JsonStringFree.
// False when no block can be had or the size would wrap.
bool JsonStringAlloc(uint32_t length, char16_t** string);
// Releases a parser-made string and leaves `*string` null. Null is fine.
void JsonStringFree(char16_t** string);

// ---------------------------------------------------------------- parser core

// The first unit at or after `text` that is not tab, line feed, carriage return or space.
// Most calls stand on a token already, so that test is made in line.
const char16_t* JsonSkipWhitespaceRun(const char16_t* text);
inline const char16_t* JsonSkipWhitespace(const char16_t* text) {
    if (*text > u' ') return text;
    return JsonSkipWhitespaceRun(text);
}

// ---------------------------------------------------------------- scanning in blocks
//
// The scans below take several units a step. Their blocks are aligned (8 or
// 16 bytes) and hold at least one unit of the text, so a block never crosses
// a page and reading the rest of the one that holds the terminator is safe,
// though that rest lies past the text (the address sanitizer is told so).
// Each has a form in plain arithmetic for every machine, and on x86 an SSE2
// form; both are built there, and the tests hold them to the same answers.

// Where the address sanitizer is on, it is told about those reads; elsewhere
// the attribute is left out, as it would keep the scans from being inlined.
#if defined(__SANITIZE_ADDRESS__)
#define JSON_READS_PAST_TEXT __attribute__((no_sanitize_address))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JSON_READS_PAST_TEXT __attribute__((no_sanitize_address))
#endif
#endif
#ifndef JSON_READS_PAST_TEXT
#define JSON_READS_PAST_TEXT
#endif

// Units at[0] to at[3] as one number, unit k in bits 16k to 16k + 15: read by
// shifts, so the number is the same on a machine of either byte order (and
// one load where the order allows). `at` must be 8-byte aligned and at[0] a
// unit of the text.
JSON_READS_PAST_TEXT inline uint64_t JsonUnitsWord(const char16_t* at) {
    return uint64_t(at[0]) | uint64_t(at[1]) << 16 | uint64_t(at[2]) << 32 | uint64_t(at[3]) << 48;
}

// The first unit at or after `at` that is not a space (U+0020), which `at`
// may be; the indentation of pretty text is long runs of them.
const char16_t* JsonSkipSpaces(const char16_t* at);
const char16_t* JsonSkipSpacesWords(const char16_t* at);  // four units a step
#if defined(__SSE2__)
const char16_t* JsonSkipSpacesSse2(const char16_t* at);  // eight units a step
#endif

// One value of any kind, after leading whitespace. `levels` counts the
// containers that may still open inside one another from here (JsonParse
// starts with JSON_MAX_DEPTH); a container where none may fails with
// JSON_ERROR_INSUFFICIENT_MEMORY.
//   value  out: the value (a shared literal or a new record); only on success.
// The first unit after the whitespace chooses the one form that can begin
// with it (null, true or false, a number, a string, an array, an object); that
// form's failure is the value's. It relies on one contract of the form
// parsers below: one that does not recognise its first unit returns its
// begin-expected code (JSON_ERROR_DIGIT_EXPECTED for a number,
// JSON_ERROR_STRING_BEGIN_EXPECTED, _ARRAY_BEGIN_EXPECTED,
// _OBJECT_BEGIN_EXPECTED), leaves *end at the start and allocates nothing;
// when no form begins at the start, JSON_ERROR_VALUE_EXPECTED.
JSON_RESULT JsonParseValue(const char16_t* text, const char16_t** end, JSON_VALUE** value, uint32_t levels);

// JsonParseValue for an element of a container: the value goes into
// `*element` by value (a literal as a copy of its shared record), for
// JsonFinishArray and JsonFinishObject to lay in the container's block.
// The record is written only on success; its payload is then the caller's.
JSON_RESULT JsonParseElement(const char16_t* text, const char16_t** end, JSON_VALUE* element,
                             uint32_t levels);

// The literal null. Success: *end after it and any whitespace. Failure:
// JSON_ERROR_NULL_EXPECTED with *end at the start after whitespace.
JSON_RESULT JsonParseNull(const char16_t* text, const char16_t** end);

// true or false. Success: the flag and *end after the literal and any
// whitespace. Failure: JSON_ERROR_BOOLEAN_EXPECTED, nothing written.
JSON_RESULT JsonParseBoolean(const char16_t* text, const char16_t** end, uint8_t* flag);

// Numbers at most this many units long parse; longer ones are refused.
constexpr uint32_t JSON_NUMBER_SCRATCH = 128;

// One number starting exactly at `text` (no whitespace skipped).
//   number  out: the value, correctly rounded; overflow gives an infinity of
//           the number's sign, underflow zero or a subnormal.
// *end: after the number on success; at the unit where a digit was required
// on JSON_ERROR_DIGIT_EXPECTED; not written when the number is too long.
JSON_RESULT JsonParseNumber(const char16_t* text, const char16_t** end, double* number);

// Copies at most n - 1 units up to the source's NUL and terminates the
// destination; n must be at least 1. Returns the destination.
char16_t* WideCopyN(char16_t* destination, const char16_t* source, uint32_t n);

// ---------------------------------------------------------------- strings

// One quoted string after leading whitespace.
//   string  out: a new parser-made string (released with JsonStringFree);
//           only on success.
// *end: after the closing quote on success; otherwise where it went wrong.
JSON_RESULT JsonParseString(const char16_t* text, const char16_t** end, char16_t** string);

// Decodes one raw unit or escape at `text`.
//   unit  out: the decoded unit, when not null.
// *end: after the consumed units on success; on JSON_ERROR_INVALID_CHARACTER
// the unit itself, on JSON_ERROR_INVALID_ESCAPE_CHARACTER the unit after the
// backslash, on JSON_ERROR_HEX_DIGIT_EXPECTED the unit that is no hex digit.
JSON_RESULT JsonScanStringChar(const char16_t* text, const char16_t** end, char16_t* unit);

// One hexadecimal digit. Success: its value and *end at the next unit;
// failure: *end at `text`, the value not written.
JSON_RESULT JsonParseHexDigit(const char16_t* text, const char16_t** end, uint8_t* digit);

// The first unit at or after `at` that cannot stand raw inside a string: a
// quote, a backslash, a control unit or U+007F, the terminating NUL among them.
const char16_t* JsonSkipRawUnits(const char16_t* at);
const char16_t* JsonSkipRawUnitsWords(const char16_t* at);  // four units a step
#if defined(__SSE2__)
const char16_t* JsonSkipRawUnitsSse2(const char16_t* at);  // eight units a step
#endif

// ---------------------------------------------------------------- containers

//   array   out: the new record, owned by the caller; only on success.
JSON_RESULT JsonParseArray(const char16_t* text, const char16_t** end, JSON_ARRAY** array, uint32_t levels);
//   object  out: the new record, owned by the caller; only on success.
JSON_RESULT JsonParseObject(const char16_t* text, const char16_t** end, JSON_OBJECT** object,
                            uint32_t levels);

// The record of a finished container, in one block with its pointers (the
// items; the keys, then the values) and behind them one value record per
// element, copied from the collected records: a literal's pointer is the
// shared one, every other points at its copy, which the block owns (JsonFree
// releases it with the block). An empty container has only the record.
// JSON_ERROR_INSUFFICIENT_MEMORY when the block would pass 32 bits or none can
// be had; nothing is read from the collection then. The records' payloads and
// the keys pass to the container.
//   elements, values  `count` records collected by JsonParseElement.
//   array, object  out: the record, owned by the caller; only on success.
JSON_RESULT JsonFinishArray(const JSON_VALUE* elements, uint32_t count, JSON_ARRAY** array);
JSON_RESULT JsonFinishObject(char16_t* const* keys, const JSON_VALUE* values, uint32_t count,
                             JSON_OBJECT** object);

// Releases what a value record owns (its string, or its container with the
// elements' records in its block and what they own), not the record itself.
// A shared literal owns nothing and is not written.
void JsonFreePayload(JSON_VALUE* value);

// ---------------------------------------------------------------- serializer

// Room for the "%.99g" text of any finite double (at most 106 characters).
constexpr uint32_t JSON_NUMBER_TEXT = 128;

// The length of the "%.99g" text of a finite double, without formatting it
// where the length is known from the binary value alone.
uint32_t JsonNumberLength(double number);
// Writes the "%.99g" text of a finite double at `text` (JSON_NUMBER_TEXT
// bytes, not terminated); returns its length. Both passes use these two, so
// they always agree; the text never depends on the process locale.
uint32_t JsonNumberFormat(double number, char* text);
// The same text as UTF-16 units at `text` (JSON_NUMBER_TEXT units), for the
// serializer, which writes it in place.
uint32_t JsonNumberFormatWide(double number, char16_t* text);

// JsonMeasure's answers that are no count.
constexpr uint32_t JSON_MEASURE_OVERFLOW = 0xFFFFFFFF;    // the count passes 32 bits
constexpr uint32_t JSON_MEASURE_NOT_FINITE = 0xFFFFFFFE;  // the tree holds an infinity

// The units JsonWrite writes for `value` at `depth`, or one of the answers above.
uint32_t JsonMeasure(const JSON_VALUE* value, uint32_t flags, uint32_t depth);

// Writes the text of `value` at `out` and a NUL after it; returns the position
// of that NUL. Writes exactly what JsonMeasure counted.
char16_t* JsonWrite(char16_t* out, const JSON_VALUE* value, uint32_t flags, uint32_t depth);

// The escaped form of `length` units of `string`, without quotes or terminator.
// With a null `out` it only counts. Only JSON_BUILD_ESCAPE_NON_ASCII counts of
// the flags. Unpaired surrogates are always escaped. A count that would pass
// 32 bits is answered with JSON_MEASURE_OVERFLOW.
uint32_t JsonEscapeString(char16_t* out, const char16_t* string, uint32_t length, uint32_t flags);

// How many units from string[0] on, of at most `length`, the escaper copies as
// they are: unit by unit, and on x86 in aligned blocks of eight (the string
// need not be terminated: every block read holds one of its units).
uint32_t JsonPlainRunUnits(const char16_t* string, uint32_t length, bool escapeNonAscii);
#if defined(__SSE2__)
uint32_t JsonPlainRunSse2(const char16_t* string, uint32_t length, bool escapeNonAscii);
#endif
