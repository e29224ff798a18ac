// test_json_parse.cpp - the parser: result codes, end positions, trees, numbers,
// strings, containers, nesting and allocation failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "json/json.h"
#include "json/json_internal.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "runtime/mem_heap.h"
#include "runtime/ptr_vector.h"
#include "tests/test_support.h"

// ---------------------------------------------------------------- helpers

static std::u16string Repeat(const std::u16string& piece, uint32_t times) {
    // Reserves piece.size() * times units first, so the loop appends without regrowing the buffer.
    // A times of zero gives an empty string. For example, Repeat(u"1", 127) is the 127-digit
    // numeral that NumeralLength parses.
    std::u16string text;
    text.reserve(piece.size() * times);
    for (uint32_t i = 0; i < times; i++)
        text += piece;
    return text;
}

// Each char becomes one char16_t of the same value. Callers pass only ASCII digits, brackets,
// quotes and keys, so every unit maps to the character it came from.
static std::u16string Ascii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The double's bytes are copied whole into a uint64_t, so comparisons are bit for bit. 0.0 and
// -0.0 differ (0x0000000000000000 against 0x8000000000000000), which the zero rows of NUMBER_CASES
// depend on. A NaN would also compare equal to itself here.
static uint64_t Bits(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A readable picture of a tree, written by hand in the expectations: strings
// show every unit their length holds, non-ASCII and U+0000 as \uXXXX.
static std::string Dump(const JSON_VALUE* value);

static std::string DumpString(const char16_t* string) {
    std::string text = "\"";
    uint32_t length = JsonStringLength(string);
    for (uint32_t i = 0; i < length; i++) {
        char16_t unit = string[i];
        if (unit >= 0x20 && unit < 0x7F && unit != u'"' && unit != u'\\') {
            text += char(unit);
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04X", unsigned(unit));
            text += escape;
        }
    }
    // Parser-made strings carry both a length and a terminator: the unit just past the counted
    // ones must be U+0000, even when U+0000 also appears inside.
    EXPECT_EQ(string[length], u'\0') << "a parser-made string stays NUL-terminated";
    return text + "\"";
}

// Recurses through the tree and checks shape rules as it goes. Null and boolean values must be the
// shared static records, never fresh ones. Numbers print with %.17g, so 1 prints as "1" and the
// expectation "[1,2,3]" stays short while distinct doubles still print differently.
static std::string Dump(const JSON_VALUE* value) {
    switch (value->type) {
        case JSON_TYPE_NULL:
            EXPECT_EQ(value, &JSON_NULL_VALUE);
            return "null";
        case JSON_TYPE_BOOLEAN:
            EXPECT_TRUE(value == &JSON_TRUE_VALUE || value == &JSON_FALSE_VALUE);
            return value->boolean ? "true" : "false";
        case JSON_TYPE_NUMBER: {
            char number[32];
            snprintf(number, sizeof number, "%.17g", value->number);
            return number;
        }
        case JSON_TYPE_STRING:
            return DumpString(value->string);
        case JSON_TYPE_ARRAY: {
            // An empty array owns no item block: its items pointer must be null, not a zero-length
            // allocation.
            if (value->array->count == 0) {
                EXPECT_EQ(value->array->items, nullptr);
            }
            std::string text = "[";
            for (uint32_t i = 0; i < value->array->count; i++) {
                if (i > 0) text += ",";
                text += Dump(value->array->items[i]);
            }
            return text + "]";
        }
        case JSON_TYPE_OBJECT: {
            const JSON_OBJECT* object = value->object;
            // Likewise, an empty object holds neither a key block nor a value block.
            if (object->count == 0) {
                EXPECT_EQ(object->keys, nullptr);
                EXPECT_EQ(object->values, nullptr);
            }
            std::string text = "{";
            for (uint32_t i = 0; i < object->count; i++) {
                if (i > 0) text += ",";
                text += DumpString(object->keys[i]) + ":" + Dump(object->values[i]);
            }
            return text + "}";
        }
    }
    // Only a type outside the six handled cases gets here. The failure is recorded, and "?" makes
    // the caller's string comparison fail as well.
    ADD_FAILURE() << "type " << value->type;
    return "?";
}

// ---------------------------------------------------------------- result codes

struct PARSE_CASE {
    // The name labels the row in SCOPED_TRACE, text is a NUL-terminated UTF-16 document, and
    // expected is JsonParse's result for it.
    const char* name;
    const char16_t* text;
    JSON_RESULT expected;
};

// Whitespace is exactly space, tab, CR and LF: a byte order mark, a no-break space, a vertical tab
// and a form feed are all refused. A value that ends early and is followed by more text gives
// EOF_EXPECTED ("nullx", "0123", "0x1F"). A cut literal such as "nul" gives VALUE_EXPECTED, and a
// minus commits the parser to a number, so "-Infinity" gives DIGIT_EXPECTED.
static const PARSE_CASE PARSE_CASES[] = {
    // whole documents
    {"empty_text", u"", JSON_ERROR_VALUE_EXPECTED},
    {"whitespace_only", u" \t\r\n", JSON_ERROR_VALUE_EXPECTED},
    {"byte_order_mark", u"\xFEFF{}", JSON_ERROR_VALUE_EXPECTED},
    {"no_break_space_before",
     u"\x00A0"
     u"1",
     JSON_ERROR_VALUE_EXPECTED},
    {"two_values", u"1 2", JSON_ERROR_EOF_EXPECTED},
    {"array_then_text", u"[1]  x", JSON_ERROR_EOF_EXPECTED},
    {"whitespace_around", u" \t\r\n{\"a\" : [ 1 , 2 ] }\n\r\t ", JSON_ERROR_SUCCESS},
    // literals
    {"null", u"null", JSON_ERROR_SUCCESS},
    {"true", u"true", JSON_ERROR_SUCCESS},
    {"false", u"false", JSON_ERROR_SUCCESS},
    {"literal_in_whitespace", u"\t\n\r null \t\n\r", JSON_ERROR_SUCCESS},
    {"vertical_tab_before", u"\vnull", JSON_ERROR_VALUE_EXPECTED},
    {"vertical_tab_after", u"null\v", JSON_ERROR_EOF_EXPECTED},
    {"form_feed_before", u"\ftrue", JSON_ERROR_VALUE_EXPECTED},
    {"form_feed_after", u"false\f", JSON_ERROR_EOF_EXPECTED},
    {"nullx", u"nullx", JSON_ERROR_EOF_EXPECTED},
    {"true1", u"true1", JSON_ERROR_EOF_EXPECTED},
    {"falsey", u"falsey", JSON_ERROR_EOF_EXPECTED},
    {"capital_null", u"Null", JSON_ERROR_VALUE_EXPECTED},
    {"capital_true", u"TRUE", JSON_ERROR_VALUE_EXPECTED},
    {"short_null", u"nul", JSON_ERROR_VALUE_EXPECTED},
    {"short_false", u"fals", JSON_ERROR_VALUE_EXPECTED},
    // numbers
    {"minus_alone", u"-", JSON_ERROR_DIGIT_EXPECTED},
    {"minus_letter", u"-x", JSON_ERROR_DIGIT_EXPECTED},
    {"minus_space_digit", u"- 1", JSON_ERROR_DIGIT_EXPECTED},
    {"point_no_digit", u"1.", JSON_ERROR_DIGIT_EXPECTED},
    {"point_then_exponent", u"1.e5", JSON_ERROR_DIGIT_EXPECTED},
    {"exponent_no_digit", u"1e", JSON_ERROR_DIGIT_EXPECTED},
    {"exponent_sign_no_digit", u"1e+", JSON_ERROR_DIGIT_EXPECTED},
    {"capital_exponent_minus", u"1E-", JSON_ERROR_DIGIT_EXPECTED},
    {"leading_plus", u"+1", JSON_ERROR_VALUE_EXPECTED},
    {"leading_point", u".5", JSON_ERROR_VALUE_EXPECTED},
    {"leading_zero", u"0123", JSON_ERROR_EOF_EXPECTED},
    {"minus_leading_zero", u"-01", JSON_ERROR_EOF_EXPECTED},
    {"hex_number", u"0x1F", JSON_ERROR_EOF_EXPECTED},
    {"infinity_word", u"Infinity", JSON_ERROR_VALUE_EXPECTED},
    {"minus_infinity_word", u"-Infinity", JSON_ERROR_DIGIT_EXPECTED},
    {"fullwidth_digit", u"\xFF11", JSON_ERROR_VALUE_EXPECTED},
    {"number_forms", u"[0,-0,1E+2,1e-2,0.5,-12.25e3,10E2]", JSON_ERROR_SUCCESS},
    // strings
    {"empty_string", u"\"\"", JSON_ERROR_SUCCESS},
    {"unterminated", u"\"abc", JSON_ERROR_STRING_END_EXPECTED},
    {"raw_tab", u"\"a\tb\"", JSON_ERROR_STRING_END_EXPECTED},
    {"raw_line_feed", u"\"a\nb\"", JSON_ERROR_STRING_END_EXPECTED},
    {"raw_delete",
     u"\"a\x7F"
     u"b\"",
     JSON_ERROR_STRING_END_EXPECTED},
    {"escaped_delete", u"\"\\u007f\"", JSON_ERROR_SUCCESS},
    {"escape_x", u"\"\\x\"", JSON_ERROR_INVALID_ESCAPE_CHARACTER},
    {"escape_apostrophe", u"\"\\'\"", JSON_ERROR_INVALID_ESCAPE_CHARACTER},
    {"escape_capital_u", u"\"\\U0041\"", JSON_ERROR_INVALID_ESCAPE_CHARACTER},
    {"escape_zero", u"\"\\0\"", JSON_ERROR_INVALID_ESCAPE_CHARACTER},
    {"escape_non_ascii", u"\"\\\x00E9\"", JSON_ERROR_INVALID_ESCAPE_CHARACTER},
    {"backslash_at_end", u"\"\\", JSON_ERROR_INVALID_ESCAPE_CHARACTER},
    {"bad_hex_digit", u"\"\\u12G4\"", JSON_ERROR_HEX_DIGIT_EXPECTED},
    {"short_hex", u"\"\\u12\"", JSON_ERROR_HEX_DIGIT_EXPECTED},
    {"single_quotes", u"'a'", JSON_ERROR_VALUE_EXPECTED},
    // arrays
    {"empty_array", u"[]", JSON_ERROR_SUCCESS},
    {"empty_array_blank", u"[ \t\n\r]", JSON_ERROR_SUCCESS},
    {"nested_empty", u"[[[]]]", JSON_ERROR_SUCCESS},
    {"trailing_comma", u"[1,]", JSON_ERROR_VALUE_EXPECTED},
    {"leading_comma", u"[,1]", JSON_ERROR_VALUE_EXPECTED},
    {"double_comma", u"[1,,2]", JSON_ERROR_VALUE_EXPECTED},
    {"missing_comma", u"[1 2]", JSON_ERROR_ARRAY_TOKEN_EXPECTED},
    {"open_bracket", u"[", JSON_ERROR_VALUE_EXPECTED},
    {"open_after_element", u"[1", JSON_ERROR_ARRAY_TOKEN_EXPECTED},
    {"array_minus", u"[-]", JSON_ERROR_DIGIT_EXPECTED},
    {"array_point", u"[1.]", JSON_ERROR_DIGIT_EXPECTED},
    {"array_open_object", u"[{]", JSON_ERROR_STRING_BEGIN_EXPECTED},
    {"inner_trailing_comma", u"[[1,]", JSON_ERROR_VALUE_EXPECTED},
    {"closing_brace", u"[1}", JSON_ERROR_ARRAY_TOKEN_EXPECTED},
    {"closing_alone", u"]", JSON_ERROR_VALUE_EXPECTED},
    // objects
    {"empty_object", u"{}", JSON_ERROR_SUCCESS},
    {"empty_object_blank", u"{ \n}", JSON_ERROR_SUCCESS},
    {"missing_colon", u"{\"a\" 1}", JSON_ERROR_OBJECT_COLON_EXPECTED},
    {"missing_value", u"{\"a\":}", JSON_ERROR_VALUE_EXPECTED},
    {"member_trailing_comma", u"{\"a\":1,}", JSON_ERROR_STRING_BEGIN_EXPECTED},
    {"missing_member_comma", u"{\"a\":1 \"b\":2}", JSON_ERROR_OBJECT_TOKEN_EXPECTED},
    {"bare_key", u"{a:1}", JSON_ERROR_STRING_BEGIN_EXPECTED},
    {"number_key", u"{1:2}", JSON_ERROR_STRING_BEGIN_EXPECTED},
    {"open_brace", u"{", JSON_ERROR_STRING_BEGIN_EXPECTED},
    {"open_after_key", u"{\"a\"", JSON_ERROR_OBJECT_COLON_EXPECTED},
    {"open_after_value", u"{\"a\":1", JSON_ERROR_OBJECT_TOKEN_EXPECTED},
    {"bad_key_escape", u"{\"\\q\":1}", JSON_ERROR_INVALID_ESCAPE_CHARACTER},
    {"closing_bracket", u"{\"a\":1]", JSON_ERROR_OBJECT_TOKEN_EXPECTED},
    {"equals_for_colon", u"{\"a\"=1}", JSON_ERROR_OBJECT_COLON_EXPECTED},
};

// The live block count is taken once, and every row must return to it, so each failing parse must
// release whatever part of the tree it had built.
TEST(JsonParse, ResultCodes) {
    uint32_t live = MemLiveBlocks();
    for (const PARSE_CASE& c : PARSE_CASES) {
        SCOPED_TRACE(c.name);
        // Starting from null lets the later JsonFree run on every row, whether or not the parse
        // wrote a root.
        JSON_VALUE* root = nullptr;
        JSON_RESULT result = JsonParse(c.text, &root);
        EXPECT_EQ(result, c.expected) << JsonErrorName(result);
        if (result == JSON_ERROR_SUCCESS) {
            EXPECT_NE(root, nullptr);
        } else {
            EXPECT_EQ(root, nullptr) << "the root is written only on success (null after EOF_EXPECTED)";
        }
        // JsonFree runs on every row. On a failed row it gets null and leaves null, as
        // FreeReleasesOnlyWhatTheTreeOwns checks.
        JsonFree(&root);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

// ---------------------------------------------------------------- end positions

enum PARSE_ROUTINE {
    // Picks the internal routine that RunRoutine calls. ROUTINE_VALUE is the dispatcher that
    // chooses among the others by the first non-blank unit.
    ROUTINE_VALUE,
    ROUTINE_NULL,
    ROUTINE_BOOLEAN,
    ROUTINE_NUMBER,
    ROUTINE_STRING,
    ROUTINE_ARRAY,
    ROUTINE_OBJECT,
    ROUTINE_SCAN_CHAR,
    ROUTINE_HEX_DIGIT,
};

// Marks a row whose routine must leave the end pointer alone. EndPositions then checks that the
// pointer still holds its sentinel address.
constexpr int END_NOT_WRITTEN = -1;

// One call of one internal routine: the text it is given, the result it must give, and where it
// must leave the end.
struct END_CASE {
    const char* name;
    PARSE_ROUTINE routine;
    const char16_t* text;
    JSON_RESULT expected;
    int end;  // offset into text, or END_NOT_WRITTEN
};

// Literals and strings skip whitespace on both sides: in "  null \t x" the end lands on x at
// offset 9. Numbers skip none. On failure, the end marks the unit that stopped the parse; in
// "1e+x" that is x at offset 3. A failed boolean leaves the end unwritten.
static const END_CASE END_CASES[] = {
    // literals
    {"null_skips_after", ROUTINE_NULL, u"  null \t x", JSON_ERROR_SUCCESS, 9},
    {"null_failure_at_start", ROUTINE_NULL, u"  nul", JSON_ERROR_NULL_EXPECTED, 2},
    {"nullx_stops_at_x", ROUTINE_NULL, u"nullx", JSON_ERROR_SUCCESS, 4},
    {"true_skips_after", ROUTINE_BOOLEAN, u" true  ,", JSON_ERROR_SUCCESS, 7},
    {"false_skips_after", ROUTINE_BOOLEAN, u"false\n]", JSON_ERROR_SUCCESS, 6},
    {"boolean_failure", ROUTINE_BOOLEAN, u"tru", JSON_ERROR_BOOLEAN_EXPECTED, END_NOT_WRITTEN},
    // numbers: no whitespace skipped on either side
    {"number_stops_before_space", ROUTINE_NUMBER, u"123 ", JSON_ERROR_SUCCESS, 3},
    {"number_leading_zero", ROUTINE_NUMBER, u"0123", JSON_ERROR_SUCCESS, 1},
    {"number_full_form", ROUTINE_NUMBER, u"-1.5E+3]", JSON_ERROR_SUCCESS, 7},
    {"number_leading_space", ROUTINE_NUMBER, u" 1", JSON_ERROR_DIGIT_EXPECTED, 0},
    {"number_minus_letter", ROUTINE_NUMBER, u"-x", JSON_ERROR_DIGIT_EXPECTED, 1},
    {"number_point", ROUTINE_NUMBER, u"1.", JSON_ERROR_DIGIT_EXPECTED, 2},
    {"number_point_exponent", ROUTINE_NUMBER, u"1.e5", JSON_ERROR_DIGIT_EXPECTED, 2},
    {"number_exponent", ROUTINE_NUMBER, u"1e", JSON_ERROR_DIGIT_EXPECTED, 2},
    {"number_exponent_sign", ROUTINE_NUMBER, u"1e+x", JSON_ERROR_DIGIT_EXPECTED, 3},
    // value dispatch
    {"value_number", ROUTINE_VALUE, u"  12 ,", JSON_ERROR_SUCCESS, 4},
    {"value_literal", ROUTINE_VALUE, u"  null ,", JSON_ERROR_SUCCESS, 7},
    {"value_string", ROUTINE_VALUE, u" \"a\" ,", JSON_ERROR_SUCCESS, 4},
    {"value_nothing", ROUTINE_VALUE, u"  x", JSON_ERROR_VALUE_EXPECTED, 2},
    {"value_plus", ROUTINE_VALUE, u" +1", JSON_ERROR_VALUE_EXPECTED, 1},
    {"value_minus_space", ROUTINE_VALUE, u" - 1", JSON_ERROR_DIGIT_EXPECTED, 2},
    {"value_bad_string", ROUTINE_VALUE, u" \"ab", JSON_ERROR_STRING_END_EXPECTED, 4},
    {"value_bad_element", ROUTINE_VALUE, u" [1,]", JSON_ERROR_VALUE_EXPECTED, 4},
    // strings
    {"string_empty", ROUTINE_STRING, u"\"\" ", JSON_ERROR_SUCCESS, 2},
    {"string_leading_space", ROUTINE_STRING, u" \t\"a\" ", JSON_ERROR_SUCCESS, 5},
    {"string_escaped_quote", ROUTINE_STRING, u"\"a\\\"b\"x", JSON_ERROR_SUCCESS, 6},
    {"string_no_quote", ROUTINE_STRING, u"  x", JSON_ERROR_STRING_BEGIN_EXPECTED, 2},
    {"string_runs_out", ROUTINE_STRING, u"\"abc", JSON_ERROR_STRING_END_EXPECTED, 4},
    {"string_raw_tab", ROUTINE_STRING, u"\"a\tb\"", JSON_ERROR_STRING_END_EXPECTED, 2},
    {"string_raw_delete", ROUTINE_STRING, u"\"ab\x7F\"", JSON_ERROR_STRING_END_EXPECTED, 3},
    {"string_bad_escape", ROUTINE_STRING, u"\"a\\x\"", JSON_ERROR_INVALID_ESCAPE_CHARACTER, 3},
    {"string_backslash_last", ROUTINE_STRING, u"\"\\", JSON_ERROR_INVALID_ESCAPE_CHARACTER, 2},
    {"string_bad_hex", ROUTINE_STRING, u"\"\\u12G4\"", JSON_ERROR_HEX_DIGIT_EXPECTED, 5},
    {"string_short_hex", ROUTINE_STRING, u"\"\\u12\"", JSON_ERROR_HEX_DIGIT_EXPECTED, 5},
    {"string_hex_at_end", ROUTINE_STRING, u"\"\\u", JSON_ERROR_HEX_DIGIT_EXPECTED, 3},
    // one character of a string body
    {"char_raw", ROUTINE_SCAN_CHAR, u"ab", JSON_ERROR_SUCCESS, 1},
    {"char_escape", ROUTINE_SCAN_CHAR, u"\\nb", JSON_ERROR_SUCCESS, 2},
    {"char_unicode_escape", ROUTINE_SCAN_CHAR, u"\\u00411", JSON_ERROR_SUCCESS, 6},
    {"char_quote", ROUTINE_SCAN_CHAR, u"\"", JSON_ERROR_INVALID_CHARACTER, 0},
    {"char_control", ROUTINE_SCAN_CHAR, u"\x1F", JSON_ERROR_INVALID_CHARACTER, 0},
    {"char_delete", ROUTINE_SCAN_CHAR, u"\x7F", JSON_ERROR_INVALID_CHARACTER, 0},
    {"char_end_of_text", ROUTINE_SCAN_CHAR, u"", JSON_ERROR_INVALID_CHARACTER, 0},
    {"char_bad_escape", ROUTINE_SCAN_CHAR, u"\\a", JSON_ERROR_INVALID_ESCAPE_CHARACTER, 1},
    {"char_bad_hex", ROUTINE_SCAN_CHAR, u"\\u00G0", JSON_ERROR_HEX_DIGIT_EXPECTED, 4},
    {"hex_digit", ROUTINE_HEX_DIGIT, u"fz", JSON_ERROR_SUCCESS, 1},
    {"hex_not_digit", ROUTINE_HEX_DIGIT, u"g", JSON_ERROR_HEX_DIGIT_EXPECTED, 0},
    {"hex_quote", ROUTINE_HEX_DIGIT, u"\"", JSON_ERROR_HEX_DIGIT_EXPECTED, 0},
    // arrays
    {"array_after_bracket", ROUTINE_ARRAY, u"[1]  x", JSON_ERROR_SUCCESS, 5},
    {"array_empty", ROUTINE_ARRAY, u" [ ] ,", JSON_ERROR_SUCCESS, 5},
    {"array_no_bracket", ROUTINE_ARRAY, u"  {", JSON_ERROR_ARRAY_BEGIN_EXPECTED, 2},
    {"array_trailing_comma", ROUTINE_ARRAY, u"[1,]", JSON_ERROR_VALUE_EXPECTED, 3},
    {"array_leading_comma", ROUTINE_ARRAY, u"[,1]", JSON_ERROR_VALUE_EXPECTED, 1},
    {"array_missing_comma", ROUTINE_ARRAY, u"[1 2]", JSON_ERROR_ARRAY_TOKEN_EXPECTED, 3},
    {"array_open", ROUTINE_ARRAY, u"[", JSON_ERROR_VALUE_EXPECTED, 1},
    {"array_open_element", ROUTINE_ARRAY, u"[1", JSON_ERROR_ARRAY_TOKEN_EXPECTED, 2},
    {"array_inner_failure", ROUTINE_ARRAY, u"[1, \"ab\tc\"]", JSON_ERROR_STRING_END_EXPECTED, 7},
    // objects
    {"object_after_brace", ROUTINE_OBJECT, u"{} x", JSON_ERROR_SUCCESS, 3},
    {"object_no_brace", ROUTINE_OBJECT, u" [", JSON_ERROR_OBJECT_BEGIN_EXPECTED, 1},
    {"object_missing_colon", ROUTINE_OBJECT, u"{\"a\" 1}", JSON_ERROR_OBJECT_COLON_EXPECTED, 5},
    {"object_missing_value", ROUTINE_OBJECT, u"{\"a\":}", JSON_ERROR_VALUE_EXPECTED, 5},
    {"object_trailing_comma", ROUTINE_OBJECT, u"{\"a\":1,}", JSON_ERROR_STRING_BEGIN_EXPECTED, 7},
    {"object_missing_comma", ROUTINE_OBJECT, u"{\"a\":1 \"b\":2}", JSON_ERROR_OBJECT_TOKEN_EXPECTED, 7},
    {"object_open", ROUTINE_OBJECT, u"{", JSON_ERROR_STRING_BEGIN_EXPECTED, 1},
    {"object_open_key", ROUTINE_OBJECT, u"{\"a\"", JSON_ERROR_OBJECT_COLON_EXPECTED, 4},
    {"object_open_value", ROUTINE_OBJECT, u"{\"a\":1", JSON_ERROR_OBJECT_TOKEN_EXPECTED, 6},
    {"object_bad_key", ROUTINE_OBJECT, u"{\"a\":1, \"b\\x\":2}", JSON_ERROR_INVALID_ESCAPE_CHARACTER, 11},
};

// Runs one routine and releases whatever it made.
static JSON_RESULT RunRoutine(PARSE_ROUTINE routine, const char16_t* text, const char16_t** end) {
    // A routine value that matches no case falls through with this generic failure.
    JSON_RESULT result = JSON_ERROR_FAILURE;
    JSON_VALUE* holder = nullptr;  // takes a container record so that JsonFree releases it
    switch (routine) {
        case ROUTINE_VALUE: {
            JSON_VALUE* value = nullptr;
            // The dispatcher gets the full nesting allowance, so no row here is limited by depth.
            result = JsonParseValue(text, end, &value, JSON_MAX_DEPTH);
            JsonFree(&value);
            break;
        }
        case ROUTINE_NULL:
            result = JsonParseNull(text, end);
            break;
        case ROUTINE_BOOLEAN: {
            // The flag starts at 7, which is neither 0 nor 1, so any write made on a failed parse
            // would show.
            uint8_t flag = 7;
            result = JsonParseBoolean(text, end, &flag);
            // Failure codes compare below zero, here and in StopsInsideLongStrings and
            // ResultTable.
            if (result < 0) {
                EXPECT_EQ(flag, 7) << "the flag is written only on success";
            }
            break;
        }
        case ROUTINE_NUMBER: {
            double number = 0.0;
            result = JsonParseNumber(text, end, &number);
            break;
        }
        case ROUTINE_STRING: {
            char16_t* string = nullptr;
            result = JsonParseString(text, end, &string);
            // On failure, no partial string may be handed back.
            if (result < 0) {
                EXPECT_EQ(string, nullptr);
            }
            // Releases the string on success. On failure the pointer is null.
            JsonStringFree(&string);
            break;
        }
        case ROUTINE_ARRAY: {
            JSON_ARRAY* array = nullptr;
            result = JsonParseArray(text, end, &array, JSON_MAX_DEPTH);
            // A container made by the routine is wrapped in a value record, so the JsonFree below
            // releases it together with its elements and keys.
            if (array != nullptr) {
                EXPECT_EQ(JsonAllocValue(&holder), JSON_ERROR_SUCCESS);
                holder->array = array;
                holder->type = JSON_TYPE_ARRAY;
            }
            break;
        }
        case ROUTINE_OBJECT: {
            JSON_OBJECT* object = nullptr;
            result = JsonParseObject(text, end, &object, JSON_MAX_DEPTH);
            if (object != nullptr) {
                EXPECT_EQ(JsonAllocValue(&holder), JSON_ERROR_SUCCESS);
                holder->object = object;
                holder->type = JSON_TYPE_OBJECT;
            }
            break;
        }
        case ROUTINE_SCAN_CHAR:
            // With a null third argument, the routine only scans one body character and stores no
            // decoded unit.
            result = JsonScanStringChar(text, end, nullptr);
            break;
        case ROUTINE_HEX_DIGIT: {
            uint8_t digit = 0;
            result = JsonParseHexDigit(text, end, &digit);
            break;
        }
    }
    // Null when no container was wrapped; otherwise the whole wrapped tree goes.
    JsonFree(&holder);
    return result;
}

TEST(JsonParse, EndPositions) {
    // A distinct static address that no row's text can share, so any write to the end pointer
    // moves it away from this value.
    static const char16_t sentinel[] = u"";
    uint32_t live = MemLiveBlocks();
    for (const END_CASE& c : END_CASES) {
        SCOPED_TRACE(c.name);
        // Every row starts from the sentinel, so an unwritten end is told apart from one written
        // at offset 0.
        const char16_t* end = sentinel;
        JSON_RESULT result = RunRoutine(c.routine, c.text, &end);
        EXPECT_EQ(result, c.expected) << JsonErrorName(result);
        if (c.end == END_NOT_WRITTEN) {
            EXPECT_EQ(end, sentinel);
        } else {
            // A written end is compared as an offset into the row's own text.
            EXPECT_EQ(end - c.text, c.end);
        }
        // Each routine, whether it succeeds or fails, must give back every block it took.
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

// Runs of raw units are found eight at a time: a unit that ends a string
// (a control unit, a raw U+007F, the closing quote) and an escape are found
// wherever they fall in a long string, on either side of a block's edge.
TEST(JsonParse, StopsInsideLongStrings) {
    struct STOP_CASE {
        const char* name;
        const char16_t* piece;  // what stands among the raw units
        JSON_RESULT expected;
        const char16_t* decoded;  // on success: the piece as the string holds it
        bool closes;              // the piece is the string's closing quote
    };
    const STOP_CASE cases[] = {
        {"raw_delete", u"\x007F", JSON_ERROR_STRING_END_EXPECTED, nullptr, false},
        {"raw_control", u"\x001F", JSON_ERROR_STRING_END_EXPECTED, nullptr, false},
        {"raw_tab", u"\t", JSON_ERROR_STRING_END_EXPECTED, nullptr, false},
        {"escape", u"\\n", JSON_ERROR_SUCCESS, u"\n", false},
        {"escaped_delete", u"\\u007F", JSON_ERROR_SUCCESS, u"\x007F", false},
        {"quote", u"\"", JSON_ERROR_SUCCESS, u"", true},
    };
    // One count covers all six cases and every position of the piece.
    uint32_t live = MemLiveBlocks();
    for (const STOP_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected end offsets show the piece starts at offset 1 + before, just after the
        // opening quote. Moving it from 0 to 24 puts it at every place within three eight-unit
        // blocks and at the start of the next one, including each block edge.
        for (uint32_t before = 0; before <= 24; before++) {
            SCOPED_TRACE(before);
            std::u16string text = TestAmidPlainUnits(before, c.piece, 24, true);
            const char16_t* end = nullptr;
            char16_t* string = nullptr;
            JSON_RESULT result = JsonParseString(text.c_str(), &end, &string);
            EXPECT_EQ(result, c.expected) << JsonErrorName(result);
            if (result < 0) {
                // The failing unit follows the quote and the before plain units, so for before = 8
                // the end is at offset 9.
                EXPECT_EQ(end - text.c_str(), 1 + before);  // at the unit that ended it
            } else if (c.closes) {
                // A quote as the piece closes the string early: the string holds only the before
                // units of 'a', and the end lies just past that quote, at 2 + before.
                EXPECT_TRUE(std::u16string(string) == std::u16string(before, u'a'));
                EXPECT_EQ(end - text.c_str(), 2 + before);
            } else {
                // An escape is decoded in place among the plain units, and the parse runs on to
                // the real closing quote at the end of the text.
                EXPECT_TRUE(std::u16string(string) == TestAmidPlainUnits(before, c.decoded, 24, false));
                EXPECT_EQ(end, text.c_str() + text.size());
            }
            // Called on every pass. A failed parse leaves null here, which JsonStringFree is also
            // given.
            JsonStringFree(&string);
        }
    }
    EXPECT_EQ(MemLiveBlocks(), live);
}

// ---------------------------------------------------------------- trees

struct TREE_CASE {
    const char* name;
    const char16_t* text;
    // Dump's picture of the parsed tree, written by hand.
    const char* tree;
};

static const TREE_CASE TREE_CASES[] = {
    {"literals", u"[null,true,false]", "[null,true,false]"},
    {"elements_in_order", u"[ 1 , 2 , 3 ]", "[1,2,3]"},
    {"nested_arrays", u"[[[]]]", "[[[]]]"},
    {"empty_object", u"{ }", "{}"},
    {"duplicate_keys_kept", u"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
    {"empty_key", u"{\"\":1}", "{\"\":1}"},
    {"members_in_order", u"{\"b\":[],\"a\":{\"c\":null}}", "{\"b\":[],\"a\":{\"c\":null}}"},
    // strings: every escape, unit for unit
    {"simple_escapes", u"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"",
     "\"\\u0022/\\u005C\\u0008\\u000C\\u000A\\u000D\\u0009\""},
    {"hex_either_case", u"[\"\\u00e9\",\"\\u00E9\",\"\x00E9\"]", "[\"\\u00E9\",\"\\u00E9\",\"\\u00E9\"]"},
    {"escaped_pair_kept_as_units", u"\"\\ud83d\\ude00\"", "\"\\uD83D\\uDE00\""},
    {"lone_surrogate_escape", u"\"\\ud800\"", "\"\\uD800\""},
    {"fifth_digit_is_text", u"\"\\u00411\"", "\"A1\""},
    {"raw_units_copied", u"\"\xD83D\xDE00\xDC00\xFFFF\"", "\"\\uD83D\\uDE00\\uDC00\\uFFFF\""},
    {"escaped_delete", u"\"\\u007F\"", "\"\\u007F\""},
    // U+0000 stays, and the string keeps its length
    {"nul_escape_kept", u"\"a\\u0000b\"", "\"a\\u0000b\""},
    {"nul_escape_alone", u"\"\\u0000\"", "\"\\u0000\""},
    {"nul_escape_in_key", u"{\"k\\u0000\":\"\\u0000v\"}", "{\"k\\u0000\":\"\\u0000v\"}"},
};

// JsonFree must also clear the caller's pointer; the null check after it depends on that.
TEST(JsonParse, Trees) {
    uint32_t live = MemLiveBlocks();
    for (const TREE_CASE& c : TREE_CASES) {
        SCOPED_TRACE(c.name);
        JSON_VALUE* root = nullptr;
        ASSERT_EQ(JsonParse(c.text, &root), JSON_ERROR_SUCCESS);
        EXPECT_EQ(Dump(root), c.tree);
        JsonFree(&root);
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

// A literal root is one of the three shared static records, so parsing it adds no block. JsonFree
// then only clears the pointer.
TEST(JsonParse, LiteralsAllocateNothing) {
    uint32_t live = MemLiveBlocks();
    const char16_t* texts[] = {u"null", u" true ", u"false"};
    const JSON_VALUE* shared[] = {&JSON_NULL_VALUE, &JSON_TRUE_VALUE, &JSON_FALSE_VALUE};
    for (int i = 0; i < 3; i++) {
        JSON_VALUE* root = nullptr;
        ASSERT_EQ(JsonParse(texts[i], &root), JSON_ERROR_SUCCESS);
        EXPECT_EQ(root, shared[i]);
        EXPECT_EQ(MemLiveBlocks(), live);
        JsonFree(&root);
        EXPECT_EQ(root, nullptr);
    }
}

// ---------------------------------------------------------------- numbers

struct NUMBER_CASE {
    const char* name;
    const char16_t* text;
    uint64_t bits;  // the correctly rounded double, from an independent converter
};

// 9007199254740993 is 2^53 + 1, exactly halfway between 2^53 and 2^53 + 2, and it rounds to the
// even 2^53 (0x4340000000000000). A nonzero digit many places to the right breaks the tie upward.
// The 2.4e-324 and 2.5e-324 rows lie either side of half the smallest subnormal. A zero
// significand stays zero under any exponent, even 0e999999999999999999.
static const NUMBER_CASE NUMBER_CASES[] = {
    {"zero", u"0", 0x0000000000000000},
    {"negative_zero", u"-0", 0x8000000000000000},
    {"negative_zero_exponent", u"-0.0e999", 0x8000000000000000},
    {"one", u"1", 0x3FF0000000000000},
    {"tenth", u"0.1", 0x3FB999999999999A},
    {"capital_exponent", u"1E+2", 0x4059000000000000},
    {"small_exponent", u"1e-2", 0x3F847AE147AE147B},
    {"negative_fraction_exponent", u"-12.25e3", 0xC0C7ED0000000000},
    {"long_integer", u"123456789012345678901234567890", 0x45F8EE90FF6C373E},
    {"tie_to_even", u"9007199254740993", 0x4340000000000000},
    {"tie_broken_far_right", u"9007199254740993.0000000000000000001", 0x4340000000000001},
    {"largest", u"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFF},
    {"largest_rounded_down", u"1.7976931348623158e308", 0x7FEFFFFFFFFFFFFF},
    {"near_largest", u"1000e305", 0x7FE1CCF385EBC8A0},
    // overflow: an infinity of the number's sign
    {"overflow", u"1e400", 0x7FF0000000000000},
    {"negative_overflow", u"-1e400", 0xFFF0000000000000},
    {"overflow_by_rounding", u"1.7976931348623159e308", 0x7FF0000000000000},
    {"overflow_from_digits", u"100000e305", 0x7FF0000000000000},
    // underflow: zero of the number's sign, or a subnormal
    {"underflow", u"1e-400", 0x0000000000000000},
    {"negative_underflow", u"-1e-400", 0x8000000000000000},
    {"underflow_from_digits", u"10e-325", 0x0000000000000000},
    {"underflow_from_fraction", u"0.0001e-321", 0x0000000000000000},
    {"below_half_smallest", u"2.4e-324", 0x0000000000000000},
    {"above_half_smallest", u"2.5e-324", 0x0000000000000001},
    {"smallest_subnormal", u"4.9406564584124654e-324", 0x0000000000000001},
    {"subnormal_from_digits", u"30e-325", 0x0000000000000001},
    {"subnormal", u"1e-320", 0x00000000000007E8},
    {"subnormal_from_fraction", u"0.001e-305", 0x000730D67819E8D2},
    {"largest_subnormal", u"2.2250738585072011e-308", 0x000FFFFFFFFFFFFF},
    {"smallest_normal", u"2.2250738585072014e-308", 0x0010000000000000},
    {"huge_zero_exponent", u"0e999999999999999999", 0x0000000000000000},
};

// The type is asserted before number is read, so a wrong type stops the row instead of reading
// another member of the record.
TEST(JsonParse, NumbersBitExact) {
    uint32_t live = MemLiveBlocks();
    for (const NUMBER_CASE& c : NUMBER_CASES) {
        SCOPED_TRACE(c.name);
        JSON_VALUE* root = nullptr;
        ASSERT_EQ(JsonParse(c.text, &root), JSON_ERROR_SUCCESS);
        ASSERT_EQ(root->type, JSON_TYPE_NUMBER);
        EXPECT_EQ(Bits(root->number), c.bits) << root->number;
        JsonFree(&root);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

// The number scratch holds 128 units with the terminator: 127 parse, 128 do not.
TEST(JsonParse, NumeralLength) {
    // Each text is exactly 127 units, the longest numeral the parser accepts.
    struct LENGTH_CASE {
        const char* name;
        std::u16string text;
        uint64_t bits;
    };
    // Each row makes 127 units in its own way. "-0." plus 124 ones is 3 + 124. "1", then 121
    // zeros, then "e-120" is 1 + 121 + 5 and reads as 10, because 1e121 times 1e-120 is 10
    // (0x4024000000000000).
    const LENGTH_CASE cases[] = {
        {"digits", Repeat(u"1", 127), 0x5A1A433FF64FCE7F},
        {"negative_fraction", Repeat(u"-0.", 1) + Repeat(u"1", 124), 0xBFBC71C71C71C71C},
        {"with_exponent", Repeat(u"1", 1) + Repeat(u"0", 121) + Repeat(u"e-120", 1), 0x4024000000000000},
    };
    uint32_t live = MemLiveBlocks();
    for (const LENGTH_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.text.size(), 127u);
        // 127 units parse, with the end right after the last one.
        std::u16string text = c.text + u",";
        const char16_t* end = nullptr;
        double number = 0.0;
        EXPECT_EQ(JsonParseNumber(text.c_str(), &end, &number), JSON_ERROR_SUCCESS);
        EXPECT_EQ(end - text.c_str(), 127);
        EXPECT_EQ(Bits(number), c.bits);

        // One unit more is refused, without an end position from the number...
        std::u16string longer = u"1" + c.text;
        if (c.text[0] == u'-') longer = u"-1" + c.text.substr(1);
        ASSERT_EQ(longer.size(), 128u);
        end = nullptr;
        // An over-long numeral is refused with UNEXPECTED, and the end pointer, reset to null just
        // before, stays null.
        EXPECT_EQ(JsonParseNumber(longer.c_str(), &end, &number), JSON_ERROR_UNEXPECTED);
        EXPECT_EQ(end, nullptr);
        // ...while the value dispatch leaves it at the value's start.
        std::u16string spaced = u"  " + longer;
        JSON_VALUE* value = nullptr;
        EXPECT_EQ(JsonParseValue(spaced.c_str(), &end, &value, JSON_MAX_DEPTH), JSON_ERROR_UNEXPECTED);
        EXPECT_EQ(end - spaced.c_str(), 2);
        EXPECT_EQ(value, nullptr);

        JSON_VALUE* root = nullptr;
        // Through the full parser the 127-unit text also succeeds, and the root is released before
        // the next parse writes it.
        EXPECT_EQ(JsonParse(c.text.c_str(), &root), JSON_ERROR_SUCCESS);
        JsonFree(&root);
        // Length alone refuses the numeral, whether it sits inside an array or is 1000 digits
        // long, and no root is written.
        EXPECT_EQ(JsonParse((u"[" + longer + u"]").c_str(), &root), JSON_ERROR_UNEXPECTED);
        EXPECT_EQ(JsonParse(Repeat(u"9", 1000).c_str(), &root), JSON_ERROR_UNEXPECTED);
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

// n counts destination units including the terminator, and the return value is the destination. In
// every row, at most n - 1 units are copied and a terminator follows. For example, "abcdef" with n
// = 3 gives "ab".
TEST(JsonParse, WideCopyN) {
    struct COPY_CASE {
        const char* name;
        const char16_t* source;
        uint32_t n;
        const char16_t* expected;
    };
    const COPY_CASE cases[] = {
        {"terminator_only", u"abc", 1, u""}, {"stops_at_source_end", u"ab", 6, u"ab"},
        {"exact_fit", u"abc", 4, u"abc"},    {"cut_to_capacity", u"abcdef", 3, u"ab"},
        {"empty_source", u"", 4, u""},
    };
    for (const COPY_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        char16_t destination[8];
        // Filling with '#' makes any write past the terminator visible.
        for (char16_t& unit : destination)
            unit = u'#';
        EXPECT_EQ(WideCopyN(destination, c.source, c.n), destination);
        EXPECT_EQ(std::u16string(destination), c.expected);
        // Nothing past the n units, nor past the terminator, is written.
        size_t written = std::char_traits<char16_t>::length(c.expected) + 1;
        EXPECT_LE(written, c.n);
        for (size_t i = written; i < 8; i++)
            EXPECT_EQ(destination[i], u'#') << "unit " << i;
    }
}

// ---------------------------------------------------------------- containers

// [0,1,...,count-1] and {"k0":0,"k1":1,...}
static std::u16string NumberedArray(uint32_t count) {
    // For example, a count of 3 gives "[0,1,2]", and a count of 0 gives "[]".
    std::string text = "[";
    for (uint32_t i = 0; i < count; i++) {
        if (i > 0) text += ",";
        text += std::to_string(i);
    }
    return Ascii(text + "]");
}

// For example, a count of 2 gives {"k0":0,"k1":1}: each key is "k" plus its index, and each value
// is the index.
static std::u16string NumberedObject(uint32_t count) {
    std::string text = "{";
    for (uint32_t i = 0; i < count; i++) {
        if (i > 0) text += ",";
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return Ascii(text + "}");
}

// Containers collect their first 16 members in the parser's own frame, then in
// a block that doubles as it fills: counts on both sides of the steps.
TEST(JsonParse, ContainersAcrossGrowth) {
    uint32_t live = MemLiveBlocks();
    // The counts sit on either side of each step: 16 fills the frame's slots, 17 needs the first
    // block, and 32/33, 1024/1025 and 2048/2049 sit across later doublings.
    for (uint32_t count : {1u, 15u, 16u, 17u, 32u, 33u, 1023u, 1024u, 1025u, 2048u, 2049u}) {
        SCOPED_TRACE(count);
        JSON_VALUE* root = nullptr;
        ASSERT_EQ(JsonParse(NumberedArray(count).c_str(), &root), JSON_ERROR_SUCCESS);
        ASSERT_EQ(root->type, JSON_TYPE_ARRAY);
        ASSERT_EQ(root->array->count, count);
        // Element i must hold i, so order is kept when members move from the frame to a block and
        // between blocks.
        for (uint32_t i = 0; i < count; i++)
            ASSERT_EQ(root->array->items[i]->number, double(i)) << i;
        JsonFree(&root);

        ASSERT_EQ(JsonParse(NumberedObject(count).c_str(), &root), JSON_ERROR_SUCCESS);
        ASSERT_EQ(root->type, JSON_TYPE_OBJECT);
        ASSERT_EQ(root->object->count, count);
        for (uint32_t i = 0; i < count; i++) {
            std::string key = "k";
            key += std::to_string(i);
            ASSERT_EQ(std::u16string(root->object->keys[i]), Ascii(key));
            ASSERT_EQ(root->object->values[i]->number, double(i));
        }
        JsonFree(&root);
        EXPECT_EQ(MemLiveBlocks(), live);

        // A failure after many collected elements releases them all.
        std::u16string broken = NumberedArray(count);
        // Swapping the closing ']' for 'x' makes the array fail only after all count elements are
        // collected.
        broken.back() = u'x';
        EXPECT_EQ(JsonParse(broken.c_str(), &root), JSON_ERROR_ARRAY_TOKEN_EXPECTED);
        broken = NumberedObject(count);
        // Swapping '}' for ',' leaves the parser waiting for another key at the end of the text,
        // hence STRING_BEGIN_EXPECTED.
        broken.back() = u',';
        EXPECT_EQ(JsonParse(broken.c_str(), &root), JSON_ERROR_STRING_BEGIN_EXPECTED);
        // Both failures must release every collected element and key.
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

// The blocks a collection takes beyond the frame's 16 slots: one per doubling,
// so a long container costs a logarithmic count of blocks, not a linear one.
static uint32_t Doublings(uint32_t count) {
    // Capacity starts at the frame's 16 and doubles until it holds count. 16 gives 0 blocks, and
    // 17 gives 1 (32). 1000 gives 6 (32 up to 1024). 65537 gives 13, ending at 131072 because
    // 65536 is one short.
    uint32_t blocks = 0;
    for (uint64_t capacity = 16; capacity < count; capacity *= 2)
        blocks++;
    return blocks;
}

// The heap's allocations for one parse: the root's record, every key, the
// container's one block (its elements' records in it), and the collections'
// blocks, which must double as they fill.
TEST(JsonParse, CollectionsDoubleAsTheyFill) {
    // 16 stays in the frame, 17 takes the first block, and 1000 and 65537 need many doublings.
    for (uint32_t count : {16u, 17u, 1000u, 65537u}) {
        SCOPED_TRACE(count);
        JSON_VALUE* root = nullptr;
        MEM_HEAP_STATE before;
        MEM_HEAP_STATE after;
        std::u16string array = NumberedArray(count);
        // Only allocations made between the two snapshots count, so the JsonFree that follows each
        // parse does not affect the difference.
        MemHeapStatistics(&before);
        ASSERT_EQ(JsonParse(array.c_str(), &root), JSON_ERROR_SUCCESS);
        MemHeapStatistics(&after);
        JsonFree(&root);
        // The value record, and the array record with its items and their
        // records in one block.
        EXPECT_EQ(after.allocations - before.allocations, 2 + Doublings(count));

        std::u16string object = NumberedObject(count);
        MemHeapStatistics(&before);
        ASSERT_EQ(JsonParse(object.c_str(), &root), JSON_ERROR_SUCCESS);
        MemHeapStatistics(&after);
        JsonFree(&root);
        // A key per member; the value record, and the object record with its
        // keys, values and their records in one block; keys and values
        // collected in one block per doubling.
        EXPECT_EQ(after.allocations - before.allocations, count + 2 + Doublings(count));
    }
}

// A container whose record, pointers and value records would pass the
// allocators' 32-bit sizes is refused before any block is asked for (the
// collected records are never read).
TEST(JsonParse, FinishedContainerSizeFitsThirtyTwoBits) {
    // The bytes one array element takes in the finished block: its pointer plus its value record,
    // laid out after the container's record.
    const uint32_t slot = uint32_t(sizeof(void*) + sizeof(JSON_VALUE));
    struct FINISH_CASE {
        const char* name;
        uint32_t count;
        bool object;
    };
    // The most elements whose block could still fit, and one more.
    const uint32_t arrayMost = uint32_t((0xFFFFFFFFull - sizeof(JSON_ARRAY)) / slot);
    // An object member also needs a key pointer, so one slot per member is wider by one pointer.
    const uint32_t objectMost = uint32_t((0xFFFFFFFFull - sizeof(JSON_OBJECT)) / (slot + sizeof(void*)));
    const FINISH_CASE cases[] = {
        {"array_past_32_bits", arrayMost + 1, false},
        {"object_past_32_bits", objectMost + 1, true},
        {"array_of_all_slots", 0xFFFFFFFFu, false},
        {"object_of_all_slots", 0xFFFFFFFFu, true},
    };
    uint32_t live = MemLiveBlocks();
    MEM_HEAP_STATE before;
    MEM_HEAP_STATE after;
    // There is one null record and one null key pointer, while the counts claim billions of
    // members. The size check must refuse before the collected members would be read.
    JSON_VALUE none = JSON_NULL_VALUE;
    char16_t* noKey = nullptr;
    for (const FINISH_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        JSON_ARRAY* array = nullptr;
        JSON_OBJECT* object = nullptr;
        MemHeapStatistics(&before);
        // Each row runs the finishing step for its kind, with the one record or key as the
        // collected members.
        JSON_RESULT result = c.object ? JsonFinishObject(&noKey, &none, c.count, &object)
                                      : JsonFinishArray(&none, c.count, &array);
        MemHeapStatistics(&after);
        EXPECT_EQ(result, JSON_ERROR_INSUFFICIENT_MEMORY);
        EXPECT_EQ(array, nullptr);
        EXPECT_EQ(object, nullptr);
        // The allocation count is unchanged: the refusal comes before any heap request.
        EXPECT_EQ(after.allocations, before.allocations);
    }
    EXPECT_EQ(MemLiveBlocks(), live);
}

// ---------------------------------------------------------------- nesting

// `pieces` of `open`, then `innermost`, then as many of `close`.
static std::u16string Nest(const std::u16string& open, const std::u16string& innermost,
                           const std::u16string& close, uint32_t pieces) {
    return Repeat(open, pieces) + innermost + Repeat(close, pieces);
}

// JSON_MAX_DEPTH levels parse, one more fails as out of memory whatever
// follows it, and so do a million that are never closed.
TEST(JsonParse, NestingLimit) {
    // Pins the limit, so that the piece counts below mean exactly the limit and exactly one level
    // more.
    ASSERT_EQ(JSON_MAX_DEPTH, 10000u);
    struct NEST_CASE {
        const char* name;
        std::u16string text;
        JSON_RESULT expected;
    };
    const uint32_t depth = JSON_MAX_DEPTH;
    // With depth pieces, an empty innermost gives 10000 nested arrays, and an innermost "[]" gives
    // 10001. Each object piece adds one level. A mixed piece adds two, so depth / 2 pieces reach
    // 10000. The unclosed rows fail on depth before the missing bracket matters.
    const NEST_CASE cases[] = {
        {"arrays_deepest", Nest(u"[", u"", u"]", depth), JSON_ERROR_SUCCESS},
        {"arrays_one_more", Nest(u"[", u"[]", u"]", depth), JSON_ERROR_INSUFFICIENT_MEMORY},
        {"arrays_one_more_unclosed", Nest(u"[", u"[", u"]", depth), JSON_ERROR_INSUFFICIENT_MEMORY},
        {"objects_deepest", Nest(u"{\"a\":", u"0", u"}", depth), JSON_ERROR_SUCCESS},
        {"objects_one_more", Nest(u"{\"a\":", u"[]", u"}", depth), JSON_ERROR_INSUFFICIENT_MEMORY},
        {"objects_one_more_unclosed", Nest(u"{\"a\":", u"[", u"}", depth), JSON_ERROR_INSUFFICIENT_MEMORY},
        {"mixed_deepest", Nest(u"[{\"\":", u"0", u"}]", depth / 2), JSON_ERROR_SUCCESS},
        {"mixed_one_more", Nest(u"[{\"\":", u"[]", u"}]", depth / 2), JSON_ERROR_INSUFFICIENT_MEMORY},
        {"mixed_one_more_unclosed", Nest(u"[{\"\":", u"[", u"}]", depth / 2), JSON_ERROR_INSUFFICIENT_MEMORY},
        {"million_brackets", std::u16string(1000000, u'['), JSON_ERROR_INSUFFICIENT_MEMORY},
        {"million_keys", Repeat(u"{\"\":", 1000000), JSON_ERROR_INSUFFICIENT_MEMORY},
    };
    uint32_t live = MemLiveBlocks();
    for (const NEST_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        JSON_VALUE* root = nullptr;
        EXPECT_EQ(JsonParse(c.text.c_str(), &root), c.expected);
        // A root appears exactly when the parse succeeds.
        EXPECT_EQ(root != nullptr, c.expected == JSON_ERROR_SUCCESS);
        JsonFree(&root);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

// A caller with a shorter stack asks for fewer levels; more than the limit
// are never given.
TEST(JsonParse, NestingWithinFewerLevels) {
    struct WITHIN_CASE {
        const char* name;
        const char16_t* text;
        uint32_t levels;
        JSON_RESULT expected;
    };
    // Levels count containers. "[{\"a\":[1]}]" opens three, so 3 levels suffice, and a fourth
    // array fails. With 0 levels even "[]" fails, while a lone string needs none.
    const WITHIN_CASE cases[] = {
        {"as_deep_as_allowed", u"[{\"a\":[1]}]", 3, JSON_ERROR_SUCCESS},
        {"one_deeper", u"[{\"a\":[[]]}]", 3, JSON_ERROR_INSUFFICIENT_MEMORY},
        {"no_container_at_all", u"[]", 0, JSON_ERROR_INSUFFICIENT_MEMORY},
        {"a_scalar_needs_none", u"\"a\"", 0, JSON_ERROR_SUCCESS},
    };
    uint32_t live = MemLiveBlocks();
    for (const WITHIN_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        JSON_VALUE* root = nullptr;
        EXPECT_EQ(JsonParseWithin(c.text, c.levels, &root), c.expected);
        JsonFree(&root);
    }
    // One level over the limit, asked for with twice the limit: the request is capped at
    // JSON_MAX_DEPTH, so the parse still fails.
    const std::u16string tooDeep = Repeat(u"[", JSON_MAX_DEPTH + 1) + Repeat(u"]", JSON_MAX_DEPTH + 1);
    JSON_VALUE* root = nullptr;
    EXPECT_EQ(JsonParseWithin(tooDeep.c_str(), JSON_MAX_DEPTH * 2, &root), JSON_ERROR_INSUFFICIENT_MEMORY);
    EXPECT_EQ(MemLiveBlocks(), live);
}

// ---------------------------------------------------------------- allocation failure

// For every k until the parse gets through, the k-th heap request fails: the
// parse gives its own result or JSON_ERROR_INSUFFICIENT_MEMORY, and leaves no block.
TEST(JsonParse, AllocationFailureAtEveryRequest) {
    // {"k0":0,...} without its braces
    std::u16string members = NumberedObject(1030).substr(1);
    // substr(1) dropped the '{' and pop_back drops the '}', leaving bare members that can be set
    // inside another object among other keys.
    members.pop_back();
    struct FAULT_CASE {
        const char* name;
        std::u16string text;
        JSON_RESULT expected;
    };
    // Each document mixes containers, strings and a 1030-element run, so requests are made from
    // the frame, from doubling blocks and from finished containers. Three rows fail on their own
    // text, at different depths.
    const FAULT_CASE cases[] = {
        {"scalars", u"[1.5,-0,\"s\",\"a\\u0000b\",null,true,{\"k\":\"v\"},[]]", JSON_ERROR_SUCCESS},
        {"big_array", u"[[\"x\"]," + NumberedArray(1030) + u",{\"a\":[2]}]", JSON_ERROR_SUCCESS},
        {"big_object", u"{\"o\":{" + members + u"},\"s\":\"\xE9\"}", JSON_ERROR_SUCCESS},
        {"fails_late", u"[{\"a\":[1,\"b\"]}," + NumberedArray(1030) + u",\"c\" 2]",
         JSON_ERROR_ARRAY_TOKEN_EXPECTED},
        {"fails_in_key", u"{\"a\":[1,{}],\"b\":\"x\",\"\\q\":1}", JSON_ERROR_INVALID_ESCAPE_CHARACTER},
        {"trailing_text", u"[\"a\",{\"b\":[3]}] x", JSON_ERROR_EOF_EXPECTED},
    };
    uint32_t live = MemLiveBlocks();
    for (const FAULT_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // k counts heap requests from one, and the loop ends once a parse makes fewer than k
        // requests.
        uint32_t k = 1;
        for (;; k++) {
            // Arms the heap so that its k-th request in this parse is refused.
            PlatformFaultArm(PLATFORM_FAULT_HEAP, k);
            JSON_VALUE* root = nullptr;
            JSON_RESULT result = JsonParse(c.text.c_str(), &root);
            bool reached = PlatformFaultCount(PLATFORM_FAULT_HEAP) >= k;
            // The fault is cleared before the tree is released and the count is checked, so
            // nothing after the parse is refused.
            PlatformFaultReset();
            JsonFree(&root);
            // Whichever request failed, every block taken before it must have been given back.
            ASSERT_EQ(MemLiveBlocks(), live) << "k = " << k;
            if (!reached) {
                // Every request was granted: the parse's own answer.
                ASSERT_EQ(result, c.expected) << "k = " << k << ": " << JsonErrorName(result);
                break;
            }
            // The one refusal that changes nothing: the record for the first
            // element of [], which fails anyway before the bracket closes it.
            if (result != JSON_ERROR_INSUFFICIENT_MEMORY) {
                ASSERT_EQ(result, c.expected) << "k = " << k << ": " << JsonErrorName(result);
            }
        }
        // Each document makes more than three requests, so the loop must have moved the refusal
        // through several points.
        EXPECT_GT(k, 3u) << "the documents make several requests";
    }
}

TEST(JsonParse, NoValueRecord) {
    struct RECORD_CASE {
        const char* name;
        const char16_t* text;
        JSON_RESULT expected;
    };
    // The record is taken before the form is known; literals need none.
    const RECORD_CASE cases[] = {
        {"null", u"null", JSON_ERROR_SUCCESS},
        {"true", u" true", JSON_ERROR_SUCCESS},
        {"false", u"false ", JSON_ERROR_SUCCESS},
        {"number", u"1", JSON_ERROR_INSUFFICIENT_MEMORY},
        {"string", u"\"a\"", JSON_ERROR_INSUFFICIENT_MEMORY},
        {"no_form", u"x", JSON_ERROR_INSUFFICIENT_MEMORY},
        {"empty", u"", JSON_ERROR_INSUFFICIENT_MEMORY},
    };
    uint32_t live = MemLiveBlocks();
    for (const RECORD_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Refuses the very first heap request. For a non-literal, that is the value record.
        PlatformFaultArm(PLATFORM_FAULT_HEAP, 1);
        JSON_VALUE* root = nullptr;
        EXPECT_EQ(JsonParse(c.text, &root), c.expected);
        PlatformFaultReset();
        JsonFree(&root);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
    // The record's failure leaves the end at the value's start.
    const char16_t text[] = u"  12";
    const char16_t* end = nullptr;
    JSON_VALUE* value = nullptr;
    PlatformFaultArm(PLATFORM_FAULT_HEAP, 1);
    EXPECT_EQ(JsonParseValue(text, &end, &value, JSON_MAX_DEPTH), JSON_ERROR_INSUFFICIENT_MEMORY);
    PlatformFaultReset();
    // The dispatcher had already skipped the blank units when the record failed, so the end is at
    // offset 2, where the numeral starts.
    EXPECT_EQ(end, text + 2);
    EXPECT_EQ(value, nullptr);
}

// ---------------------------------------------------------------- values and names

// The form parser that meets an inside code, run on the row's sample.
static JSON_RESULT InsideResult(JSON_RESULT code, const char16_t* sample) {
    // Each local is a place for a routine's output. Only the pointer, flag or container matching
    // the row's code is passed.
    const char16_t* end = nullptr;
    uint8_t flag = 0;
    JSON_ARRAY* array = nullptr;
    JSON_OBJECT* object = nullptr;
    switch (code) {
        case JSON_ERROR_NULL_EXPECTED:
            return JsonParseNull(sample, &end);
        case JSON_ERROR_BOOLEAN_EXPECTED:
            return JsonParseBoolean(sample, &end, &flag);
        case JSON_ERROR_INVALID_CHARACTER:
            return JsonScanStringChar(sample, &end, nullptr);
        case JSON_ERROR_ARRAY_BEGIN_EXPECTED:
            return JsonParseArray(sample, &end, &array, JSON_MAX_DEPTH);
        case JSON_ERROR_OBJECT_BEGIN_EXPECTED:
            return JsonParseObject(sample, &end, &object, JSON_MAX_DEPTH);
        default:
            return JSON_ERROR_SUCCESS;  // no form parser known for it: the row fails
    }
}

// Every row of the result table: its sample gives its code where the row
// says it does, and JsonErrorName gives its name.
TEST(JsonValue, ResultTable) {
    uint32_t live = MemLiveBlocks();
    // One more opening bracket than the limit, so the nesting failure comes before the missing
    // closers matter.
    const std::u16string tooDeep(JSON_MAX_DEPTH + 1, u'[');
    // row.source says how the row's code is produced: by parsing, by nesting, by building, inside
    // a form parser, or not at all.
    for (const JSON_RESULT_ROW& row : JSON_RESULT_ROWS) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(JsonErrorName(row.code), row.name);
        JSON_VALUE* root = nullptr;
        char16_t* text = nullptr;
        switch (row.source) {
            case JSON_FROM_PARSE:
                EXPECT_EQ(JsonParse(row.sample, &root), row.code);
                EXPECT_EQ(root != nullptr, row.code == JSON_ERROR_SUCCESS);
                break;
            case JSON_FROM_NESTING:
                EXPECT_EQ(row.sample, nullptr);
                EXPECT_EQ(JsonParse(tooDeep.c_str(), &root), row.code);
                break;
            case JSON_FROM_BUILD:
                ASSERT_EQ(JsonParse(row.sample, &root), JSON_ERROR_SUCCESS);
                // The sample parses cleanly, and building it must give the row's code with no text
                // handed back.
                EXPECT_EQ(JsonBuild(root, 0, &text), row.code);
                EXPECT_EQ(text, nullptr);
                break;
            case JSON_FROM_INSIDE:
                EXPECT_EQ(InsideResult(row.code, row.sample), row.code);
                // For example, JsonParseNull gives NULL_EXPECTED on "nul", while JsonParse gives
                // VALUE_EXPECTED for the same text.
                EXPECT_NE(JsonParse(row.sample, &root), row.code) << "an inside code reached the caller";
                break;
            case JSON_FROM_NOWHERE:
                EXPECT_EQ(row.sample, nullptr);
                break;
        }
        JsonFree(&root);
    }
    EXPECT_EQ(MemLiveBlocks(), live);
    // Outside the table: no name.
    for (JSON_RESULT code : {JSON_RESULT(0), JSON_ERROR_SUCCESS + 1, JSON_RESULT(0x80000000),
                             JSON_RESULT(0xA0000012), JSON_RESULT(0xA0FFFFFE)}) {
        EXPECT_STREQ(JsonErrorName(code), "<unknown>") << code;
    }
}

TEST(JsonValue, FreeReleasesOnlyWhatTheTreeOwns) {
    uint32_t live = MemLiveBlocks();
    JSON_VALUE* slot = nullptr;
    JsonFree(&slot);  // null is fine
    EXPECT_EQ(slot, nullptr);

    // Freeing the shared true record only clears the slot. The static record itself is not
    // released.
    slot = const_cast<JSON_VALUE*>(&JSON_TRUE_VALUE);
    JsonFree(&slot);
    EXPECT_EQ(slot, nullptr);

    // A boolean flag of 2 is true too.
    EXPECT_EQ(JsonMakeBoolean(2, &slot), JSON_ERROR_SUCCESS);
    // Any nonzero flag gives the shared true record, not a fresh one.
    EXPECT_EQ(slot, &JSON_TRUE_VALUE);

    // Records that did not come from the literals are released, whatever their type.
    for (JSON_TYPE type : {JSON_TYPE_NULL, JSON_TYPE_BOOLEAN, JSON_TYPE(6), JSON_TYPE(0xFFFFFFFF)}) {
        SCOPED_TRACE(type);
        // A heap record whose type and flag copy a literal, or whose type lies outside the six, is
        // still released. JsonFree tells the shared records by address, not by content.
        ASSERT_EQ(JsonAllocValue(&slot), JSON_ERROR_SUCCESS);
        slot->type = type;
        slot->boolean = 1;
        EXPECT_EQ(MemLiveBlocks(), live + 1);
        JsonFree(&slot);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}
