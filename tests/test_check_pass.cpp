// test_check_pass.cpp - the json-check pass in-process: name lines, messages and
// the run status over small files (the one table of them: the command-line
// suite only shows that the program prints them and exits with the status),
// and a whole pass with a failing request of each kind.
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
    {"string_begin_expected.json", "{"},
    {"empty.json", ""},
    {"bom.json", "\xEF\xBB\xBF{}"},
    {"nul_after_document.json", "[1]\0[2"s},
    {"nul_between_numbers.json", "4\0004"s},
    {"nul_at_the_end.json", "{}\0"s},
    {"nul_first.json", "\0[1]"s},
    {"nul_inside_array.json", "[1\0]"s},
    {"nul_inside_string.json", "[\"a\0\"]"s},
    {"ill_formed_after_nul.json", "[1]\0\xFF"s},
    {"nul_escapes.json", "{\"k\\u0000\":\"\\u0000v\"}"},
    {"ill_formed_in_string.json", "[\"\xFF\xC0\xED\xA0\x80\"]"},
    {"ill_formed_outside.json", "\xFF"},
    {"back\\slash.json", "[]"},
    {"dir\\sub\\a.json", "[]"},
    {"dir/a.json", "[]"},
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

// json-check's message lines, one outcome after another, and the run status
// they leave: the result of the last file that reached the parser and failed
// there, or 0 after a file that passed; loading failures leave it as it was.
static const CHECK_CASE CHECK_CASES[] = {
    {"no_arguments", {}, 0},
    {"valid", {{"good.json", ""}}, 0},
    {"parse_failure", {{"value_expected.json", "\tJSON_ERROR_VALUE_EXPECTED\n"}}, JSON_ERROR_VALUE_EXPECTED},
    {"text_after_value", {{"eof_expected.json", "\tJSON_ERROR_EOF_EXPECTED\n"}}, JSON_ERROR_EOF_EXPECTED},
    {"missing_file", {{"missing.json", "\tFile not found.\n"}}, 0},
    {"directory", {{"folder.json", "\tI/O error.\n"}}, 0},
    {"empty_file", {{"empty.json", "\tJSON_ERROR_VALUE_EXPECTED\n"}}, JSON_ERROR_VALUE_EXPECTED},
    {"byte_order_mark", {{"bom.json", "\tJSON_ERROR_VALUE_EXPECTED\n"}}, JSON_ERROR_VALUE_EXPECTED},

    // A NUL byte ends the text: before the end of the file it is content
    // after the document, or the text ends inside the document. The escape
    // \u0000 is a character like any other.
    {"nul_after_document",
     {{"nul_after_document.json", "\tJSON_ERROR_EOF_EXPECTED\n"}},
     JSON_ERROR_EOF_EXPECTED},
    {"nul_between_numbers",
     {{"nul_between_numbers.json", "\tJSON_ERROR_EOF_EXPECTED\n"}},
     JSON_ERROR_EOF_EXPECTED},
    {"nul_at_the_end", {{"nul_at_the_end.json", "\tJSON_ERROR_EOF_EXPECTED\n"}}, JSON_ERROR_EOF_EXPECTED},
    {"nul_first", {{"nul_first.json", "\tJSON_ERROR_VALUE_EXPECTED\n"}}, JSON_ERROR_VALUE_EXPECTED},
    {"nul_inside_array",
     {{"nul_inside_array.json", "\tJSON_ERROR_ARRAY_TOKEN_EXPECTED\n"}},
     JSON_ERROR_ARRAY_TOKEN_EXPECTED},
    {"nul_inside_string",
     {{"nul_inside_string.json", "\tJSON_ERROR_STRING_END_EXPECTED\n"}},
     JSON_ERROR_STRING_END_EXPECTED},
    {"ill_formed_after_nul_not_read",
     {{"ill_formed_after_nul.json", "\tJSON_ERROR_EOF_EXPECTED\n"}},
     JSON_ERROR_EOF_EXPECTED},
    {"nul_escapes_accepted", {{"nul_escapes.json", ""}}, 0},

    // ill-formed UTF-8 is not decoded (which sequences are: PlatformUtf8)
    {"ill_formed_utf8_in_string", {{"ill_formed_in_string.json", "\tEncoding error.\n"}}, 0},
    {"ill_formed_utf8_outside", {{"ill_formed_outside.json", "\tEncoding error.\n"}}, 0},

    // the run status across files
    {"failure_then_ill_formed",
     {{"value_expected.json", "\tJSON_ERROR_VALUE_EXPECTED\n"},
      {"ill_formed_outside.json", "\tEncoding error.\n"}},
     JSON_ERROR_VALUE_EXPECTED},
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
    {"same_file_twice",
     {{"string_begin_expected.json", "\tJSON_ERROR_STRING_BEGIN_EXPECTED\n"},
      {"string_begin_expected.json", "\tJSON_ERROR_STRING_BEGIN_EXPECTED\n"}},
     JSON_ERROR_STRING_BEGIN_EXPECTED},
    {"only_loading_failures",
     {{"missing.json", "\tFile not found.\n"}, {"folder.json", "\tI/O error.\n"}},
     0},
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

// The name line is the argument after its last backslash, the only separator
// it knows; a forward slash is part of the name.
TEST(CheckPass, NameLines) {
    std::string directory = MakeFixtures();
    struct NAME_CASE {
        const char* name;
        std::string argument;
        std::string output;
    };
    const NAME_CASE cases[] = {
        {"forward_slash_kept", directory + "/dir/a.json", directory + "/dir/a.json\n"},
        {"after_last_backslash", directory + "/dir\\sub\\a.json", "a.json\n"},
        {"backslash_in_a_name", directory + "/back\\slash.json", "slash.json\n"},
        {"trailing_backslash", "no\\such\\", "\n\tFile not found.\n"},
    };
    for (const NAME_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        JSON_RESULT status = 1;
        EXPECT_EQ(RunCheck({c.argument}, &status), c.output);
        EXPECT_EQ(status, 0);
    }
}

// A whole pass with one failing request, for every request that the pass
// makes of each kind in turn: a refused block (heap), a failing open or read,
// and a read that moves only part of what it was asked (which is no failure:
// the loop reads the rest). The file the failure strikes prints the message
// of the step it struck, every other file its own line; the run goes on with
// the next argument, the run status follows the messages, and nothing stays
// allocated. The parse failure stands before the last file, so that the last
// file's loading failures show that they keep its status.
TEST(CheckPass, FaultAtEveryRequest) {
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
        JSON_RESULT ownStatus;   // what its own outcome sets the status to
    };
    const FAULT_FILE files[] = {
        {"good.json", "", 0},
        {"big.json", "", 0},
        {"late_failure.json", "\tJSON_ERROR_VALUE_EXPECTED\n", JSON_ERROR_VALUE_EXPECTED},
        {"nul_escapes.json", "", 0},
    };
    const size_t fileCount = std::size(files);
    std::vector<std::string> arguments;
    std::string cleanOutput;
    for (const FAULT_FILE& file : files) {
        arguments.push_back(directory + "/" + file.file);
        cleanOutput += arguments.back() + "\n" + file.ownMessage;
    }
    const std::string outOfMemory = "\tOut of memory.\n";
    const std::string encodingError = "\tEncoding error.\n";
    const std::string tooDeep = "\tJSON_ERROR_INSUFFICIENT_MEMORY\n";
    const std::string ioError = "\tI/O error.\n";

    struct FAULT_KIND {
        const char* name;
        PLATFORM_FAULT kind;
    };
    const FAULT_KIND kinds[] = {
        {"heap", PLATFORM_FAULT_HEAP},
        {"open", PLATFORM_FAULT_OPEN},
        {"read", PLATFORM_FAULT_READ},
        {"short_read", PLATFORM_FAULT_SHORT_READ},
    };

    // Each file's requests of each kind, from a run of that file alone: the
    // k-th request of a whole run then falls in a known file, at a known
    // ordinal within it.
    std::vector<std::vector<uint32_t>> requests(fileCount, std::vector<uint32_t>(PLATFORM_FAULT_KINDS, 0));
    for (size_t i = 0; i < fileCount; i++) {
        for (int kind = 0; kind < PLATFORM_FAULT_KINDS; kind++)
            PlatformFaultArm(PLATFORM_FAULT(kind), 0x7FFFFFFF);
        JSON_RESULT status = 1;
        RunCheck({arguments[i]}, &status);
        for (int kind = 0; kind < PLATFORM_FAULT_KINDS; kind++)
            requests[i][kind] = PlatformFaultCount(PLATFORM_FAULT(kind));
        PlatformFaultReset();
    }
    EXPECT_GT(requests[1][PLATFORM_FAULT_HEAP], 1100u) << "the pass makes a request per element of big.json";

    uint32_t live = MemLiveBlocks();
    for (const FAULT_KIND& c : kinds) {
        uint32_t total = 0;
        for (size_t i = 0; i < fileCount; i++)
            total += requests[i][c.kind];
        EXPECT_GT(total, 0u) << c.name << " faults never reached";
        uint32_t k = 1;
        for (;; k++) {
            SCOPED_TRACE(std::string(c.name) + " request " + std::to_string(k));
            PlatformFaultArm(c.kind, k);
            JSON_RESULT status = 1;
            std::string output = RunCheck(arguments, &status);
            bool reached = PlatformFaultCount(c.kind) >= k;
            PlatformFaultReset();
            ASSERT_EQ(MemLiveBlocks(), live);
            if (!reached) {
                EXPECT_EQ(output, cleanOutput);
                EXPECT_EQ(status, 0);
                break;
            }
            size_t struck = 0;
            uint32_t ordinal = k;  // within the struck file
            while (struck < fileCount && ordinal > requests[struck][c.kind])
                ordinal -= requests[struck++][c.kind];
            ASSERT_LT(struck, fileCount) << "more requests than the files make alone";

            std::vector<std::string> messages;
            ASSERT_TRUE(TestSplitOutput(output, arguments, &messages)) << output;
            JSON_RESULT expectedStatus = 0;
            for (size_t i = 0; i < fileCount; i++) {
                SCOPED_TRACE(files[i].file);
                const std::string& message = messages[i];
                if (i == struck && c.kind == PLATFORM_FAULT_HEAP) {
                    // The input block, the decoded text, the first value's
                    // record, then the parse's other requests, of which one
                    // may be refused to no effect.
                    if (ordinal == 1) {
                        EXPECT_EQ(message, outOfMemory);
                    } else if (ordinal == 2) {
                        EXPECT_EQ(message, encodingError);
                    } else if (ordinal == 3 || message != files[i].ownMessage) {
                        EXPECT_EQ(message, tooDeep);
                    }
                } else if (i == struck && c.kind != PLATFORM_FAULT_SHORT_READ) {
                    EXPECT_EQ(message, ioError);
                } else {
                    EXPECT_EQ(message, files[i].ownMessage);
                }
                // A parse answer sets the status; a loading failure keeps it.
                if (message == files[i].ownMessage) {
                    expectedStatus = files[i].ownStatus;
                } else if (message == tooDeep) {
                    expectedStatus = JSON_ERROR_INSUFFICIENT_MEMORY;
                }
            }
            EXPECT_EQ(status, expectedStatus) << JsonErrorName(status);
        }
        EXPECT_EQ(k, total + 1) << c.name << ": the run reached exactly the requests the files make alone";
    }
}
