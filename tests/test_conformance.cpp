// test_conformance.cpp - the JSONTestSuite parsing documents, taken the way
// json-check takes a file: the bytes up to the first NUL decoded from UTF-8
// (ill-formed UTF-8 is refused: "Encoding error."), parsed, and a NUL byte
// before the end counted as content after the document. y_ documents must
// parse, n_ documents must fail, i_ documents must merely not crash, except
// for the few where our behaviour differs on purpose (below).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz/utf8_check.h"
#include "json/json.h"
#include "runtime/mem.h"
#include "tests/test_support.h"
#include "tools/text.h"
#include "tools/tool.h"

struct CONFORMANCE_EXCEPTION {
    const char* file;
    bool accepted;  // what we do with it
    const char* reason;
};

static const std::vector<CONFORMANCE_EXCEPTION> CONFORMANCE_EXCEPTIONS = [] {
    std::vector<CONFORMANCE_EXCEPTION> exceptions;
    for (const char* file : TEST_REFUSED_ON_PURPOSE)
        exceptions.push_back({file, false, TEST_REFUSED_ON_PURPOSE_REASON});
    return exceptions;
}();

static const CONFORMANCE_EXCEPTION* ConformanceException(const std::string& file) {
    for (const CONFORMANCE_EXCEPTION& exception : CONFORMANCE_EXCEPTIONS) {
        if (file == exception.file) return &exception;
    }
    return nullptr;
}

TEST(Conformance, TestParsing) {
    std::vector<std::string> paths = TestParsingCases();
    ASSERT_GT(paths.size(), 300u) << "the suite's files are missing";

    // [prefix y/n/i][rejected 0 / accepted 1]; rejected files that did not decode
    uint32_t tally[3][2] = {};
    uint32_t undecoded[3] = {};
    std::set<std::string> exceptionsSeen;
    uint32_t live = MemLiveBlocks();
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::string file = TestBaseName(path);
        int prefix = file[0] == 'y' ? 0 : file[0] == 'n' ? 1 : 2;
        ASSERT_TRUE(file[1] == '_' && (file[0] == 'y' || file[0] == 'n' || file[0] == 'i'));

        // Through the passes' own loading steps, read in place.
        TOOL_DOCUMENT document = ToolDocument(path.c_str());
        ASSERT_EQ(ToolRead(&document, false), TOOL_DONE);
        bool decoded = ToolDecode(&document) == TOOL_DONE;
        bool wellFormed = false;
        FuzzUtf8Reference(document.bytes, &wellFormed);  // up to the first NUL
        EXPECT_EQ(decoded, wellFormed) << "refused exactly when ill-formed";
        JSON_RESULT result = JSON_ERROR_FAILURE;
        if (decoded) {
            result = ToolParse(&document) == TOOL_DONE ? JSON_ERROR_SUCCESS : document.result;
            if (result != JSON_ERROR_SUCCESS) {
                EXPECT_TRUE(result < 0 && strcmp(JsonErrorName(result), "<unknown>") != 0) << result;
            }
        } else {
            undecoded[prefix]++;
        }
        ToolRelease(&document);
        EXPECT_EQ(MemLiveBlocks(), live);
        bool accepted = result == JSON_ERROR_SUCCESS;
        tally[prefix][accepted]++;
        if (prefix == 2 && !accepted) {
            printf("conformance: %s rejected: %s\n", file.c_str(),
                   decoded ? JsonErrorName(result) : "Encoding error.");
        }

        const CONFORMANCE_EXCEPTION* exception = ConformanceException(file);
        if (exception != nullptr) {
            exceptionsSeen.insert(file);
            EXPECT_NE(prefix, 2) << "i_ documents need no exception";
            EXPECT_EQ(accepted, exception->accepted) << exception->reason;
        } else if (prefix == 0) {
            EXPECT_TRUE(accepted) << JsonErrorName(result);
        } else if (prefix == 1) {
            EXPECT_FALSE(accepted);
        }
    }
    EXPECT_EQ(exceptionsSeen.size(), CONFORMANCE_EXCEPTIONS.size()) << "every exception names a corpus file";

    EXPECT_EQ(undecoded[0], 0u) << "every y_ document is well-formed UTF-8";
    printf(
        "conformance: y_ %u accepted, %u rejected; n_ %u rejected (%u as ill-formed UTF-8), %u accepted; "
        "i_ %u accepted, %u rejected (%u as ill-formed UTF-8)\n",
        tally[0][1], tally[0][0], tally[1][0], undecoded[1], tally[1][1], tally[2][1], tally[2][0],
        undecoded[2]);
    for (const CONFORMANCE_EXCEPTION& exception : CONFORMANCE_EXCEPTIONS) {
        printf("conformance exception: %s %s (%s)\n", exception.file,
               exception.accepted ? "accepted" : "rejected", exception.reason);
    }
}
