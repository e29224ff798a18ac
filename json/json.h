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

// count elements in document order; an empty array has null items.
struct JSON_ARRAY {
    uint32_t count;
    JSON_VALUE** items;
};

// count members in document order, duplicates kept; key i names value i.
// An empty object has null keys and values.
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
// "(inside)" marks a code that is never returned by JsonParse: it only steers
// JsonParseValue from one form to the next (JSON_ERROR_INVALID_CHARACTER only
// steers the string scanner to its closing quote).
typedef int32_t JSON_RESULT;
constexpr JSON_RESULT JSON_ERROR_SUCCESS = 0x20000000;
constexpr JSON_RESULT JSON_ERROR_FAILURE = JSON_RESULT(0xA0000000);                 // never raised
constexpr JSON_RESULT JSON_ERROR_NULL_EXPECTED = JSON_RESULT(0xA0000001);           // "nul" (inside)
constexpr JSON_RESULT JSON_ERROR_BOOLEAN_EXPECTED = JSON_RESULT(0xA0000002);        // "tru" (inside)
constexpr JSON_RESULT JSON_ERROR_DIGIT_EXPECTED = JSON_RESULT(0xA0000003);          // "-", "1.", "1e+"
constexpr JSON_RESULT JSON_ERROR_UNEXPECTED = JSON_RESULT(0xA0000004);              // a 128-digit number
constexpr JSON_RESULT JSON_ERROR_HEX_DIGIT_EXPECTED = JSON_RESULT(0xA0000005);      // "\u12G4"
constexpr JSON_RESULT JSON_ERROR_INVALID_ESCAPE_CHARACTER = JSON_RESULT(0xA0000006);  // "\x"
constexpr JSON_RESULT JSON_ERROR_INVALID_CHARACTER = JSON_RESULT(0xA0000007);       // (inside strings)
constexpr JSON_RESULT JSON_ERROR_INSUFFICIENT_MEMORY = JSON_RESULT(0xA0000008);     // no block; too deep
constexpr JSON_RESULT JSON_ERROR_STRING_END_EXPECTED = JSON_RESULT(0xA0000009);     // "abc
constexpr JSON_RESULT JSON_ERROR_STRING_BEGIN_EXPECTED = JSON_RESULT(0xA000000A);   // {1:2}
constexpr JSON_RESULT JSON_ERROR_ARRAY_TOKEN_EXPECTED = JSON_RESULT(0xA000000B);    // [1 2]
constexpr JSON_RESULT JSON_ERROR_ARRAY_BEGIN_EXPECTED = JSON_RESULT(0xA000000C);    // (inside)
constexpr JSON_RESULT JSON_ERROR_OBJECT_TOKEN_EXPECTED = JSON_RESULT(0xA000000D);   // {"a":1 "b":2}
constexpr JSON_RESULT JSON_ERROR_OBJECT_COLON_EXPECTED = JSON_RESULT(0xA000000E);   // {"a" 1}
constexpr JSON_RESULT JSON_ERROR_OBJECT_BEGIN_EXPECTED = JSON_RESULT(0xA000000F);   // (inside)
constexpr JSON_RESULT JSON_ERROR_VALUE_EXPECTED = JSON_RESULT(0xA0000010);          // "", "+1", [1,]
constexpr JSON_RESULT JSON_ERROR_EOF_EXPECTED = JSON_RESULT(0xA0000011);            // "1 2"
constexpr JSON_RESULT JSON_ERROR_UNKNOWN = JSON_RESULT(0xA0FFFFFF);                 // build of 1e400

// The symbolic name of a result, "<unknown>" outside the table. Never null;
// a constant string the caller does not release.
const char* JsonErrorName(JSON_RESULT result);

// ---------------------------------------------------------------- trees

// Arrays and objects nest at most this deep; deeper input fails with
// JSON_ERROR_INSUFFICIENT_MEMORY, before the stack could run out.
constexpr uint32_t JSON_MAX_DEPTH = 10000;

// Releases the tree held in `*value` and leaves `*value` null. Null is fine;
// the shared literals are recognised and left alone.
void JsonFree(JSON_VALUE** value);

// Length in units of a string made by the parser (its units may hold U+0000).
uint32_t JsonStringLength(const char16_t* string);

// Parses one document: a value with nothing but whitespace around it.
//   text  a NUL-terminated UTF-16 text, read only.
//   root  out: the tree, owned by the caller and released with JsonFree.
//         Written only on success; after JSON_ERROR_EOF_EXPECTED it is null.
JSON_RESULT JsonParse(const char16_t* text, JSON_VALUE** root);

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
