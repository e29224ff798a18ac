// test_json_build.cpp - the serializer: layouts, escapes, number texts, the
// agreement of the two passes, and what a failing build leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "json/json_internal.h"
#include "platform/platform.h"
#include "runtime/mem_page.h"
#include "tests/test_mem_contract.h"
#include "tests/test_support.h"

static const uint32_t ESCAPE = JSON_BUILD_ESCAPE_NON_ASCII;
static const uint32_t PRETTY = JSON_BUILD_PRETTY;

// The total word of a page-allocator block: the caller's size + 16.
static uint32_t BuildBlockTotal(const void* pointer) {
    return MemContractReadWord(static_cast<const unsigned char*>(pointer) - 8);
}

// Counts every block request, granted or refused, from here on.
static void BuildCountRequestsBegin() {
    PlatformFaultArm(PLATFORM_FAULT_HEAP, 0x7FFFFFFF);
    PlatformFaultArm(PLATFORM_FAULT_PAGE, 0x7FFFFFFF);
}

static uint32_t BuildCountRequestsEnd() {
    uint32_t requests = PlatformFaultCount(PLATFORM_FAULT_HEAP) + PlatformFaultCount(PLATFORM_FAULT_PAGE);
    PlatformFaultReset();
    return requests;
}

// Parses `text`, which must be valid, and builds it; checks that the build
// made exactly one block of exactly the text's size, NUL included.
static std::u16string BuildText(const std::u16string& text, uint32_t flags) {
    JSON_VALUE* root = nullptr;
    EXPECT_EQ(JsonParse(text.c_str(), &root), JSON_ERROR_SUCCESS);
    if (root == nullptr) return u"<no tree>";
    uint32_t live = MemLiveBlocks();
    MEM_PAGE_STATE before;
    MemPageStatistics(&before);
    char16_t* built = nullptr;
    EXPECT_EQ(JsonBuild(root, flags, &built), JSON_ERROR_SUCCESS);
    std::u16string result = u"<no text>";
    if (built != nullptr) {
        MEM_PAGE_STATE after;
        MemPageStatistics(&after);
        EXPECT_EQ(after.allocations - before.allocations, 1u);
        result = built;
        EXPECT_EQ(BuildBlockTotal(built), (result.size() + 1) * 2 + MEM_PAGE_OVERHEAD);
        EXPECT_EQ(JsonMeasure(root, flags, 0), result.size());
        MemFreeAt(&built);
    }
    EXPECT_EQ(MemLiveBlocks(), live);
    JsonFree(&root);
    return result;
}

// Records in an unnamed namespace: other suites of this binary have their own.
namespace {

struct BUILD_CASE {
    const char* name;
    const char16_t* text;
    uint32_t flags;
    const char16_t* expected;
};

}  // namespace

