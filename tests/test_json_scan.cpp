// test_json_scan.cpp - the parser's scans in blocks: every form of each (the
// plain-arithmetic one that every machine runs, and SSE2 where it is built)
// against the unit-by-unit rule, with the run ending at every unit of a block
// and the text starting at every offset in one.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "json/json_internal.h"

// A scan from a position to the first unit that ends its run.
struct SCAN_FORM {
    const char* name;
    const char16_t* (*scan)(const char16_t* at);
};

static const SCAN_FORM SPACE_FORMS[] = {
    {"words", JsonSkipSpacesWords},
#if defined(__SSE2__)
    {"sse2", JsonSkipSpacesSse2},
#endif
    {"chosen", JsonSkipSpaces},
};

static const SCAN_FORM RAW_FORMS[] = {
    {"words", JsonSkipRawUnitsWords},
#if defined(__SSE2__)
    {"sse2", JsonSkipRawUnitsSse2},
#endif
    {"chosen", JsonSkipRawUnits},
};

// A unit that ends a run, and one that does not.
struct SCAN_STOP {
    const char* name;
    char16_t unit;
};

// Puts `run` units of `fill` at `offset` units into a 16-byte aligned buffer,
// then `stop`, then the terminator, and the rest of the buffer `fill` again,
// so a scan that overlooks the stop or the terminator runs on; scans it with
// every form and expects each to stop at the stop.
static void ExpectStopsEverywhere(const SCAN_FORM* forms, size_t formCount, char16_t fill,
                                  const SCAN_STOP* stops, size_t stopCount) {
    constexpr uint32_t LONGEST_RUN = 40;
    alignas(16) char16_t buffer[8 + LONGEST_RUN + 2 + 24];
    for (size_t f = 0; f < formCount; f++) {
        SCOPED_TRACE(forms[f].name);
        for (size_t s = 0; s < stopCount; s++) {
            SCOPED_TRACE(stops[s].name);
            for (uint32_t offset = 0; offset < 8; offset++) {
                for (uint32_t run = 0; run <= LONGEST_RUN; run++) {
                    for (char16_t& unit : buffer)
                        unit = fill;
                    buffer[offset + run] = stops[s].unit;
                    buffer[offset + run + 1] = u'\0';
                    buffer[sizeof buffer / sizeof buffer[0] - 1] = u'\0';
                    const char16_t* found = forms[f].scan(buffer + offset);
                    ASSERT_EQ(found - buffer, offset + run) << "offset " << offset << ", run " << run;
                }
            }
        }
    }
}

// A run of spaces ends at any other unit, also at units that hold the byte
// 0x20 beside another byte, and at the other whitespace units, which the
// caller takes one at a time.
TEST(JsonScan, SpaceRuns) {
    const SCAN_STOP stops[] = {
        {"token", u'"'},
        {"line_feed", u'\n'},
        {"tab", u'\t'},
        {"terminator", u'\0'},
        {"space_in_both_bytes", char16_t(0x2020)},
        {"space_in_high_byte", char16_t(0x2000)},
        {"space_plus_256", char16_t(0x0120)},
        {"space_plus_one", char16_t(0x0021)},
    };
    ExpectStopsEverywhere(SPACE_FORMS, std::size(SPACE_FORMS), u' ', stops, std::size(stops));
}

// A run of raw string units ends at a quote, a backslash, U+007F or any unit
// below U+0020, the terminator among them; every other unit stands raw,
// non-ASCII and surrogates included.
TEST(JsonScan, RawStringUnits) {
    const SCAN_STOP stops[] = {
        {"quote", u'"'},
        {"backslash", u'\\'},
        {"delete", char16_t(0x7F)},
        {"terminator", u'\0'},
        {"first_control", char16_t(0x01)},
        {"last_control", char16_t(0x1F)},
        {"tab", u'\t'},
    };
    ExpectStopsEverywhere(RAW_FORMS, std::size(RAW_FORMS), u'a', stops, std::size(stops));
    // Runs of units that only look near a stop, each a run of its own.
    const char16_t raw[] = {0x20,   0x21,   0x23,   0x5B,   0x5D,   0x7E,   0x80,   0xA2,  0x0122,
                            0x2022, 0x5C5C, 0x7F7F, 0x8000, 0x801F, 0xD800, 0xDFFF, 0xFFFF};
    for (char16_t fill : raw) {
        SCOPED_TRACE(testing::Message() << "fill U+" << std::hex << unsigned(fill));
        const SCAN_STOP quote[] = {{"quote", u'"'}};
        ExpectStopsEverywhere(RAW_FORMS, std::size(RAW_FORMS), fill, quote, 1);
    }
}

// Four units read as one number have the first in the low bits, whatever
// the machine's byte order.
TEST(JsonScan, UnitsWordOrder) {
    alignas(8) const char16_t units[4] = {0x0102, 0x0304, 0x0506, 0x0708};
    EXPECT_EQ(JsonUnitsWord(units), 0x0708050603040102u);
}

// The escaper's plain runs, bounded by a length rather than a terminator:
// each form against the unit-by-unit rule, with the stop at every unit of a
// block, just past the length (where it must not count), or nowhere.
struct PLAIN_FORM {
    const char* name;
    uint32_t (*run)(const char16_t* string, uint32_t length, bool escapeNonAscii);
};

static const PLAIN_FORM PLAIN_FORMS[] = {
    {"units", JsonPlainRunUnits},
#if defined(__SSE2__)
    {"sse2", JsonPlainRunSse2},
#endif
};

TEST(JsonScan, PlainRuns) {
    struct PLAIN_STOP {
        const char* name;
        char16_t unit;
        bool escapeNonAscii;
        bool stops;
    };
    const PLAIN_STOP stops[] = {
        {"quote", u'"', false, true},
        {"backslash", u'\\', false, true},
        {"control", char16_t(0x1F), false, true},
        {"nul", u'\0', false, true},
        {"delete", char16_t(0x7F), false, true},
        {"high_surrogate", char16_t(0xD800), false, true},
        {"low_surrogate", char16_t(0xDFFF), false, true},
        {"non_ascii_kept", char16_t(0x00E9), false, false},
        {"non_ascii_escaped", char16_t(0x00E9), true, true},
        {"last_ascii_kept", char16_t(0x007E), true, false},
        {"below_surrogates", char16_t(0xD7FF), false, false},
        {"above_surrogates", char16_t(0xE000), false, false},
    };
    constexpr uint32_t LONGEST = 40;
    alignas(16) char16_t buffer[8 + LONGEST + 24];
    for (const PLAIN_FORM& form : PLAIN_FORMS) {
        SCOPED_TRACE(form.name);
        for (const PLAIN_STOP& stop : stops) {
            SCOPED_TRACE(stop.name);
            for (uint32_t offset = 0; offset < 8; offset++) {
                for (uint32_t at = 0; at <= LONGEST; at++) {
                    for (char16_t& unit : buffer)
                        unit = u'a';
                    buffer[offset + at] = stop.unit;
                    const char16_t* string = buffer + offset;
                    uint32_t expected = stop.stops ? at : LONGEST + 1;
                    // The whole string, then ones that end right before the
                    // stop and a unit before that.
                    EXPECT_EQ(form.run(string, LONGEST + 1, stop.escapeNonAscii), expected)
                        << offset << " " << at;
                    EXPECT_EQ(form.run(string, at, stop.escapeNonAscii), at) << offset << " " << at;
                    if (at > 0) {
                        EXPECT_EQ(form.run(string, at - 1, stop.escapeNonAscii), at - 1)
                            << offset << " " << at;
                    }
                }
            }
        }
    }
}
