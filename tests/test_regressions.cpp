// test_regressions.cpp - inputs from the fuzz targets, replayed through the
// very checks the targets run (fuzz/pipeline_check.h, fuzz/utf8_check.h).
// Every finding of a fuzz run becomes a row here; the edge inputs the targets
// were aimed at stand beside them, so a change that breaks one fails here
// before the fuzzer has to find it again.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/pipeline_check.h"
#include "fuzz/utf8_check.h"

using namespace std::string_literals;

// `depth` nested empty arrays.
static std::string RegressionNest(uint32_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// ---------------------------------------------------------------- pipeline

struct PIPELINE_REGRESSION {
    const char* name;
    std::string bytes;      // the input as the fuzzer gave it, NUL bytes included
    JSON_RESULT parse;      // the first parse's result; JSON_ERROR_FAILURE when not decoded
    uint32_t layoutsBuilt;  // layouts that went all the way round (of 4)
};

static const PIPELINE_REGRESSION PIPELINE_REGRESSIONS[] = {
    // Strings carry their length: U+0000 in values and keys survives every layout.
    {"nul_escape_in_value", R"(["a\u0000b"])", JSON_ERROR_SUCCESS, 4},
    {"nul_escape_in_keys", R"({"\u0000":1,"a\u0000":{"":[]}})", JSON_ERROR_SUCCESS, 4},
    // Unpaired surrogates are escaped in every layout, so UTF-8 never replaces them.
    {"unpaired_surrogates", R"(["\ud800","\udc00\ud800","\ud83d\ude00x\udbff"])", JSON_ERROR_SUCCESS, 4},
    {"raw_supplementary", "[\"\xF0\x9F\x98\x80\xEF\xBF\xBF\"]", JSON_ERROR_SUCCESS, 4},
    // Ill-formed UTF-8 is never decoded, so it never reaches the parser.
    {"ill_formed_utf8_in_string", "[\"\xED\xA0\x80\xC0\"]", JSON_ERROR_FAILURE, 0},
    // Numbers come back bit for bit, -0 and the extremes included.
    {"signed_zeros", "[-0,0,-0.0e5,-1e-400]", JSON_ERROR_SUCCESS, 4},
    {"extreme_numbers", "[-5e-324,2.2250738585072014e-308,1.7976931348623157e308]", JSON_ERROR_SUCCESS, 4},
    {"long_exact_numerals", "[0.001328,1e98,0.1,1e100]", JSON_ERROR_SUCCESS, 4},
    {"numeral_of_127_digits", std::string(127, '7'), JSON_ERROR_SUCCESS, 4},
    {"numeral_of_128_digits", std::string(128, '7'), JSON_ERROR_UNEXPECTED, 0},
    // An infinity has no text: every build fails without allocating.
    {"infinity_inside", R"({"a":[1,-1e400]})", JSON_ERROR_SUCCESS, 0},
    // Layouts: members whose value is a container, empty containers.
    {"nested_members", R"({"a":[1,{"b":{}}],"c":[[]],"d":{"e":[]}})", JSON_ERROR_SUCCESS, 4},
    // Nesting: the pretty text grows as 4 d^2, so deep ones go round compact only.
    {"nest_1000", RegressionNest(1000), JSON_ERROR_SUCCESS, 4},
    {"nest_2000", RegressionNest(2000), JSON_ERROR_SUCCESS, 2},
    {"nest_limit", RegressionNest(JSON_MAX_DEPTH), JSON_ERROR_SUCCESS, 2},
};

TEST(Regressions, Pipeline) {
    for (const PIPELINE_REGRESSION& row : PIPELINE_REGRESSIONS) {
        SCOPED_TRACE(row.name);
        FUZZ_PIPELINE_RESULT outcome =
            FuzzPipelineCheck(reinterpret_cast<const uint8_t*>(row.bytes.data()), row.bytes.size());
        EXPECT_EQ(outcome.violation, "");
        EXPECT_EQ(outcome.decoded, row.parse != JSON_ERROR_FAILURE);
        EXPECT_EQ(outcome.parse, row.parse) << JsonErrorName(outcome.parse);
        EXPECT_EQ(outcome.layoutsBuilt, row.layoutsBuilt);
    }
}

// ---------------------------------------------------------------- UTF-8

struct UTF8_REGRESSION {
    const char* name;
    std::string bytes;
    std::u16string units;  // the reference's reading (Python's bytes.decode('utf-8', 'replace')
                           // agrees); the converter refuses what holds U+FFFD here
};

static const UTF8_REGRESSION UTF8_REGRESSIONS[] = {
    // Sequences cut short, at the end of the input and before other bytes.
    {"lead_after_ascii_word", "abcdefg\xC3", u"abcdefg\uFFFD"},
    {"four_byte_cut_at_end", "\xF0\x9F\x98", u"\uFFFD"},
    {"three_byte_cut_before_ascii",
     "\xE1\x80"
     "A",
     u"\uFFFDA"},
    {"cuts_in_a_row", "\xF1\x80\x80\xE1\x80\xC2", u"\uFFFD\uFFFD\uFFFD"},
    // Second bytes outside the table: each bad byte is its own subpart.
    {"encoded_surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"overlong_nul", "\xC0\x80", u"\uFFFD\uFFFD"},
    {"overlong_three_byte", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"above_u10ffff", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"never_leads", "\xF5\x80\xFF\xFE", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    // Well-formed: past the ASCII word loop, supplementary, NUL kept.
    {"after_ascii_word", "12345678\xC3\xA9\xE2\x82\xAC", u"12345678\u00E9\u20AC"},
    {"supplementary", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"nul_inside", "a\0b"s, u"a\0b"s},
};

TEST(Regressions, Utf8Decoding) {
    for (const UTF8_REGRESSION& row : UTF8_REGRESSIONS) {
        SCOPED_TRACE(row.name);
        bool wellFormed = false;
        EXPECT_EQ(FuzzUtf8Reference(row.bytes, &wellFormed), row.units);
        EXPECT_EQ(FuzzUtf8Check(reinterpret_cast<const uint8_t*>(row.bytes.data()), row.bytes.size()), "");
    }
}

struct UTF16_REGRESSION {
    const char* name;
    std::u16string units;
    std::string bytes;  // the encoding, unpaired surrogates as U+FFFD
};

static const UTF16_REGRESSION UTF16_REGRESSIONS[] = {
    {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
    {"high_at_end", u"abc\xD800", "abc\xEF\xBF\xBD"},
    {"low_alone", u"\xDC00x", "\xEF\xBF\xBDx"},
    {"pair_reversed", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"high_before_ascii_word",
     u"\xD800"
     u"abcdefgh",
     "\xEF\xBF\xBD"
     "abcdefgh"},
};

TEST(Regressions, Utf16Encoding) {
    for (const UTF16_REGRESSION& row : UTF16_REGRESSIONS) {
        SCOPED_TRACE(row.name);
        bool paired = true;
        EXPECT_EQ(FuzzUtf16Reference(row.units, &paired), row.bytes);
        // The checks read the fuzz bytes as units as well.
        EXPECT_EQ(FuzzUtf8Check(reinterpret_cast<const uint8_t*>(row.units.data()), row.units.size() * 2),
                  "");
    }
}