static const BUILD_CASE BUILD_CASES[] = {
    // scalar roots take no break in either layout
    {"root_null", u"null", 0, u"null"},
    {"root_false_pretty", u" false ", PRETTY, u"false"},
    {"root_true", u"true", 0, u"true"},
    {"root_string_pretty", u"\"x\"", PRETTY, u"\"x\""},
    {"root_number_pretty", u"1.5", PRETTY, u"1.5"},

    // empty containers
    {"empty_array_compact", u"[ ]", 0, u"[]"},
    {"empty_object_compact", u"{ }", 0, u"{}"},
    {"empty_array_pretty", u"[]", PRETTY, u"[\n    \n]"},
    {"empty_object_pretty", u"{}", PRETTY, u"{\n    \n}"},
    {"nested_empty_array_pretty", u"[[]]", PRETTY, u"[\n    [\n        \n    ]\n]"},
    {"nested_empty_object_pretty", u"[{}]", PRETTY, u"[\n    {\n        \n    }\n]"},
    {"nested_empty_compact", u"[[],{},[[]]]", 0, u"[[],{},[[]]]"},

    // nesting and members whose value is a container
    {"nested_arrays_pretty", u"[[1]]", PRETTY, u"[\n    [\n        1\n    ]\n]"},
    {"member_array_pretty", u"{\"k\":[]}", PRETTY, u"{\n    \"k\" :\n    [\n        \n    ]\n}"},
    {"member_object_pretty", u"{\"k\":{\"j\":null}}", PRETTY,
     u"{\n    \"k\" :\n    {\n        \"j\" : null\n    }\n}"},
    {"deep_member_pretty", u"[{\"k\":[1,2]}]", PRETTY,
     u"[\n    {\n        \"k\" :\n        [\n            1,\n            2\n        ]\n    }\n]"},
    {"members_in_order_duplicates_kept", u"{\"b\":1,\"a\":2,\"b\":3}", 0, u"{\"b\":1,\"a\":2,\"b\":3}"},
    {"worked_example_compact", u"{\"a\":1,\"b\":[true,{}],\"c\":\"x\"}", 0,
     u"{\"a\":1,\"b\":[true,{}],\"c\":\"x\"}"},
    {"worked_example_pretty", u"{\"a\":1,\"b\":[true,{}],\"c\":\"x\"}", PRETTY,
     u"{\n    \"a\" : 1,\n    \"b\" :\n    [\n        true,\n        {\n            \n        }\n    ],\n"
     u"    \"c\" : \"x\"\n}"},
    {"spaced_input_compact", u"{ \"a\" : [ 1 , true ] }", 0, u"{\"a\":[1,true]}"},

    // flag combinations: bits other than 1 and 2 change nothing
    {"escaped_pretty", u"{\"\u00e9\":[\"\u20ac\",1]}", ESCAPE | PRETTY,
     u"{\n    \"\\u00e9\" :\n    [\n        \"\\u20ac\",\n        1\n    ]\n}"},
    {"stray_bits_compact", u"{\"\u00e9\":[]}", 0xFFFFFFFC, u"{\"\u00e9\":[]}"},
    {"stray_bits_all", u"{\"\u00e9\":[]}", 0xFFFFFFFF, u"{\n    \"\\u00e9\" :\n    [\n        \n    ]\n}"},

    // escapes
    {"solidus_raw", u"[\"a/b\",\"c\\/d\"]", 0, u"[\"a/b\",\"c/d\"]"},
    {"short_escapes", u"\"\\b\\f\\n\\r\\t\\\"\\\\\"", 0, u"\"\\b\\f\\n\\r\\t\\\"\\\\\""},
    {"short_escapes_from_hex", u"\"\\u0008\\u000C\\u000a\\u000D\\u0009\\u0022\\u005c\"", 0,
     u"\"\\b\\f\\n\\r\\t\\\"\\\\\""},
    {"delete_escaped", u"\"\\u007F\"", 0, u"\"\\u007f\""},
    {"unit_separator", u"\"\\u001F\"", 0, u"\"\\u001f\""},
    {"vertical_tab", u"\"\\u000B\"", 0, u"\"\\u000b\""},
    {"nul_kept", u"[\"a\\u0000b\"]", 0, u"[\"a\\u0000b\"]"},
    {"nul_only", u"\"\\u0000\"", PRETTY, u"\"\\u0000\""},
    {"key_escaped_like_value", u"{\"\\u000b/\\u0000\\\"\":\"\\u000b/\\u0000\\\"\"}", 0,
     u"{\"\\u000b/\\u0000\\\"\":\"\\u000b/\\u0000\\\"\"}"},
    {"non_ascii_raw", u"\"\\u00E9\\u20AC\u00e9\"", 0, u"\"\u00e9\u20ac\u00e9\""},
    {"non_ascii_escaped", u"\"\\u00E9\u20ac\u0080\uffff\"", ESCAPE, u"\"\\u00e9\\u20ac\\u0080\\uffff\""},
    {"ascii_not_escaped_by_flag", u"\"~ a\"", ESCAPE, u"\"~ a\""},
    {"key_non_ascii_escaped", u"{\"\u00e9\":1}", ESCAPE, u"{\"\\u00e9\":1}"},
    {"pair_raw", u"\"\\uD83D\\uDE00\"", 0, u"\"\U0001F600\""},
    {"pair_raw_from_text", u"\"\U0001F600\"", PRETTY, u"\"\U0001F600\""},
    {"pair_escaped", u"\"\U0001F600\"", ESCAPE, u"\"\\ud83d\\ude00\""},
    {"lone_high", u"\"\\uD800\"", 0, u"\"\\ud800\""},
    {"lone_high_escaped_flag", u"\"\\uDBFF\"", ESCAPE, u"\"\\udbff\""},
    {"lone_low", u"\"\\uDC00\"", PRETTY, u"\"\\udc00\""},
    {"lone_low_high_end", u"\"\\uDFFF\"", ESCAPE | PRETTY, u"\"\\udfff\""},
    {"high_then_ascii", u"\"\\uD800a\"", 0, u"\"\\ud800a\""},
    {"high_at_end", u"\"a\\uD83D\"", 0, u"\"a\\ud83d\""},
    {"high_then_nul", u"\"\\uD83D\\u0000\"", 0, u"\"\\ud83d\\u0000\""},
    {"high_then_pair", u"\"\\uD800\\uD83D\\uDE00\"", 0, u"\"\\ud800\U0001F600\""},
    {"low_then_high", u"\"\\uDE00\\uD83D\"", 0, u"\"\\ude00\\ud83d\""},
    {"pair_then_low", u"\"\\uD83D\\uDE00\\uDE00\"", 0, u"\"\U0001F600\\ude00\""},
    {"lone_in_key", u"{\"\\uDC00\":\"\\uD800\"}", 0, u"{\"\\udc00\":\"\\ud800\"}"},

    // numbers: "%.99g" with exact decimal digits
    {"zero", u"0", 0, u"0"},
    {"negative_zero", u"-0", 0, u"-0"},
    {"negative_zero_fraction", u"-0.0e5", 0, u"-0"},
    {"one_and_a_half", u"1.5", 0, u"1.5"},
    {"integral_fraction_dropped", u"[2.000, 1E2, -3e0]", 0, u"[2,100,-3]"},
    {"two_to_the_64", u"18446744073709551616", 0, u"18446744073709551616"},
    {"ten_to_the_21", u"1e21", 0, u"1000000000000000000000"},
    {"one_tenth", u"0.1", 0, u"0.1000000000000000055511151231257827021181583404541015625"},
    {"ten_to_the_minus_4", u"0.0001", 0,
     u"0.000100000000000000004792173602385929598312941379845142364501953125"},
    {"ten_to_the_minus_5", u"0.00001", 0,
     u"1.0000000000000000818030539140313095458623138256371021270751953125e-05"},
    {"ten_to_the_100", u"1e100", 0,
     u"1.00000000000000001590289110975991804683608085639452813897813275577478387721703810608134699858568151e+"
     u"100"},
    {"smallest_negative_subnormal", u"-5e-324", 0,
     u"-4."
     u"94065645841246544176568792868221372365059802614324764425585682500675507270208751865299836361635992e-"
     u"324"},
    {"ten_to_the_98", u"1e98", 0,
     u"99999999999999999769037024514370800696612547992403838920556863966097586548129676477911932478685184"},
    {"largest_integer_below_2_to_the_64", u"18446744073709549568", 0, u"18446744073709549568"},
    {"negative_integer_rounded", u"-9007199254740993", 0, u"-9007199254740992"},
    {"half_after_wide_integer", u"4503599627370495.5", 0, u"4503599627370495.5"},
    {"negative_fraction", u"-2.5", 0, u"-2.5"},
    {"fraction_and_integer_digits", u"123456789.123456789", 0, u"123456789.12345679104328155517578125"},
    {"fraction_of_65_binary_places", u"0.000123", 0,
     u"0.0001230000000000000081983031474663903281907550990581512451171875"},
    {"numbers_in_members_pretty", u"{\"n\":-0,\"m\":[0.5]}", PRETTY,
     u"{\n    \"n\" : -0,\n    \"m\" :\n    [\n        0.5\n    ]\n}"},
};

