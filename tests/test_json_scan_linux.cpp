// test_json_scan_linux.cpp - the parser's scans in blocks never read into the
// page after the text: a text that ends at the end of a page, before one that
// may not be read, is scanned from every start near its end.
#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include "json/json_internal.h"

// A readable page followed by one that faults on any access.
struct TEST_PAGE_EDGE {
    char* mapping;
    size_t page;
};

static TEST_PAGE_EDGE TestMapPageEdge() {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapping, MAP_FAILED);
    if (mapping == MAP_FAILED) return {nullptr, page};
    EXPECT_EQ(mprotect(static_cast<char*>(mapping) + page, page, PROT_NONE), 0);
    return {static_cast<char*>(mapping), page};
}

// `units` of `fill` and a terminator as the last units of the readable page;
// returns the start.
static char16_t* TestTextAtPageEnd(const TEST_PAGE_EDGE& edge, uint32_t units, char16_t fill) {
    char16_t* end = reinterpret_cast<char16_t*>(edge.mapping + edge.page) - 1;
    *end = u'\0';
    for (uint32_t i = 1; i <= units; i++)
        end[-int32_t(i)] = fill;
    return end - units;
}

struct PLAIN_EDGE_FORM {
    const char* name;
    uint32_t (*run)(const char16_t* string, uint32_t length, bool escapeNonAscii);
};

struct EDGE_SCAN {
    const char* name;
    const char16_t* (*scan)(const char16_t* at);
    char16_t fill;  // a unit the scan passes over
};

TEST(JsonScanLinux, StopsAtTheTerminatorBeforeAnUnreadablePage) {
    const EDGE_SCAN scans[] = {
        {"spaces_words", JsonSkipSpacesWords, u' '},
#if defined(__SSE2__)
        {"spaces_sse2", JsonSkipSpacesSse2, u' '},
        {"raw_sse2", JsonSkipRawUnitsSse2, u'a'},
#endif
        {"raw_words", JsonSkipRawUnitsWords, u'a'},
        {"whitespace", JsonSkipWhitespace, u' '},
    };
    TEST_PAGE_EDGE edge = TestMapPageEdge();
    ASSERT_NE(edge.mapping, nullptr);
    for (const EDGE_SCAN& s : scans) {
        SCOPED_TRACE(s.name);
        for (uint32_t units = 0; units <= 20; units++) {
            const char16_t* text = TestTextAtPageEnd(edge, units, s.fill);
            EXPECT_EQ(s.scan(text), text + units) << units;
        }
    }
    munmap(edge.mapping, 2 * edge.page);
}

// A string bounded by its length may end at the page's very end, with no
// terminator: the escaper's run reads no block past its last unit.
TEST(JsonScanLinux, PlainRunsEndAtTheirLastUnit) {
    const PLAIN_EDGE_FORM forms[] = {
        {"units", JsonPlainRunUnits},
#if defined(__SSE2__)
        {"sse2", JsonPlainRunSse2},
#endif
    };
    TEST_PAGE_EDGE edge = TestMapPageEdge();
    ASSERT_NE(edge.mapping, nullptr);
    char16_t* pageEnd = reinterpret_cast<char16_t*>(edge.mapping + edge.page);
    for (const PLAIN_EDGE_FORM& f : forms) {
        SCOPED_TRACE(f.name);
        for (uint32_t units = 0; units <= 20; units++) {
            for (uint32_t i = 1; i <= units; i++)
                pageEnd[-int32_t(i)] = u'a';
            EXPECT_EQ(f.run(pageEnd - units, units, false), units);
        }
    }
    munmap(edge.mapping, 2 * edge.page);
}

// A number's digits taken in blocks: every fraction length from 1 to 24, at
// every distance from a page that may not be read, and before another unit.
TEST(JsonScanLinux, NumberDigitsNearAnUnreadablePage) {
    TEST_PAGE_EDGE edge = TestMapPageEdge();
    ASSERT_NE(edge.mapping, nullptr);
    char16_t* pageEnd = reinterpret_cast<char16_t*>(edge.mapping + edge.page);
    const char* tails[] = {"", ",", "e3", "]"};
    for (uint32_t digits = 1; digits <= 24; digits++) {
        for (const char* tail : tails) {
            // "1." and `digits` digits from a pattern, the tail, the terminator.
            char narrow[64] = "1.";
            uint32_t length = 2;
            for (uint32_t i = 0; i < digits; i++)
                narrow[length++] = char('0' + (i * 7 + 3) % 10);
            uint32_t numberLength = length;
            for (const char* t = tail; *t != '\0'; t++)
                narrow[length++] = *t;
            narrow[length] = '\0';
            if (tail[0] == 'e') numberLength = length;
            double expected = strtod(narrow, nullptr);
            // Ends at the page end, then one unit further back each time.
            for (uint32_t gap = 0; gap <= 16; gap++) {
                char16_t* text = pageEnd - 1 - gap - length;
                for (uint32_t i = 0; i <= length; i++)
                    text[i] = char16_t(narrow[i]);
                const char16_t* end = nullptr;
                double number = 0;
                ASSERT_EQ(JsonParseNumber(text, &end, &number), JSON_ERROR_SUCCESS) << narrow << " " << gap;
                EXPECT_EQ(number, expected) << narrow << " " << gap;
                EXPECT_EQ(end, text + numberLength) << narrow << " " << gap;
            }
        }
    }
    munmap(edge.mapping, 2 * edge.page);
}
