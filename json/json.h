// json.h - the JSON library: value trees, the parser, the serializer.
// All text is UTF-16 (char16_t). Every block comes from the allocator interface
// (runtime/mem.h). The library never prints, exits or throws: each operation
// returns a JSON_RESULT and delivers its product through an out-parameter that
// is written only on success; a failing operation leaves nothing allocated.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------- values

typedef uint32_t JSON_TYPE;
constexpr JSON_TYPE JSON_TYPE_NULL = 0;
constexpr JSON_TYPE JSON_TYPE_BOOLEAN = 1;
constexpr JSON_TYPE JSON_TYPE_NUMBER = 2;
constexpr JSON_TYPE JSON_TYPE_STRING = 3;
constexpr JSON_TYPE JSON_TYPE_ARRAY = 4;
constexpr JSON_TYPE JSON_TYPE_OBJECT = 5;

struct JSON_ARRAY;
struct JSON_OBJECT;

// One value. Strings (payload and object keys) are parser-made strings: the
// units are NUL-terminated and also carry their length (JsonStringLength), so
// a string may hold U+0000.
struct JSON_VALUE {
    JSON_TYPE type;
    union {
        double number;
        uint8_t boolean;  // 0 is false, anything else true
        char16_t* string;
        JSON_ARRAY* array;
        JSON_OBJECT* object;
    };
};

// count elements in document order; an empty array has null items. An array's
// items lie in its record's block, and so does the record of every element
// that is not a shared literal: all are released with the block.
struct JSON_ARRAY {
    uint32_t count;
    JSON_VALUE** items;
};

// count members in document order, duplicates kept; key i names value i.
// An empty object has null keys and values. An object's keys and values lie in
// its record's block, and so does the record of every value that is not a
// shared literal: all are released with the block (each key is a block).
struct JSON_OBJECT {
    uint32_t count;
    char16_t** keys;
    JSON_VALUE** values;
};

// The shared literals: every null, true and false of every tree points here.
// Borrowed by the trees; never written, never released.
extern const JSON_VALUE JSON_NULL_VALUE;
extern const JSON_VALUE JSON_TRUE_VALUE;
extern const JSON_VALUE JSON_FALSE_VALUE;

// ---------------------------------------------------------------- results

// Success is bit 29 alone; every failure is 0xA0000000 + n, negative as a
// signed number, so callers that only pass a failure on test the sign.
typedef int32_t JSON_RESULT;

// Where a code comes from, for the sample input of its row.
enum JSON_RESULT_SOURCE {
    JSON_FROM_PARSE,    // JsonParse returns it for the sample
    JSON_FROM_NESTING,  // JsonParse returns it for JSON_MAX_DEPTH + 1 nested arrays (no sample)
    JSON_FROM_BUILD,    // the sample parses, and JsonBuild returns it
    JSON_FROM_INSIDE,   // only steers the parser from one form to the next; JsonParse
                        // never returns it (the sample is where a form parser meets it)
    JSON_FROM_NOWHERE,  // raised by no operation; it has a name only
};

// Every result code, once: X(name, value, source, sample). The constants, the
// names JsonErrorName gives and the rows the tests walk all come from here.
#define JSON_RESULT_TABLE(X)                                                               \
    X(JSON_ERROR_SUCCESS, 0x20000000, JSON_FROM_PARSE, u"[]")                              \
    X(JSON_ERROR_FAILURE, 0xA0000000, JSON_FROM_NOWHERE, nullptr)                          \
    X(JSON_ERROR_NULL_EXPECTED, 0xA0000001, JSON_FROM_INSIDE, u"nul")                      \
    X(JSON_ERROR_BOOLEAN_EXPECTED, 0xA0000002, JSON_FROM_INSIDE, u"tru")                   \
    X(JSON_ERROR_DIGIT_EXPECTED, 0xA0000003, JSON_FROM_PARSE, u"1e+")                      \
    X(JSON_ERROR_UNEXPECTED, 0xA0000004, JSON_FROM_PARSE, JSON_SAMPLE_128_DIGITS)          \
    X(JSON_ERROR_HEX_DIGIT_EXPECTED, 0xA0000005, JSON_FROM_PARSE, u"\"\\u12G4\"")          \
    X(JSON_ERROR_INVALID_ESCAPE_CHARACTER, 0xA0000006, JSON_FROM_PARSE, u"\"\\x\"")        \
    X(JSON_ERROR_INVALID_CHARACTER, 0xA0000007, JSON_FROM_INSIDE, u"\t")                   \
    X(JSON_ERROR_INSUFFICIENT_MEMORY, 0xA0000008, JSON_FROM_NESTING, nullptr)              \
    X(JSON_ERROR_STRING_END_EXPECTED, 0xA0000009, JSON_FROM_PARSE, u"\"abc")               \
    X(JSON_ERROR_STRING_BEGIN_EXPECTED, 0xA000000A, JSON_FROM_PARSE, u"{1:2}")             \
    X(JSON_ERROR_ARRAY_TOKEN_EXPECTED, 0xA000000B, JSON_FROM_PARSE, u"[1 2]")              \
    X(JSON_ERROR_ARRAY_BEGIN_EXPECTED, 0xA000000C, JSON_FROM_INSIDE, u"1")                 \
    X(JSON_ERROR_OBJECT_TOKEN_EXPECTED, 0xA000000D, JSON_FROM_PARSE, u"{\"a\":1 \"b\":2}") \
    X(JSON_ERROR_OBJECT_COLON_EXPECTED, 0xA000000E, JSON_FROM_PARSE, u"{\"a\" 1}")         \
    X(JSON_ERROR_OBJECT_BEGIN_EXPECTED, 0xA000000F, JSON_FROM_INSIDE, u"[]")               \
    X(JSON_ERROR_VALUE_EXPECTED, 0xA0000010, JSON_FROM_PARSE, u"[1,]")                     \
    X(JSON_ERROR_EOF_EXPECTED, 0xA0000011, JSON_FROM_PARSE, u"1 2")                        \
    X(JSON_ERROR_UNKNOWN, 0xA0FFFFFF, JSON_FROM_BUILD, u"[1e400]")