TEST(JsonBuild, ExpectedTexts) {
    for (const BUILD_CASE& c : BUILD_CASES) {
        SCOPED_TRACE(c.name);
        std::u16string text = BuildText(c.text, c.flags);
        EXPECT_EQ(TestUtf8(text), TestUtf8(c.expected));
        EXPECT_TRUE(text == c.expected);  // unit for unit, surrogates included
    }
}

// Plain runs are copied eight units at a time: each unit that must be escaped
// is escaped wherever it falls in a long string, at the edges of a block of
// eight and inside one.
TEST(JsonBuild, EscapesInsideLongStrings) {
    struct ESCAPE_CASE {
        const char* name;
        const char16_t* source;  // the unit as the input text writes it
        uint32_t flags;
        const char16_t* written;  // the unit as the built text must write it
    };
    const ESCAPE_CASE cases[] = {
        {"delete", u"\\u007F", 0, u"\\u007f"},
        {"control", u"\\u001F", 0, u"\\u001f"},
        {"quote", u"\\\"", 0, u"\\\""},
        {"backslash", u"\\\\", 0, u"\\\\"},
        {"lone_high", u"\\uD800", 0, u"\\ud800"},
        {"lone_low", u"\\uDFFF", 0, u"\\udfff"},
        {"non_ascii_raw", u"\u00e9", 0, u"\u00e9"},
        {"non_ascii_escaped", u"\u00e9", ESCAPE, u"\\u00e9"},
        {"high_non_ascii_escaped", u"\uffee", ESCAPE, u"\\uffee"},
        {"pair_raw", u"\\uD83D\\uDE00", 0, u"\U0001F600"},
    };
    for (const ESCAPE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t before = 0; before <= 16; before++) {
            SCOPED_TRACE(before);
            std::u16string text = TestAmidPlainUnits(before, c.source, 16, true);
            std::u16string expected = TestAmidPlainUnits(before, c.written, 16, true);
            EXPECT_TRUE(BuildText(text, c.flags) == expected);
        }
    }
}

