// test_rewrite_pass.cpp - the rewriters' pass in-process: messages, run
// status, files written or left alone, and a refused block at every request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "tests/test_support.h"
#include "tools/file.h"
#include "tools/save.h"
#include "tools/tool.h"

namespace fs = std::filesystem;

// Records in an unnamed namespace: other suites of this binary have their own.
namespace {

struct PASS_RESULT {
    JSON_RESULT status;
    std::string output;
};

// One fixture: a file (or, for a name ending in "/", a directory).
struct PASS_FILE {
    const char* name;
    std::string bytes;
    const char* after;  // the bytes expected afterwards; null when unchanged
    fs::perms mode;     // fs::perms::unknown keeps the default
};

// One argument and the message line expected after its name line ("" for none).
struct PASS_ARGUMENT {
    const char* name;
    const char* message;
};

struct PASS_CASE {
    const char* name;
    uint32_t flags;
    std::vector<PASS_FILE> files;
    std::vector<PASS_ARGUMENT> arguments;
    JSON_RESULT status;
};

}  // namespace

// Runs RewriteRun over `paths` as a program would get them.
static PASS_RESULT PassRun(const std::vector<std::string>& paths, uint32_t flags) {
    PASS_RESULT result;
    result.output =
        TestRunPass([flags](int count, char** arguments) { return RewriteRun(count, arguments, flags); },
                    paths, &result.status);
    return result;
}

static const fs::perms DEFAULT_MODE = fs::perms::unknown;
static const fs::perms READ_ONLY = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

