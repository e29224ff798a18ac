// test_roundtrip.cpp - what the serializer writes reads back as the same tree,
// and writing that tree again gives the same text, in both layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/pipeline_check.h"
#include "json/json.h"
#include "runtime/mem.h"
#include "tests/test_support.h"

static std::u16string RoundtripBuild(const JSON_VALUE* root, uint32_t flags) {
    char16_t* text = nullptr;
    EXPECT_EQ(JsonBuild(root, flags, &text), JSON_ERROR_SUCCESS);
    if (text == nullptr) return std::u16string();
    std::u16string result = text;
    MemFreeAt(&text);
    return result;
}

// Builds the tree of `text` compact and pretty, parses each text again and
// compares; the tree read back builds to the same text.
static void RoundtripCheck(const std::u16string& text) {
    uint32_t live = MemLiveBlocks();
    JSON_VALUE* root = nullptr;
    ASSERT_EQ(JsonParse(text.c_str(), &root), JSON_ERROR_SUCCESS);
    for (uint32_t flags : {uint32_t(0), JSON_BUILD_PRETTY}) {
        SCOPED_TRACE(flags);
        std::u16string built = RoundtripBuild(root, flags);
        JSON_VALUE* again = nullptr;
        ASSERT_EQ(JsonParse(built.c_str(), &again), JSON_ERROR_SUCCESS);
        EXPECT_TRUE(FuzzSameTree(root, again));
        EXPECT_TRUE(RoundtripBuild(again, flags) == built);
        JsonFree(&again);
    }
    JsonFree(&root);
    EXPECT_EQ(MemLiveBlocks(), live);
}

// Records in an unnamed namespace: other suites of this binary have their own.
namespace {

struct ROUNDTRIP_CASE {
    const char* name;
    const char16_t* text;
};

}  // namespace

static const ROUNDTRIP_CASE ROUNDTRIP_CASES[] = {
    // numbers whose exact digits are long
    {"exact_digits_short_value", u"[0.001328]"},
    {"ninety_eight_digits", u"[1e98, -1e98]"},
    {"exponent_form", u"[1e99, 1e100, 1e-5, 1.5e300]"},
    {"negative_subnormal", u"-5e-324"},
    {"subnormals", u"[5e-324, 2.2250738585072009e-308, -2.2250738585072014e-308]"},
    {"largest_double", u"[1.7976931348623157e308, -1.7976931348623157e308]"},
    {"negative_zero", u"[-0, 0, -0.0, 0e5]"},
    {"above_two_to_the_53", u"[9007199254740993, 18446744073709551615, 0.1, 0.2, 0.30000000000000004]"},
    {"underflow_to_zero", u"[1e-400, -1e-400]"},
    {"shortest_not_needed", u"[3.141592653589793, 2.718281828459045, 1.0000000000000002]"},
    // strings the encoding must not lose
    {"nul_in_value", u"[\"a\\u0000b\", \"\\u0000\", \"\\u0000\\u0000x\"]"},
    {"nul_in_key", u"{\"k\\u0000\":1, \"k\":2}"},
    {"lone_surrogates", u"[\"\\uD800\", \"\\uDFFF\", \"x\\uDBFFy\", \"\\uDC00\\uD800\"]"},
    {"lone_surrogate_key", u"{\"\\uDC01\":\"\\uD801\"}"},
    {"pairs_and_non_ascii", u"[\"\\uD83D\\uDE00\", \"\u00e9\u20ac\U0001F600\", \"\\u007f\\u001f\\u000b/\"]"},
    {"control_characters", u"[\"\\b\\f\\n\\r\\t\\\"\\\\\", \"\\u0001\\u0002\"]"},
    // layout
    {"deep_mixture", u"{\"a\":[{},[],{\"b\":[[{\"c\":null}]]}],\"d\":{\"e\":[true,false]},\"\":\"\"}"},
    {"duplicate_keys", u"{\"a\":1,\"a\":[2],\"a\":{}}"},
    {"scalar_roots", u"\"only\""},
};

TEST(Roundtrip, NamedCases) {
    for (const ROUNDTRIP_CASE& c : ROUNDTRIP_CASES) {
        SCOPED_TRACE(c.name);
        RoundtripCheck(c.text);
    }
}

TEST(Roundtrip, Documents) {
    std::vector<std::string> paths = TestDocuments();
    ASSERT_FALSE(paths.empty());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        RoundtripCheck(TestUtf16(TestReadFile(path)));
    }
}

// Every y_ document that parses comes back the same. The file is read as the
// programs read it: up to its first NUL byte.
TEST(Roundtrip, ConformanceAccepted) {
    uint32_t accepted = 0;
    uint32_t parsed = 0;
    uint32_t refused = 0;
    for (const std::string& path : TestParsingCases()) {
        std::string name = TestBaseName(path);
        if (name.rfind("y_", 0) != 0) continue;
        SCOPED_TRACE(path);
        accepted++;
        refused += TestRefusedOnPurpose(name);
        std::string bytes = TestReadFile(path);
        bytes = bytes.substr(0, bytes.find('\0'));
        std::u16string text = TestUtf16(bytes);
        JSON_VALUE* root = nullptr;
        if (JsonParse(text.c_str(), &root) != JSON_ERROR_SUCCESS) continue;
        JsonFree(&root);
        parsed++;
        RoundtripCheck(text);
    }
    EXPECT_GT(accepted, 90u);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(parsed + refused, accepted);  // the two with a raw U+007F are refused on purpose
}
