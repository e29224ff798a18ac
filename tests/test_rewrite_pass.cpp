// test_rewrite_pass.cpp - the rewriters' pass in-process: messages, run
// status, files written or left alone (the one table of them: the command-line
// suite only shows that each program prints them and exits with the status),
// and the save against other processes. A failing request at every step of a
// pass: test_rewrite_faults.cpp.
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
    {"crlf_input_pretty",
     JSON_BUILD_PRETTY,
     {{"a.json", "[\r\n1,\r\n\"\\u00e9\"]\r\n", "[\n    1,\n    \"\xC3\xA9\"\n]", DEFAULT_MODE}},
     {{"a.json", ""}},
     0},
    {"nul_escapes_and_lone_surrogates_kept",
     0,
     {{"a.json", "[ \"a\\u0000b\" , \"\\uD83D\" , \"\\uDE00\\uD83D\\uDE00\" ]",
       "[\"a\\u0000b\",\"\\ud83d\",\"\\ude00\xF0\x9F\x98\x80\"]", DEFAULT_MODE}},
     {{"a.json", ""}},
     0},
    // A valid document and a NUL byte after it: a rewrite would drop what
    // follows the NUL, so the file stays (the NUL rule: CheckPass).
    {"nul_after_document",
     0,
     {{"a.json", std::string("[ 1 ]\0 trailing", 15), nullptr, DEFAULT_MODE}},
     {{"a.json", "\tErrorenous.\n"}},
     JSON_ERROR_EOF_EXPECTED},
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
    {"encoding_failure_then_rewrite",
     0,
     {{"a.json", "[\"\xC0\xAF\"]", nullptr, DEFAULT_MODE}, {"b.json", "[ 1 ]", "[1]", DEFAULT_MODE}},
     {{"a.json", "\tEncoding error.\n"}, {"b.json", ""}},
     0},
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
        std::vector<std::string> listing = TestListDir(directory);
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
        EXPECT_EQ(TestListDir(directory), listing) << "no temporary file left";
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
