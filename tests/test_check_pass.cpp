// test_check_pass.cpp - the json-check pass in-process: name lines, messages and
// the run status over small files, and a whole pass under allocation failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "tests/test_support.h"
#include "tools/tool.h"

using namespace std::string_literals;

// The fixture files, made fresh in a directory of their own.
struct CHECK_FIXTURE {
    const char* name;
    std::string bytes;
};

static const CHECK_FIXTURE CHECK_FIXTURES[] = {
    {"good.json", "{\"a\":[1,\"x\",{\"b\":null}],\"c\":-0.5e3}"},
    {"value_expected.json", "[1,]"},
    {"eof_expected.json", "1 2"},
    {"colon_expected.json", "{\"a\" 1}"},
    {"empty.json", ""},
    {"bom.json", "\xEF\xBB\xBF{}"},
    {"nul_after_document.json", "[1]\0[2"s},
    {"nul_at_the_end.json", "{}\0"s},
    {"nul_inside_array.json", "[1\0]"s},
    {"nul_escapes.json", "{\"k\\u0000\":\"\\u0000v\"}"},
    {"ill_formed_in_string.json", "[\"\xFF\xC0\xED\xA0\x80\"]"},
    {"ill_formed_outside.json", "\xFF"},
    {"back\\slash.json", "[]"},
};

static std::string MakeFixtures() {
    std::string directory = TestTempDir();
    for (const CHECK_FIXTURE& fixture : CHECK_FIXTURES)
        TestMakeFile(directory, fixture.name, fixture.bytes);
    TestMakeFile(directory, "folder.json/", "");
    return directory;
}

// Runs a pass over `arguments` and returns what it printed.
static std::string RunCheck(const std::vector<std::string>& arguments, JSON_RESULT* status) {
    return TestRunPass(CheckRun, arguments, status);
}

struct CHECK_STEP {
    const char* file;
    const char* message;  // the line after the name line, or ""
};

struct CHECK_CASE {
    const char* name;
    std::vector<CHECK_STEP> steps;
    JSON_RESULT status;
};

static const CHECK_CASE CHECK_CASES[] = {
    {"no_arguments", {}, 0},
    {"valid", {{"good.json", ""}}, 0},
    {"parse_failure", {{"value_expected.json", "\tJSON_ERROR_VALUE_EXPECTED\n"}}, JSON_ERROR_VALUE_EXPECTED},
    {"text_after_value", {{"eof_expected.json", "\tJSON_ERROR_EOF_EXPECTED\n"}}, JSON_ERROR_EOF_EXPECTED},
    {"missing_file", {{"missing.json", "\tFile not found.\n"}}, 0},
    {"directory", {{"folder.json", "\tI/O error.\n"}}, 0},
    {"empty_file", {{"empty.json", "\tJSON_ERROR_VALUE_EXPECTED\n"}}, JSON_ERROR_VALUE_EXPECTED},
    {"byte_order_mark", {{"bom.json", "\tJSON_ERROR_VALUE_EXPECTED\n"}}, JSON_ERROR_VALUE_EXPECTED},
    {"nul_after_document",
     {{"nul_after_document.json", "\tJSON_ERROR_EOF_EXPECTED\n"}},
     JSON_ERROR_EOF_EXPECTED},
    {"nul_at_the_end", {{"nul_at_the_end.json", "\tJSON_ERROR_EOF_EXPECTED\n"}}, JSON_ERROR_EOF_EXPECTED},
    {"nul_inside_array",
     {{"nul_inside_array.json", "\tJSON_ERROR_ARRAY_TOKEN_EXPECTED\n"}},
     JSON_ERROR_ARRAY_TOKEN_EXPECTED},
    {"nul_escapes_accepted", {{"nul_escapes.json", ""}}, 0},
    {"ill_formed_utf8_in_string", {{"ill_formed_in_string.json", "\tEncoding error.\n"}}, 0},
    {"ill_formed_utf8_outside", {{"ill_formed_outside.json", "\tEncoding error.\n"}}, 0},
    {"failure_then_ill_formed",
     {{"value_expected.json", "\tJSON_ERROR_VALUE_EXPECTED\n"},
      {"ill_formed_outside.json", "\tEncoding error.\n"}},
     JSON_ERROR_VALUE_EXPECTED},
    // the run status: the last file that reached the parser
    {"failure_then_missing",
     {{"value_expected.json", "\tJSON_ERROR_VALUE_EXPECTED\n"}, {"missing.json", "\tFile not found.\n"}},
     JSON_ERROR_VALUE_EXPECTED},
    {"failure_then_directory",
     {{"colon_expected.json", "\tJSON_ERROR_OBJECT_COLON_EXPECTED\n"}, {"folder.json", "\tI/O error.\n"}},
     JSON_ERROR_OBJECT_COLON_EXPECTED},
    {"failure_then_valid", {{"value_expected.json", "\tJSON_ERROR_VALUE_EXPECTED\n"}, {"good.json", ""}}, 0},
    {"valid_then_failure",
     {{"good.json", ""},
      {"eof_expected.json", "\tJSON_ERROR_EOF_EXPECTED\n"},
      {"missing.json", "\tFile not found.\n"}},
     JSON_ERROR_EOF_EXPECTED},
    {"two_failures",
     {{"eof_expected.json", "\tJSON_ERROR_EOF_EXPECTED\n"},
      {"colon_expected.json", "\tJSON_ERROR_OBJECT_COLON_EXPECTED\n"}},
     JSON_ERROR_OBJECT_COLON_EXPECTED},
};