// A numeral of 128 digits: one unit past the longest that parses.
#define JSON_SAMPLE_128_DIGITS                                          \
    u"1111111111111111111111111111111111111111111111111111111111111111" \
    u"1111111111111111111111111111111111111111111111111111111111111111"

#define JSON_RESULT_CONSTANT(name, value, source, sample) constexpr JSON_RESULT name = JSON_RESULT(value);
JSON_RESULT_TABLE(JSON_RESULT_CONSTANT)
#undef JSON_RESULT_CONSTANT

// One row of the table.
struct JSON_RESULT_ROW {
    JSON_RESULT code;
    const char* name;
    JSON_RESULT_SOURCE source;
    const char16_t* sample;  // null where no short text shows it
};

#define JSON_RESULT_ROW_OF(name, value, source, sample) {name, #name, source, sample},
inline constexpr JSON_RESULT_ROW JSON_RESULT_ROWS[] = {JSON_RESULT_TABLE(JSON_RESULT_ROW_OF)};
#undef JSON_RESULT_ROW_OF
inline constexpr uint32_t JSON_RESULT_COUNT = sizeof JSON_RESULT_ROWS / sizeof JSON_RESULT_ROWS[0];

// The failures are 0xA0000000 + n with no gap, then JSON_ERROR_UNKNOWN: a
// row added in the wrong place, or a value mistyped, stops the build.
constexpr bool JsonResultRowsInOrder() {
    if (JSON_RESULT_ROWS[0].code != JSON_ERROR_SUCCESS) return false;
    for (uint32_t i = 1; i + 1 < JSON_RESULT_COUNT; i++) {
        if (uint32_t(JSON_RESULT_ROWS[i].code) != 0xA0000000u + (i - 1)) return false;
    }
    return JSON_RESULT_ROWS[JSON_RESULT_COUNT - 1].code == JSON_ERROR_UNKNOWN;
}
static_assert(JsonResultRowsInOrder(), "the result table holds success, the failures in order, then unknown");

// The symbolic name of a result, "<unknown>" outside the table. Never null;
// a constant string the caller does not release.
const char* JsonErrorName(JSON_RESULT result);

// ---------------------------------------------------------------- trees

// Arrays and objects nest at most this deep; deeper input fails with
// JSON_ERROR_INSUFFICIENT_MEMORY, before the stack could run out. Each
// recursion of the library (parse, measure, write, release) takes at most
// JSON_STACK_PER_LEVEL bytes of stack per level in any build (about 600 when
// optimised, 900 under AddressSanitizer), so a caller can tell how many
// levels its stack holds (JsonParseWithin).
constexpr uint32_t JSON_STACK_PER_LEVEL = 2048;
constexpr uint32_t JSON_MAX_DEPTH = 10000;

// Releases the tree held in `*value` and leaves `*value` null. Null is fine;
// the shared literals are recognised and left alone. The root's record is a
// block of its own; every other lies in its container's block.
void JsonFree(JSON_VALUE** value);

// Length in units of a string made by the parser (its units may hold U+0000).
uint32_t JsonStringLength(const char16_t* string);

// Parses one document: a value with nothing but whitespace around it.
//   text  a NUL-terminated UTF-16 text, read only.
//   root  out: the tree, owned by the caller and released with JsonFree.
//         Written only on success; after JSON_ERROR_EOF_EXPECTED it is null.
JSON_RESULT JsonParse(const char16_t* text, JSON_VALUE** root);

// JsonParse with arrays and objects nested at most `levels` deep (at most
// JSON_MAX_DEPTH), for a caller whose stack holds fewer levels; deeper input
// fails with JSON_ERROR_INSUFFICIENT_MEMORY.
JSON_RESULT JsonParseWithin(const char16_t* text, uint32_t levels, JSON_VALUE** root);

// ---------------------------------------------------------------- building

constexpr uint32_t JSON_BUILD_ESCAPE_NON_ASCII = 1;  // U+0080 and above as \u escapes
constexpr uint32_t JSON_BUILD_PRETTY = 2;            // line feeds and four-space indentation

// Serializes a tree: measures it, allocates once, writes.
//   root  the tree, read only; never null.
//   text  out: a new NUL-terminated text, owned by the caller and released
//         with MemFree. Written only on success.
// JSON_ERROR_UNKNOWN for a tree that holds an infinity (no JSON text for it)
// or a root of no known type; JSON_ERROR_INSUFFICIENT_MEMORY when the text
// would pass 32 bits or no block can be had. Either way nothing is allocated.
JSON_RESULT JsonBuild(const JSON_VALUE* root, uint32_t flags, char16_t** text);
// JsonBuild, and the text's length, which its measuring pass found:
//   units  out: the units before the terminator; written only on success.
JSON_RESULT JsonBuildCounted(const JSON_VALUE* root, uint32_t flags, char16_t** text, uint32_t* units);