// The measuring pass and the writing pass agree on every real-world document,
// in all four flag combinations, the length reported is the text's, and the
// block holds exactly the text and its NUL.
TEST(JsonBuild, MeasureMatchesWriteOnDocuments) {
    std::vector<std::string> paths = TestDocuments();
    ASSERT_FALSE(paths.empty());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::u16string text = TestUtf16(TestReadFile(path));
        JSON_VALUE* root = nullptr;
        ASSERT_EQ(JsonParse(text.c_str(), &root), JSON_ERROR_SUCCESS);
        for (uint32_t flags = 0; flags < 4; flags++) {
            SCOPED_TRACE(flags);
            uint32_t measured = JsonMeasure(root, flags, 0);
            char16_t* built = nullptr;
            uint32_t units = 0;
            ASSERT_EQ(JsonBuildCounted(root, flags, &built, &units), JSON_ERROR_SUCCESS);
            EXPECT_EQ(std::char_traits<char16_t>::length(built), measured);
            EXPECT_EQ(units, measured);
            EXPECT_EQ(BuildBlockTotal(built), (measured + 1) * 2 + MEM_PAGE_OVERHEAD);
            MemFreeAt(&built);
        }
        JsonFree(&root);
    }
}

// An infinity anywhere makes the build fail before anything is allocated.
TEST(JsonBuild, InfinityFailsWithoutAllocating) {
    struct INFINITY_CASE {
        const char* name;
        const char16_t* text;
    };
    static const INFINITY_CASE CASES[] = {
        {"root", u"1e400"},
        {"negative_root", u"-1e400"},
        {"array_last", u"[1, 2, 1e309]"},
        {"deep_member", u"{\"a\":[1,{\"b\":[\"x\",-1e999]}],\"c\":2}"},
        {"after_long_text", u"[\"long text before it\", {\"k\": 1E+400}]"},
    };
    for (const INFINITY_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        JSON_VALUE* root = nullptr;
        ASSERT_EQ(JsonParse(c.text, &root), JSON_ERROR_SUCCESS);
        for (uint32_t flags = 0; flags < 4; flags++) {
            SCOPED_TRACE(flags);
            EXPECT_EQ(JsonMeasure(root, flags, 0), JSON_MEASURE_NOT_FINITE);
            char16_t sentinel = 0;
            char16_t* text = &sentinel;
            BuildCountRequestsBegin();
            EXPECT_EQ(JsonBuild(root, flags, &text), JSON_ERROR_UNKNOWN);
            EXPECT_EQ(BuildCountRequestsEnd(), 0u);
            EXPECT_EQ(text, &sentinel);
        }
        JsonFree(&root);
    }
}

