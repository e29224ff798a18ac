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

#if !defined(_WIN32)
#include <grp.h>
#include <unistd.h>
#endif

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

// A hook's call that counts its runs in an int.
static void PassCountCall(void* count) {
    *static_cast<int*>(count) += 1;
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
        {"replaced_before_the_save", spaced, PLATFORM_HOOK_REPLACE, "replace", "\tSave I/O error.\n",
         "[ 2 , 3 ]"},
        // While the bytes are read again: only the last look, after them, sees it.
        {"grows_during_the_reread", spaced, PLATFORM_HOOK_REREAD, "append", "\tSave I/O error.\n",
         "[ 1 , 2 ] "},
        {"time_kept_during_the_reread", spaced, PLATFORM_HOOK_REREAD, "other-keep-time",
         "\tSave I/O error.\n", "[ 2 , 3 ]"},
        {"replaced_during_the_reread", spaced, PLATFORM_HOOK_REREAD, "replace", "\tSave I/O error.\n",
         "[ 2 , 3 ]"},
        {"permissions_changed_during_the_reread", spaced, PLATFORM_HOOK_REREAD, "chmod",
         "\tSave I/O error.\n", "[ 1 , 2 ]"},
        {"attribute_set_during_the_reread", spaced, PLATFORM_HOOK_REREAD, "xattr", "\tSave I/O error.\n",
         "[ 1 , 2 ]"},
    };
    for (const CHANGE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        bool link = std::string(c.change).rfind("link:", 0) == 0;
        // Symbolic links, permission bits and user attributes are not a
        // Windows user's tools, nor renaming a file that a program holds open.
        bool linuxOnly = link || std::string(c.change) == "chmod" || std::string(c.change) == "xattr" ||
                         std::string(c.change) == "replace";
        if (linuxOnly && TestTargetWindows()) continue;
        std::string directory = TestTempDir();
        std::string path = directory + "/a.json";
        TestWriteFile(path, c.before);
        TestWriteFile(directory + "/other.json", "{ \"other\" : true }");
        std::string change = c.change;
        if (link) change = "link:" + directory + "/" + change.substr(5);
        TEST_FILE_CHANGE acting = {path, change};
        PlatformHookSet(c.hook, TestChangeFile, &acting);
        int made = 0;
        PlatformHookSet(PLATFORM_HOOK_CREATED, PassCountCall, &made);
        uint32_t live = MemLiveBlocks();
        PASS_RESULT result = PassRun({path}, 0);
        PlatformFaultReset();
        EXPECT_EQ(result.output, path + "\n" + c.message);
        // A change the save's first check sees makes nothing.
        if (c.hook == PLATFORM_HOOK_REPLACE && *c.message != '\0') {
            EXPECT_EQ(made, 0) << "a temporary file was made";
        }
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

// The file and its size as the load sees them when another program changes
// its size within one tick of a coarse clock: the times stay those of the
// open, and only the size tells (the one rule of "unchanged since the load",
// FileSameAsLoaded).
TEST(RewritePass, SizeChangeThatNoTimeShows) {
    struct SIZE_CASE {
        const char* name;
        const char* meanwhile;  // a.json as the other program leaves it
    };
    const SIZE_CASE cases[] = {
        {"grows", "[ 1 , 2 ] "},
        {"shrinks", "[ 1 , 2 "},
    };
    for (const SIZE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string directory = TestTempDir();
        std::string path = directory + "/a.json";
        TestWriteFile(path, "[ 1 , 2 ]");
        uint32_t live = MemLiveBlocks();
        PLATFORM_FILE file = {-1, -1, nullptr, {}};
        ASSERT_EQ(PlatformFileOpen(path.c_str(), true, &file), PLATFORM_OPEN_DONE);
        TestWriteFile(path, c.meanwhile);
        // What a clock too coarse to show the write would report: the times of the open.
        PLATFORM_FILE_INFO now;
        ASSERT_TRUE(PlatformFileStatus(&file, &now));
        file.loaded.modified = now.modified;
        file.loaded.changed = now.changed;
        char* bytes = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(FileReadAll(&file, &bytes, &size), FILE_READ_FAILED);
        MemFreeAt(&bytes);
        PlatformFileClose(&file);
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

// The entry is resolved by hand, so it is kept only when it names the very
// file that the system opened: a link retargeted between the open and the
// resolution leads elsewhere, and no later state of that other entry (here a
// hard link to the file read, made within one tick of a coarse clock) lets
// the save go there.
TEST(RewritePass, EntryResolvedElsewhereIsNotReplaced) {
    if (TestTargetWindows()) GTEST_SKIP() << "the entry comes from the open file itself there";
    std::string directory = TestTempDir();
    TestWriteFile(directory + "/a.json", "[ 1 , 2 ]");
    TestWriteFile(directory + "/b.json", "[ 3 ]");
    fs::create_symlink("a.json", directory + "/link.json");
    // The other program: link.json now names b.json.
    struct RETARGET {
        std::string link;
    } retarget = {directory + "/link.json"};
    PlatformHookSet(
        PLATFORM_HOOK_RESOLVING,
        [](void* context) {
            const std::string& link = static_cast<RETARGET*>(context)->link;
            fs::remove(link);
            fs::create_symlink("b.json", link);
        },
        &retarget);
    PLATFORM_FILE file = {-1, -1, nullptr, {}};
    ASSERT_EQ(PlatformFileOpen((directory + "/link.json").c_str(), true, &file), PLATFORM_OPEN_DONE);
    PlatformFaultReset();
    char* bytes = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(FileReadAll(&file, &bytes, &size), FILE_READ_DONE);
    EXPECT_EQ(std::string(bytes, size), "[ 1 , 2 ]");
    // b.json becomes the file read, and the clock does not show it.
    fs::remove(directory + "/b.json");
    fs::create_hard_link(directory + "/a.json", directory + "/b.json");
    ASSERT_TRUE(PlatformFileStatus(&file, &file.loaded));
    EXPECT_FALSE(FileWriteAll(&file, "[1,2]", 5, bytes, size));
    MemFreeAt(&bytes);
    PlatformFileClose(&file);
    EXPECT_EQ(TestReadFile(directory + "/a.json"), "[ 1 , 2 ]");
    EXPECT_EQ(TestReadFile(directory + "/b.json"), "[ 1 , 2 ]");
    EXPECT_EQ(TestListDir(directory), (std::vector<std::string>{"a.json", "b.json", "link.json"}));
}

// A file that grew after the save's first check is read again only as far
// as the loaded bytes go: the bytes that were loaded end where memory no
// access reaches begins, so a comparison past them would fault.
TEST(RewritePass, ReadAgainWithinTheLoadedBytes) {
    // A file that one small piece holds, and one read again in several large ones.
    std::string large = "[ 0";
    while (large.size() < 150000)
        large += " , 1";
    large += " ]";
    for (const std::string& before : {std::string("[ 1 , 2 ]"), large}) {
        SCOPED_TRACE(before.size());
        std::string directory = TestTempDir();
        std::string path = directory + "/a.json";
        TestWriteFile(path, before);
        uint32_t live = MemLiveBlocks();
        PLATFORM_FILE file = {-1, -1, nullptr, {}};
        ASSERT_EQ(PlatformFileOpen(path.c_str(), true, &file), PLATFORM_OPEN_DONE);
        char* bytes = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(FileReadAll(&file, &bytes, &size), FILE_READ_DONE);
        const char* fenced = TestBytesAtPageEnd(std::string(bytes, size));
        ASSERT_NE(fenced, nullptr);
        TEST_FILE_CHANGE acting = {path, "append"};
        PlatformHookSet(PLATFORM_HOOK_WRITTEN, TestChangeFile, &acting);
        EXPECT_FALSE(FileWriteAll(&file, "[1,2]", 5, fenced, size));
        PlatformFaultReset();
        MemFreeAt(&bytes);
        PlatformFileClose(&file);
        EXPECT_EQ(TestReadFile(path), before + " ");
        EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"});
        EXPECT_EQ(MemLiveBlocks(), live);
    }
}

namespace {
// The directory's names as the hook at the temporary file's creation saw them.
struct PASS_LISTING {
    std::string directory;
    std::vector<std::string> names;
};
}  // namespace

// The temporary file's name and the order of the save's steps: the file is
// written and given its owner and access, flushed, read again, and only then
// renamed.
TEST(RewritePass, TemporaryFileNameAndOrderOfSteps) {
    std::string directory = TestTempDir();
    std::string path = directory + "/a.json";
    TestWriteFile(path, "[ 1 ]");
    PASS_LISTING listing = {directory, {}};
    PlatformHookSet(
        PLATFORM_HOOK_CREATED,
        [](void* context) {
            PASS_LISTING* seen = static_cast<PASS_LISTING*>(context);
            seen->names = TestListDir(seen->directory);
        },
        &listing);
    for (int kind = 0; kind < PLATFORM_FAULT_KINDS; kind++)
        PlatformFaultArm(PLATFORM_FAULT(kind), 0x7FFFFFFF);  // counted, never failed
    PASS_RESULT result = PassRun({path}, 0);
    uint32_t flushes = PlatformFaultCount(PLATFORM_FAULT_FLUSH);
    uint32_t renames = PlatformFaultCount(PLATFORM_FAULT_RENAME);
    uint32_t turn[PLATFORM_FAULT_KINDS];
    for (int kind = 0; kind < PLATFORM_FAULT_KINDS; kind++)
        turn[kind] = PlatformFaultLastTurn(PLATFORM_FAULT(kind));
    PlatformFaultReset();
    EXPECT_EQ(result.output, path + "\n");
    EXPECT_EQ(TestReadFile(path), "[1]");

    ASSERT_EQ(listing.names.size(), 2u);
    const std::string& temporary = listing.names[0] == "a.json" ? listing.names[1] : listing.names[0];
    // Linux ".a.json.XXXXXX" (letters and digits), Windows "~a.json.XXXXXXXX.tmp" (hexadecimal).
    const std::string front = TestTargetWindows() ? "~a.json." : ".a.json.";
    const std::string back = TestTargetWindows() ? ".tmp" : "";
    const size_t random = TestTargetWindows() ? 8 : 6;
    const char* symbols = TestTargetWindows()
                              ? "0123456789abcdef"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    ASSERT_EQ(temporary.size(), front.size() + random + back.size()) << temporary;
    EXPECT_EQ(temporary.substr(0, front.size()), front) << temporary;
    EXPECT_EQ(temporary.substr(front.size(), random).find_first_not_of(symbols), std::string::npos)
        << temporary;
    EXPECT_EQ(temporary.substr(front.size() + random), back) << temporary;
    EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"});

    EXPECT_EQ(flushes, 1u);
    EXPECT_EQ(renames, 1u);
    EXPECT_LT(turn[PLATFORM_FAULT_WRITE], turn[PLATFORM_FAULT_FLUSH]);
    EXPECT_LT(turn[PLATFORM_FAULT_OWNER], turn[PLATFORM_FAULT_FLUSH]);
    EXPECT_LT(turn[PLATFORM_FAULT_ACCESS], turn[PLATFORM_FAULT_FLUSH]);
    EXPECT_LT(turn[PLATFORM_FAULT_FLUSH], turn[PLATFORM_FAULT_READ]) << "read again after the flush";
    EXPECT_LT(turn[PLATFORM_FAULT_READ], turn[PLATFORM_FAULT_RENAME]);
}

#if !defined(_WIN32)
// A file's access ACL that cannot be given to the temporary file fails the
// save: the file would have other access.
TEST(RewritePass, AccessAclThatCannotBeGiven) {
    std::string directory = TestTempDir();
    std::string path = directory + "/a.json";
    TestWriteFile(path, "[ 1 ]");
    if (std::system(("setfacl -m u:4321:r '" + path + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "setfacl (package acl) and a file system with POSIX ACLs are needed";
    }
    // The third request of its kind: the inherited access taken away, the
    // permission bits given, then the ACL.
    PlatformFaultArm(PLATFORM_FAULT_ACCESS, 3);
    PASS_RESULT result = PassRun({path}, 0);
    uint32_t reached = PlatformFaultCount(PLATFORM_FAULT_ACCESS);
    PlatformFaultReset();
    EXPECT_EQ(reached, 3u);
    EXPECT_EQ(result.output, path + "\n\tSave I/O error.\n");
    EXPECT_EQ(TestReadFile(path), "[ 1 ]");
    EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"});
}

// Only a regular file is replaced: a FIFO is read to its end, and then
// refused before anything is made, even when nothing about it moved since
// the open (its times kept by a clock too coarse to show the writes).
TEST(RewritePass, NotARegularFileIsNeverReplaced) {
    std::string directory = TestTempDir();
    std::string fifo = directory + "/fifo";
    ASSERT_TRUE(TestStartFifoWriter(fifo, "[ 1 ]"));
    PLATFORM_FILE file = {-1, -1, nullptr, {}};
    ASSERT_EQ(PlatformFileOpen(fifo.c_str(), true, &file), PLATFORM_OPEN_DONE);
    char* bytes = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(FileReadAll(&file, &bytes, &size), FILE_READ_DONE);
    EXPECT_EQ(std::string(bytes, size), "[ 1 ]");
    ASSERT_TRUE(PlatformFileStatus(&file, &file.loaded));
    int made = 0;
    PlatformHookSet(PLATFORM_HOOK_CREATED, PassCountCall, &made);
    EXPECT_FALSE(FileCheckReplace(&file));
    EXPECT_FALSE(FileWriteAll(&file, "[1]", 3, bytes, size));
    PlatformFaultReset();
    MemFreeAt(&bytes);
    PlatformFileClose(&file);
    EXPECT_EQ(made, 0) << "temporary files made";
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"fifo"});
}

// Becomes `uid` with the group `gid` and the supplementary `groups`, for
// this whole process (every thread), or back to root with `uid` 0.
static void PassBecome(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    if (uid != 0) {
        ASSERT_EQ(setgroups(groups.size(), groups.data()), 0);
        ASSERT_EQ(setegid(gid), 0);
        ASSERT_EQ(seteuid(uid), 0);
    } else {
        ASSERT_EQ(seteuid(0), 0);
        ASSERT_EQ(setegid(gid), 0);
        ASSERT_EQ(setgroups(groups.size(), groups.data()), 0);
    }
}

// What the system would refuse anyway, or what would change who may read the
// file, is refused before anything is made: no temporary file is created.
TEST(RewritePass, RefusedBeforeAnythingIsMade) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can set these flags and become another user";
    std::string reason;
    if (TestFlaggableDir(&reason).empty()) GTEST_SKIP() << reason;
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    const gid_t other = 8765;
    struct MADE_CASE {
        const char* name;
        const char* flag;  // chattr's, or ""
        bool onDirectory;
        unsigned directoryMode;
        uid_t fileOwner;  // 0: root's file, run as root
        gid_t fileGroup;
        unsigned fileMode;
        std::vector<gid_t> groups;  // the user's supplementary groups
        bool rewritten;
    };
    const MADE_CASE cases[] = {
        {"append_only_file", "a", false, 0755, 0, 0, 0644, {}, false},  // flags
        {"immutable_file", "i", false, 0755, 0, 0, 0644, {}, false},
        {"append_only_directory", "a", true, 0755, 0, 0, 0644, {}, false},
        {"immutable_directory", "i", true, 0755, 0, 0, 0644, {}, false},
        // the user may add to the directory but not read it: held only as a place
        {"append_only_directory_not_readable", "a", true, 0733, nobody, nogroup, 0644, {}, false},
        // owners and groups a new file of this user cannot have
        {"owner_not_ours", "", false, 0777, 4321, nogroup, 0666, {}, false},
        {"group_not_ours", "", false, 0777, nobody, other, 0640, {}, false},
        {"set_id_group_not_ours", "", false, 0777, nobody, other, 06775, {}, false},
        {"group_ours", "", false, 0777, nobody, other, 0640, {other}, true},
    };
    for (const MADE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string directory = TestFlaggableDir(&reason);
        std::string path = directory + "/a.json";
        TestWriteFile(path, "[ 1 ]");
        ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileGroup), 0);
        ASSERT_EQ(chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(chmod(directory.c_str(), c.directoryMode), 0);
        std::string flagged = "'" + (c.onDirectory ? directory : path) + "'";
        if (*c.flag != '\0') {
            ASSERT_EQ(std::system(("chattr +" + std::string(c.flag) + " " + flagged).c_str()), 0);
        }
        int made = 0;
        PlatformHookSet(PLATFORM_HOOK_CREATED, PassCountCall, &made);
        std::vector<gid_t> rootGroups(64);
        int rootCount = getgroups(int(rootGroups.size()), rootGroups.data());
        ASSERT_GE(rootCount, 0);
        rootGroups.resize(size_t(rootCount));
        PASS_RESULT result;
        if (c.fileOwner != 0) {
            PassBecome(c.fileOwner == 4321 ? nobody : c.fileOwner, nogroup, c.groups);
            result = PassRun({path}, 0);
            PassBecome(0, 0, rootGroups);
        } else {
            result = PassRun({path}, 0);
        }
        PlatformFaultReset();
        if (*c.flag != '\0') {
            EXPECT_EQ(std::system(("chattr -" + std::string(c.flag) + " " + flagged).c_str()), 0);
        }
        EXPECT_EQ(result.output, path + (c.rewritten ? "\n" : "\n\tSave I/O error.\n"));
        EXPECT_EQ(made, c.rewritten ? 1 : 0) << "temporary files made";
        EXPECT_EQ(TestReadFile(path), c.rewritten ? "[1]" : "[ 1 ]");
        EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"});
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, c.fileOwner);
        EXPECT_EQ(status.st_gid, c.fileGroup);
        EXPECT_EQ(status.st_mode & 07777, c.fileMode);
    }
}
#endif