static const PASS_CASE PASS_CASES[] = {
    // one file, each outcome
    {"compact_rewrite",
     0,
     {{"a.json", "{ \"a\" : [ 1 , true ] }", "{\"a\":[1,true]}", DEFAULT_MODE}},
     {{"a.json", ""}},
     0},
    {"pretty_rewrite",
     JSON_BUILD_PRETTY,
     {{"a.json", TEST_WORKED_INPUT, TEST_WORKED_PRETTY, DEFAULT_MODE}},
     {{"a.json", ""}},
     0},
    {"utf8_kept_surrogates_escaped",
     0,
     {{"a.json", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\", \"\\uD800\\u0000\"]",
       "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"\\ud800\\u0000\"]", DEFAULT_MODE}},
     {{"a.json", ""}},
     0},
    // a NUL byte: content after the document, or inside it; the file stays
    {"nul_after_document",
     0,
     {{"a.json", std::string("[ 1 ]\0 trailing", 15), nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}},
     JSON_ERROR_EOF_EXPECTED},
    {"nul_at_the_end",
     JSON_BUILD_PRETTY,
     {{"a.json", std::string("{}\0", 3), nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}},
     JSON_ERROR_EOF_EXPECTED},
    {"nul_inside_value",
     0,
     {{"a.json", std::string("[1\0]", 4), nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}},
     JSON_ERROR_ARRAY_TOKEN_EXPECTED},
    // ill-formed UTF-8: never decoded, never written; the status stays
    {"latin1",
     0,
     {{"a.json", "{\"name\": \"caf\xE9\"}", nullptr, DEFAULT_MODE}},
     {{"a.json", "\tEncoding error.\n"}},
     0},
    {"parse_failure_then_encoded_surrogate",
     JSON_BUILD_PRETTY,
     {{"a.json", "[1,]", nullptr, DEFAULT_MODE}, {"b.json", "[\"\xED\xA0\x80\"]", nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}, {"b.json", "\tEncoding error.\n"}},
     JSON_ERROR_VALUE_EXPECTED},
    {"parse_failure",
     0,
     {{"a.json", "[1,]", nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}},
     JSON_ERROR_VALUE_EXPECTED},
    {"eof_expected",
     0,
     {{"a.json", "1 2", nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}},
     JSON_ERROR_EOF_EXPECTED},
    {"empty_file",
     0,
     {{"a.json", "", nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}},
     JSON_ERROR_VALUE_EXPECTED},
    {"byte_order_mark",
     JSON_BUILD_PRETTY,
     {{"a.json", "\xEF\xBB\xBF[1]", nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}},
     JSON_ERROR_VALUE_EXPECTED},
    {"build_failure_infinity",
     JSON_BUILD_PRETTY,
     {{"a.json", "{\"a\": [1, 1e400]}", nullptr, DEFAULT_MODE}},
     {{"a.json", "\tBuild error.\n"}},
     JSON_ERROR_UNKNOWN},
    {"missing_file", 0, {}, {{"missing.json", "\tFile not found.\n"}}, 0},
    {"directory", 0, {{"sub/", "", nullptr, DEFAULT_MODE}}, {{"sub", "\tLoad I/O error.\n"}}, 0},
    {"read_only_refused",
     0,
     {{"a.json", "[ 1 ]", nullptr, READ_ONLY}},
     {{"a.json", "\tSave I/O error.\n"}},
     0},

    // the run status across files
    {"no_arguments", 0, {}, {}, 0},
    {"parse_failure_then_missing",
     0,
     {{"a.json", "[", nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}, {"missing.json", "\tFile not found.\n"}},
     JSON_ERROR_VALUE_EXPECTED},
    {"parse_failure_then_rewrite",
     0,
     {{"a.json", "{\"a\" 1}", nullptr, DEFAULT_MODE}, {"b.json", " [ ] ", "[]", DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}, {"b.json", ""}},
     0},
    {"rewrite_then_parse_failure",
     0,
     {{"a.json", " [ ] ", "[]", DEFAULT_MODE}, {"b.json", "{\"a\" 1}", nullptr, DEFAULT_MODE}},
     {{"a.json", ""}, {"b.json", "\tErrorenous.\n"}},
     JSON_ERROR_OBJECT_COLON_EXPECTED},
    {"rewrite_then_save_failure",
     0,
     {{"a.json", " [ ] ", "[]", DEFAULT_MODE}, {"b.json", "[ 2 ]", nullptr, READ_ONLY}},
     {{"a.json", ""}, {"b.json", "\tSave I/O error.\n"}},
     0},
    {"parse_failure_then_save_failure",
     0,
     {{"a.json", "[1 2]", nullptr, DEFAULT_MODE}, {"b.json", "[ 2 ]", nullptr, READ_ONLY}},
     {{"a.json", "\tErrorenous.\n"}, {"b.json", "\tSave I/O error.\n"}},
     JSON_ERROR_ARRAY_TOKEN_EXPECTED},
    {"build_failure_then_load_failures",
     0,
     {{"a.json", "-1e400", nullptr, DEFAULT_MODE}, {"sub/", "", nullptr, DEFAULT_MODE}},
     {{"a.json", "\tBuild error.\n"},
      {"sub", "\tLoad I/O error.\n"},
      {"missing.json", "\tFile not found.\n"}},
     JSON_ERROR_UNKNOWN},
    {"parse_failure_then_build_failure",
     0,
     {{"a.json", "tru", nullptr, DEFAULT_MODE}, {"b.json", "[1e999]", nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}, {"b.json", "\tBuild error.\n"}},
     JSON_ERROR_UNKNOWN},
    {"build_failure_then_rewrite",
     0,
     {{"a.json", "[1e999]", nullptr, DEFAULT_MODE}, {"b.json", "[ true ]", "[true]", DEFAULT_MODE}},
     {{"a.json", "\tBuild error.\n"}, {"b.json", ""}},
     0},
    {"same_file_twice",
     JSON_BUILD_PRETTY,
     {{"a.json", "[[1]]", "[\n    [\n        1\n    ]\n]", DEFAULT_MODE}},
     {{"a.json", ""}, {"a.json", ""}},
     0},
};

TEST(RewritePass, MessagesAndRunStatus) {
    for (const PASS_CASE& c : PASS_CASES) {
        SCOPED_TRACE(c.name);
        std::string directory = TestTempDir();
        for (const PASS_FILE& file : c.files) {
            TestMakeFile(directory, file.name, file.bytes);
            if (file.mode != DEFAULT_MODE) fs::permissions(directory + "/" + file.name, file.mode);
        }
        std::vector<std::string> paths;
        std::string expected;
        for (const PASS_ARGUMENT& argument : c.arguments) {
            paths.push_back(directory + "/" + argument.name);
            expected += paths.back() + "\n" + argument.message;
        }
        uint32_t live = MemLiveBlocks();
        PASS_RESULT result = PassRun(paths, c.flags);
        EXPECT_EQ(result.output, expected);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(MemLiveBlocks(), live);
        for (const PASS_FILE& file : c.files) {
            if (std::string(file.name).back() == '/') continue;
            SCOPED_TRACE(file.name);
            EXPECT_EQ(TestReadFile(directory + "/" + file.name),
                      file.after != nullptr ? file.after : file.bytes);
        }
    }
}

