// test_json_scan_linux.cpp - the parser's scans in blocks never read into the
// page after the text: a text that ends at the end of a page, before one that
// may not be read, is scanned from every start near its end.
#include <gtest/gtest.h>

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