TEST(CheckPass, MessagesAndRunStatus) {
    std::string directory = MakeFixtures();
    uint32_t live = MemLiveBlocks();
    for (const CHECK_CASE& c : CHECK_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments;
        std::string expected;
        for (const CHECK_STEP& step : c.steps) {
            arguments.push_back(directory + "/" + step.file);
            expected += arguments.back() + "\n" + step.message;  // no backslash: the whole path
        }
        JSON_RESULT status = 1;
        EXPECT_EQ(RunCheck(arguments, &status), expected);
        EXPECT_EQ(status, c.status) << JsonErrorName(status);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

TEST(CheckPass, NameLineAfterLastBackslash) {
    std::string directory = MakeFixtures();
    JSON_RESULT status = 1;
    EXPECT_EQ(RunCheck({directory + "/back\\slash.json"}, &status), "slash.json\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RunCheck({"no\\such\\"}, &status), "\n\tFile not found.\n");
    EXPECT_EQ(status, 0);
}

// The loading steps' own messages, when the input block or the decoded text
// cannot be had; they leave the run status as the file before set it.
TEST(CheckPass, LoadingFailuresKeepTheStatus) {
    std::string directory = MakeFixtures();
    std::string bad = directory + "/value_expected.json";
    std::string good = directory + "/good.json";
    JSON_RESULT status = 1;
    PlatformFaultArm(PLATFORM_FAULT_HEAP, 0xFFFFFFF);  // only counts
    RunCheck({bad}, &status);
    uint32_t badRequests = PlatformFaultCount(PLATFORM_FAULT_HEAP);
    PlatformFaultReset();
    ASSERT_GT(badRequests, 2u);

    struct LOADING_CASE {
        const char* name;
        uint32_t request;  // of good.json's, 1 = the first
        const char* message;
        JSON_RESULT status;
    };
    const LOADING_CASE cases[] = {
        {"input_block", 1, "\tOut of memory.\n", JSON_ERROR_VALUE_EXPECTED},
        {"decoded_text", 2, "\tEncoding error.\n", JSON_ERROR_VALUE_EXPECTED},
        {"first_value", 3, "\tJSON_ERROR_INSUFFICIENT_MEMORY\n", JSON_ERROR_INSUFFICIENT_MEMORY},
    };
    uint32_t live = MemLiveBlocks();
    for (const LOADING_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformFaultArm(PLATFORM_FAULT_HEAP, badRequests + c.request);
        std::string output = RunCheck({bad, good}, &status);
        PlatformFaultReset();
        EXPECT_EQ(output, bad + "\n\tJSON_ERROR_VALUE_EXPECTED\n" + good + "\n" + c.message);
        EXPECT_EQ(status, c.status) << JsonErrorName(status);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

// For every k until a pass gets through untouched, the k-th heap request fails.
// Each file still prints its name line and at most one message that fits it,
// the pass goes on with the next argument, the run status follows the messages,
// and nothing stays allocated.
TEST(CheckPass, AllocationFailureAtEveryRequest) {
    std::string directory = MakeFixtures();
    std::string bigArray = "[";
    for (int i = 0; i < 1100; i++) {
        if (i > 0) bigArray += ",";
        bigArray += '"';
        bigArray += std::to_string(i);
        bigArray += '"';
    }
    TestWriteFile(directory + "/big.json", bigArray + "]");
    TestWriteFile(directory + "/late_failure.json", "{\"a\":[1,\"b\",{\"c\":[2]}],\"d\":x}");

    struct FAULT_FILE {
        const char* file;
        const char* ownMessage;  // when no request fails
    };
    const FAULT_FILE files[] = {
        {"good.json", ""},
        {"late_failure.json", "\tJSON_ERROR_VALUE_EXPECTED\n"},
        {"missing.json", "\tFile not found.\n"},
        {"big.json", ""},
        {"nul_escapes.json", ""},
    };
    const JSON_RESULT parseCodes[] = {JSON_ERROR_VALUE_EXPECTED, JSON_ERROR_INSUFFICIENT_MEMORY};
    std::vector<std::string> arguments;
    for (const FAULT_FILE& file : files)
        arguments.push_back(directory + "/" + file.file);

    uint32_t live = MemLiveBlocks();
    uint32_t k = 1;
    for (;; k++) {
        SCOPED_TRACE(testing::Message() << "k = " << k);
        PlatformFaultArm(PLATFORM_FAULT_HEAP, k);
        JSON_RESULT status = 1;
        std::string output = RunCheck(arguments, &status);
        bool reached = PlatformFaultCount(PLATFORM_FAULT_HEAP) >= k;
        PlatformFaultReset();
        ASSERT_EQ(MemLiveBlocks(), live);

        JSON_RESULT expectedStatus = 0;
        uint32_t refused = 0;
        std::vector<std::string> messages;
        ASSERT_TRUE(TestSplitOutput(output, arguments, &messages)) << output;
        for (size_t i = 0; i < std::size(files); i++) {
            const std::string& message = messages[i];
            if (message == files[i].ownMessage) {
                // What the file gives anyway; a parse answer sets the status.
                if (message.empty()) {
                    expectedStatus = 0;
                } else if (message != "\tFile not found.\n") {
                    expectedStatus = JSON_ERROR_VALUE_EXPECTED;
                }
                continue;
            }
            refused++;
            if (message == "\tOut of memory.\n" || message == "\tEncoding error.\n") continue;  // loading
            bool known = false;
            for (JSON_RESULT code : parseCodes) {
                if (message == "\t"s + JsonErrorName(code) + "\n") {
                    known = code == JSON_ERROR_INSUFFICIENT_MEMORY;
                    expectedStatus = code;
                }
            }
            EXPECT_TRUE(known) << files[i].file << ": " << message;
        }
        EXPECT_EQ(status, expectedStatus) << JsonErrorName(status);
        EXPECT_LE(refused, 1u) << "one request fails, so one file at most is hurt";
        if (!reached) {
            EXPECT_EQ(refused, 0u);
            break;
        }
    }
    EXPECT_GT(k, 1100u) << "the pass makes a request per element of big.json";
}

// A failing open or read of the k-th file says "I/O error." for that file
// alone: the status stays that of the file before it, and the run goes on.
// A read that comes up short is no failure: the loop reads the rest.
TEST(CheckPass, OpenAndReadFaults) {
    std::string directory = MakeFixtures();
    const std::vector<std::string> files = {directory + "/value_expected.json", directory + "/good.json",
                                            directory + "/eof_expected.json"};
    const char* messages[] = {"\tJSON_ERROR_VALUE_EXPECTED\n", "", "\tJSON_ERROR_EOF_EXPECTED\n"};
    // What a run prints when the file `failing` (1-based; 0: none) cannot be read.
    auto printed = [&](uint32_t failing) {
        std::string output;
        for (uint32_t i = 0; i < files.size(); i++)
            output += files[i] + "\n" + (i + 1 == failing ? "\tI/O error.\n" : messages[i]);
        return output;
    };
    for (PLATFORM_FAULT kind : {PLATFORM_FAULT_OPEN, PLATFORM_FAULT_READ, PLATFORM_FAULT_SHORT_READ}) {
        for (uint32_t ordinal = 1;; ordinal++) {
            SCOPED_TRACE(std::to_string(kind) + " at " + std::to_string(ordinal));
            uint32_t live = MemLiveBlocks();
            PlatformFaultArm(kind, ordinal);
            JSON_RESULT status = 0;
            std::string output = RunCheck(files, &status);
            uint32_t reached = PlatformFaultCount(kind);
            PlatformFaultReset();
            EXPECT_EQ(MemLiveBlocks(), live);
            if (reached < ordinal) {  // no fault struck: the plain run
                EXPECT_EQ(output, printed(0));
                EXPECT_EQ(status, JSON_ERROR_EOF_EXPECTED);
                break;
            }
            if (kind == PLATFORM_FAULT_SHORT_READ) {
                EXPECT_EQ(output, printed(0));
                EXPECT_EQ(status, JSON_ERROR_EOF_EXPECTED);
                continue;
            }
            // Each file takes one open and two reads (its bytes, then its end).
            uint32_t perFile = kind == PLATFORM_FAULT_OPEN ? 1 : 2;
            uint32_t failing = (ordinal + perFile - 1) / perFile;
            ASSERT_LE(failing, files.size());
            EXPECT_EQ(output, printed(failing));
            EXPECT_EQ(status, failing == 3 ? JSON_RESULT(0) : JSON_ERROR_EOF_EXPECTED);
        }
    }
}