// Another process acts on the file between the steps of a pass (through the
// platform's hooks): the save replaces exactly the file that was loaded, as
// it was loaded, or nothing; whatever the other process wrote stays.
TEST(RewritePass, ChangesBetweenLoadAndSave) {
    struct CHANGE_CASE {
        const char* name;
        const char* before;  // a.json before the pass
        PLATFORM_HOOK hook;
        const char* change;  // TestChangeFile's words; "link:" points at other.json
        const char* message;
        const char* after;  // a.json afterwards, through any link
    };
    const char* spaced = "[ 1 , 2 ]";
    const char* compact = "[1,2]";  // already in the layout: nothing to write, but the checks stand
    const CHANGE_CASE cases[] = {
        {"untouched", spaced, PLATFORM_HOOK_REPLACE, "", "", "[1,2]"},
        {"untouched_in_layout", compact, PLATFORM_HOOK_REPLACE, "", "", "[1,2]"},
        {"in_layout_grows_before_the_save", compact, PLATFORM_HOOK_REPLACE, "append", "\tSave I/O error.\n",
         "[1,2] "},
        {"in_layout_link_swapped_in", compact, PLATFORM_HOOK_REPLACE, "link:other.json",
         "\tSave I/O error.\n", "{ \"other\" : true }"},
        {"grows_during_the_load", spaced, PLATFORM_HOOK_OPENED, "append", "\tLoad I/O error.\n",
         "[ 1 , 2 ] "},
        {"grows_before_the_save", spaced, PLATFORM_HOOK_REPLACE, "append", "\tSave I/O error.\n",
         "[ 1 , 2 ] "},
        {"rewritten_before_the_save", spaced, PLATFORM_HOOK_REPLACE, "rewrite", "\tSave I/O error.\n",
         "[ 1 , 2 ]"},
        {"emptied_before_the_save", spaced, PLATFORM_HOOK_REPLACE, "truncate", "\tSave I/O error.\n", ""},
        {"grows_before_the_rename", spaced, PLATFORM_HOOK_WRITTEN, "append", "\tSave I/O error.\n",
         "[ 1 , 2 ] "},
        {"link_swapped_in_before_the_save", spaced, PLATFORM_HOOK_REPLACE, "link:other.json",
         "\tSave I/O error.\n", "{ \"other\" : true }"},
        {"link_swapped_in_before_the_rename", spaced, PLATFORM_HOOK_WRITTEN, "link:other.json",
         "\tSave I/O error.\n", "{ \"other\" : true }"},
        // Written again with the old modification time put back (cp -p): the
        // change time still shows it.
        {"time_kept_during_the_load", spaced, PLATFORM_HOOK_OPENED, "other-keep-time", "\tLoad I/O error.\n",
         "[ 2 , 3 ]"},
        {"time_kept_before_the_save", spaced, PLATFORM_HOOK_REPLACE, "other-keep-time", "\tSave I/O error.\n",
         "[ 2 , 3 ]"},
        {"in_layout_time_kept", compact, PLATFORM_HOOK_REPLACE, "other-keep-time", "\tSave I/O error.\n",
         "[2,3]"},
        {"time_kept_before_the_rename", spaced, PLATFORM_HOOK_WRITTEN, "other-keep-time",
         "\tSave I/O error.\n", "[ 2 , 3 ]"},
    };
    for (const CHANGE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        bool link = std::string(c.change).rfind("link:", 0) == 0;
        if (link && TestTargetWindows()) continue;  // symbolic links are not a Windows user's tool
        std::string directory = TestTempDir();
        std::string path = directory + "/a.json";
        TestWriteFile(path, c.before);
        TestWriteFile(directory + "/other.json", "{ \"other\" : true }");
        std::string change = c.change;
        if (link) change = "link:" + directory + "/" + change.substr(5);
        TEST_FILE_CHANGE acting = {path, change};
        PlatformHookSet(c.hook, TestChangeFile, &acting);
        uint32_t live = MemLiveBlocks();
        PASS_RESULT result = PassRun({path}, 0);
        PlatformFaultReset();
        EXPECT_EQ(result.output, path + "\n" + c.message);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(MemLiveBlocks(), live);
        EXPECT_EQ(TestReadFile(path), c.after);
        EXPECT_EQ(TestReadFile(directory + "/other.json"), "{ \"other\" : true }");
        std::vector<std::string> names = {"a.json", "other.json"};
        EXPECT_EQ(TestListDir(directory), names) << "no temporary file left";
    }
}