// A pretty text past 32 bits (or whose block size would pass them) fails as out
// of memory, before any block is asked for. The tree is a root array whose
// items all share one chain of nested arrays, so it is small in memory.
TEST(JsonBuild, PrettyCountOverflowFailsWithoutAllocating) {
    const uint32_t depth = 4000;
    std::u16string chainText = std::u16string(depth, u'[') + std::u16string(depth, u']');
    JSON_VALUE* chain = nullptr;
    ASSERT_EQ(JsonParse(chainText.c_str(), &chain), JSON_ERROR_SUCCESS);
    uint32_t live = MemLiveBlocks();

    // Pretty, each level d of the chain (d = 1 .. depth as an item of the
    // root) counts its bracket pair and breaks of 4d + 5 and 4d + 1.
    uint64_t chainUnits = 0;
    for (uint64_t d = 1; d <= depth; d++)
        chainUnits += 8 * d + 8;

    struct OVERFLOW_CASE {
        const char* name;
        uint32_t items;
        bool countFits;  // the count fits 32 bits, only the block size would not
    };
    static const OVERFLOW_CASE CASES[] = {
        {"block_size_passes_32_bits", 40, true},
        {"count_passes_32_bits", 70, false},
    };
    for (const OVERFLOW_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        std::vector<JSON_VALUE*> items(c.items, chain);
        JSON_ARRAY array = {c.items, items.data()};
        JSON_VALUE root;
        root.type = JSON_TYPE_ARRAY;
        root.array = &array;

        uint64_t expected = 2 + 5 + 1 + uint64_t(c.items - 1) * 6 + c.items * chainUnits;
        ASSERT_GT(expected, 0x7FFFFFFFu);
        if (c.countFits) {
            ASSERT_LT(expected, 0xFFFFFFFEu);
            EXPECT_EQ(JsonMeasure(&root, PRETTY, 0), expected);
        } else {
            ASSERT_GT(expected, 0xFFFFFFFFu);
            EXPECT_EQ(JsonMeasure(&root, PRETTY, 0), JSON_MEASURE_OVERFLOW);
        }
        for (uint32_t flags : {PRETTY, PRETTY | ESCAPE}) {
            char16_t sentinel = 0;
            char16_t* text = &sentinel;
            BuildCountRequestsBegin();
            EXPECT_EQ(JsonBuild(&root, flags, &text), JSON_ERROR_INSUFFICIENT_MEMORY);
            EXPECT_EQ(BuildCountRequestsEnd(), 0u);
            EXPECT_EQ(text, &sentinel);
        }
        // Compact, the same tree is small and builds.
        EXPECT_EQ(JsonMeasure(&root, 0, 0), 2 + (c.items - 1) + c.items * 2 * depth);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
    JsonFree(&chain);  // the shared chain once; the root and its items are ours
}

// A build asks for exactly one block: when that one is refused, the build fails
// as out of memory and leaves nothing behind; a failure armed for the second
// request is never reached.
TEST(JsonBuild, AllocationFailure) {
    struct FAULT_CASE {
        const char* name;
        PLATFORM_FAULT kind;
        std::u16string text;
        uint32_t flags;
    };
    const FAULT_CASE CASES[] = {
        {"local_block", PLATFORM_FAULT_HEAP, u"{\"a\":[1,true,\"x\"]}", 0},
        {"local_block_pretty", PLATFORM_FAULT_HEAP, u"[[],{}]", PRETTY | ESCAPE},
        {"page_block", PLATFORM_FAULT_PAGE, u"[\"" + std::u16string(40000, u'z') + u"\"]", 0},
    };
    for (const FAULT_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        JSON_VALUE* root = nullptr;
        ASSERT_EQ(JsonParse(c.text.c_str(), &root), JSON_ERROR_SUCCESS);
        uint32_t live = MemLiveBlocks();
        MEM_PAGE_STATE before;
        MemPageStatistics(&before);

        char16_t sentinel = 0;
        char16_t* text = &sentinel;
        PlatformFaultArm(c.kind, 1);
        EXPECT_EQ(JsonBuild(root, c.flags, &text), JSON_ERROR_INSUFFICIENT_MEMORY);
        EXPECT_EQ(PlatformFaultCount(c.kind), 1u);
        PlatformFaultReset();
        EXPECT_EQ(text, &sentinel);
        MEM_PAGE_STATE after;
        MemPageStatistics(&after);
        EXPECT_EQ(after.allocations, before.allocations);
        EXPECT_EQ(MemLiveBlocks(), live);

        text = nullptr;
        PlatformFaultArm(c.kind, 2);
        EXPECT_EQ(JsonBuild(root, c.flags, &text), JSON_ERROR_SUCCESS);
        EXPECT_EQ(PlatformFaultCount(c.kind), 1u);
        PlatformFaultReset();
        EXPECT_NE(text, nullptr);
        MemFreeAt(&text);
        EXPECT_EQ(MemLiveBlocks(), live);
        JsonFree(&root);
    }
}