// A rewrite in place that no time shows (a clock too coarse to tell it, as
// on FAT or ext4 with small inodes): the file is read again just before the
// rename and compared with what was loaded. Times that moved over the same
// bytes (touch) are no change.
TEST(RewritePass, RewriteThatNoTimeShows) {
    struct UNSEEN_CASE {
        const char* name;
        const char* meanwhile;  // a.json as the other program leaves it
        bool saved;
    };
    const UNSEEN_CASE cases[] = {
        {"other_bytes", "[ 3 , 4 ]", false},
        {"same_bytes_written_again", "[ 1 , 2 ]", true},
        {"other_bytes_further_on", "[ 1 , 3 ]", false},
    };
    for (const UNSEEN_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string directory = TestTempDir();
        std::string path = directory + "/a.json";
        TestWriteFile(path, "[ 1 , 2 ]");
        uint32_t live = MemLiveBlocks();
        PLATFORM_FILE file = {-1, -1, nullptr, {}};
        ASSERT_EQ(PlatformFileOpen(path.c_str(), true, &file), PLATFORM_OPEN_DONE);
        char* bytes = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(FileReadAll(&file, &bytes, &size), FILE_READ_DONE);
        {
            std::fstream other(path, std::ios::binary | std::ios::in | std::ios::out);  // in place
            other << c.meanwhile;
        }
        // What a clock too coarse to show the write would report: no change.
        ASSERT_TRUE(PlatformFileStatus(&file, &file.loaded));
        EXPECT_EQ(FileWriteAll(&file, "[1,2]", 5, bytes, size), c.saved);
        MemFreeAt(&bytes);
        PlatformFileClose(&file);
        EXPECT_EQ(TestReadFile(path), c.saved ? "[1,2]" : c.meanwhile);
        std::vector<std::string> names = {"a.json"};
        EXPECT_EQ(TestListDir(directory), names) << "no temporary file left";
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

namespace {

// Which message a refused request at ordinal k gives, phase by phase, in the
// order the pass takes its blocks; the run status each phase leaves.
struct FAULT_PHASE {
    const char* message;
    bool once;  // exactly one request belongs to the phase; else one or more
    JSON_RESULT status;
};

}  // namespace

static const FAULT_PHASE PHASE_INPUT = {"\tOut of memory.\n", true, JSON_ERROR_EOF_EXPECTED};
static const FAULT_PHASE PHASE_DECODE = {"\tEncoding error.\n", true, JSON_ERROR_EOF_EXPECTED};
static const FAULT_PHASE PHASE_PARSE = {"\tErrorenous.\n", false, JSON_ERROR_INSUFFICIENT_MEMORY};
static const FAULT_PHASE PHASE_BUILD = {"\tBuild error.\n", true, JSON_ERROR_INSUFFICIENT_MEMORY};
static const FAULT_PHASE PHASE_ENCODE = {"\tWIDE -> UTF8 error.\n", true, JSON_ERROR_EOF_EXPECTED};

// A document with every kind of value, whose blocks are all local.
static const char* const SMALL_DOCUMENT =
    "{ \"a\" : [ 1 , 2.5 , true , null , -0 ] , \"b\" : \"x\\u0000y\\uDC00\" ,\n"
    "  \"c\" : \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\" , \"d\" : { } , \"e\" : 1e-7 }";
static const char* const SMALL_PRETTY =
    "{\n    \"a\" :\n    [\n        1,\n        2.5,\n        true,\n        null,\n        -0\n    ],\n"
    "    \"b\" : \"x\\u0000y\\udc00\",\n    \"c\" : \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\n"
    "    \"d\" :\n    {\n        \n    },\n"
    "    \"e\" : 9.99999999999999954748111825886258685613938723690807819366455078125e-08\n}";

// For each k, the k-th request of `kind` of the second file is refused; the
// first file only sets the run status that unchanged-status failures keep.
// Runs until the pass no longer reaches k; returns the messages seen.
static std::vector<std::string> PassFaultEveryRequest(PLATFORM_FAULT kind, const std::string& document,
                                                      const std::string& rewritten) {
    std::string directory = TestTempDir();
    std::string first = directory + "/first.json";
    std::string second = directory + "/second.json";
    TestWriteFile(first, "1 2");
    TestWriteFile(second, document);
    std::string prefix = first + "\n\tErrorenous.\n" + second + "\n";
    uint32_t live = MemLiveBlocks();

    PlatformFaultArm(kind, 0x7FFFFFFF);
    PassRun({first}, JSON_BUILD_PRETTY);
    uint32_t firstRequests = PlatformFaultCount(kind);
    PlatformFaultReset();

    std::vector<std::string> messages;
    for (uint32_t k = 1; k < 100000; k++) {
        SCOPED_TRACE(k);
        PlatformFaultArm(kind, firstRequests + k);
        PASS_RESULT result = PassRun({first, second}, JSON_BUILD_PRETTY);
        bool reached = PlatformFaultCount(kind) >= firstRequests + k;
        PlatformFaultReset();
        EXPECT_EQ(MemLiveBlocks(), live);
        EXPECT_EQ(result.output.compare(0, prefix.size(), prefix), 0) << result.output;
        std::string message = result.output.substr(std::min(prefix.size(), result.output.size()));
        if (!reached) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(TestReadFile(second), rewritten);
            break;
        }
        EXPECT_EQ(TestReadFile(second), document);
        messages.push_back(message);
        // The status the message's phase leaves.
        for (const FAULT_PHASE* phase :
             {&PHASE_INPUT, &PHASE_DECODE, &PHASE_PARSE, &PHASE_BUILD, &PHASE_ENCODE}) {
            if (message == phase->message) {
                EXPECT_EQ(result.status, phase->status) << message;
            }
        }
    }
    return messages;
}

// The messages, k after k, must run through the expected phases in order.
static void PassExpectPhases(const std::vector<std::string>& messages,
                             const std::vector<FAULT_PHASE>& phases) {
    size_t at = 0;
    for (const FAULT_PHASE& phase : phases) {
        SCOPED_TRACE(phase.message);
        size_t count = 0;
        while (at < messages.size() && messages[at] == phase.message) {
            at++;
            count++;
        }
        if (phase.once) {
            EXPECT_EQ(count, 1u);
        } else {
            EXPECT_GE(count, 1u);
        }
    }
    EXPECT_EQ(at, messages.size()) << "unexpected message at k = " << at + 1 << ": "
                                   << (at < messages.size() ? messages[at] : "");
}

TEST(RewritePass, LocalBlockRefusedAtEveryRequest) {
    std::vector<std::string> messages =
        PassFaultEveryRequest(PLATFORM_FAULT_HEAP, SMALL_DOCUMENT, SMALL_PRETTY);
    PassExpectPhases(messages, {PHASE_INPUT, PHASE_DECODE, PHASE_PARSE, PHASE_BUILD, PHASE_ENCODE});
}

// A document past the granularity: the input, its decoding, the long string,
// the built text and its encoding are page blocks; the rest are local.
TEST(RewritePass, PageBlockRefusedAtEveryRequest) {
    std::string filler(70000, 'z');
    std::string document = "{\"long\" : \"" + filler + "\", \"n\" : [1, 2]}";
    std::string rewritten =
        "{\n    \"long\" : \"" + filler + "\",\n    \"n\" :\n    [\n        1,\n        2\n    ]\n}";
    std::vector<std::string> pages = PassFaultEveryRequest(PLATFORM_FAULT_PAGE, document, rewritten);
    PassExpectPhases(pages, {PHASE_INPUT, PHASE_DECODE, PHASE_PARSE, PHASE_BUILD, PHASE_ENCODE});
    std::vector<std::string> locals = PassFaultEveryRequest(PLATFORM_FAULT_HEAP, document, rewritten);
    PassExpectPhases(locals, {PHASE_PARSE});
}
